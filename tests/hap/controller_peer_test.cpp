// An independent controller (npm hap-controller) against a device built
// through the library: pairing, verified reads and writes, events and the
// pairings list. Each controller step is a child process killed on a time-out.
#include "hap/HapCrypto.h"
#include "hap/HapDevice.h"
#include "hap/HapServer.h"
#include "hap/HapWriteHandler.h"

#include "pair_verify_flood.h"

#include "fakes/FakeBonjour.h"
#include "fakes/ManualSteadyClock.h"
#include "fakes/MemoryCredentialStore.h"
#include "fakes/Waiting.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using K = HapCharacteristicKind;

// Collects each write the server hands to the program, so a test can check afterwards which
// characteristic changed, with what value, in what stored state and on which thread. The server
// thread appends while the test thread takes, so both go through the one mutex.
struct Recorder : HapWriteHandler
{
    struct Call
    {
        K kind;
        QVariant value;
        // Read inside the callback, so it shows whether the characteristic already held the new
        // value when the handler ran.
        QVariant storedDuringCall;
        // True whenever the callback runs on a thread other than the application's main thread.
        bool onServerThread;
    };
    void characteristicWritten(const std::shared_ptr<HapCharacteristic> &characteristic,
                               const std::shared_ptr<HapService> &, const std::shared_ptr<HapAccessory> &,
                               const QVariant &value) override
    {
        std::lock_guard lock(mutex);
        calls.append({characteristic->kind(), value, characteristic->value(),
                      QThread::currentThread() != qApp->thread()});
    }
    // Returns every call recorded since the last take and leaves the list empty, so a test that
    // takes once before acting sees only the calls its own steps caused.
    QList<Call> take()
    {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
    std::mutex mutex;
    QList<Call> calls;
};

// Builds accessory information from a name and serial, filling the remaining three fields with
// fixed text.
HapInformation info(const QString &name, const QString &serial)
{
    return {name, serial, "unknown", "unknown", "1"};
}

// Each test drives the node controller script as a separate process against a server on a local
// port; the controller keeps its keys in a file in the test's temporary directory, so one step's
// pairing carries over to the next step in the same test.
class ControllerPeer : public ::testing::Test
{
protected:
    // A fresh device and server for each test, so none depends on what an
    // earlier one left (a pairing, a value, a subscription).
    void SetUp() override
    {
        s = new Shared;
        s->lamp = HapAccessory::lightbulb(info("LED Strip", "LED-001"), {}, HapLightbulbColour::HueSaturation,
                                          true);
        s->humidity = HapService::humiditySensor();
        s->battery = HapService::battery();
        s->thermometer = HapAccessory::thermometer(info("Porch", "A1B2C3D4"), {s->humidity, s->battery});
        s->tv = HapAccessory::television(info("Den TV", "YN00AA"),
                                         {{"Home Screen", 1}, {"HDMI 1", 3}, {"HDMI 2", 3}}, {});
        // Only the lamp and the television get the recorder, so writes to the thermometer reach no
        // handler.
        s->lamp->setWriteHandler(s->recorder);
        s->tv->setWriteHandler(s->recorder);
        start();
    }

    // Builds the device from its file and keyring and serves it: a program start.
    static void start()
    {
        // Shares the file, the credential store and the clock in Shared, so building the device
        // again reads back what the last run stored.
        QString error;
        s->device = HapDevice::create(info("Kestrune", "BT-001"), "031-45-154",
                                      HapFileStorage(s->dir.filePath("hap.json")),
                                      {s->lamp, s->thermometer, s->tv}, &error, {&s->credentials, {}});
        // ASSERT leaves only this function on failure, which is why start returns void and callers
        // such as restart check HasFatalFailure.
        ASSERT_TRUE(s->device) << error.toStdString();
        HapServerOptions options;
        // The server takes its time from the manual clock, so a time-out passes only when a test
        // advances it.
        options.clock = s->time.clock();
        s->server = HapServer::start(*s->device, s->bonjour, options, &error);
        ASSERT_TRUE(s->server) << error.toStdString();
    }
    // Drops the server before the device it was started on, then builds both again from the same
    // storage.
    static void restart()
    {
        s->server.reset();
        s->device.reset();
        start();
    }
    void TearDown() override
    {
        delete s;
        s = nullptr;
    }

    struct Shared
    {
        // The server was started on a reference to the device, so it goes first.
        ~Shared()
        {
            server.reset();
            device.reset();
        }
        ManualSteadyClock time; // stands unless a test moves it
        QTemporaryDir dir;
        MemoryCredentialStore credentials;
        FakeBonjour bonjour;
        std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
        std::shared_ptr<HapAccessory> lamp, thermometer, tv;
        std::shared_ptr<HapService> humidity, battery;
        std::unique_ptr<HapDevice> device;
        std::unique_ptr<HapServer> server;
    };
    // Static so the static helpers (start, restart, holdTheCap, txt) can reach it; each test
    // creates and deletes it.
    static Shared *s;

    // Fills every place of the server with connections that never verify:
    // silent ones, and one that began a pair setup and went quiet.
    static std::vector<std::unique_ptr<QTcpSocket>> holdTheCap()
    {
        std::vector<std::unique_ptr<QTcpSocket>> held;
        // Uses the default connection limit, which is also the server's, because start changes no
        // option but the clock.
        for (int i = 0; i < HapServerOptions{}.maxConnections; ++i) {
            held.push_back(std::make_unique<QTcpSocket>());
            held.back()->connectToHost(QHostAddress::LocalHost, s->server->port());
            EXPECT_TRUE(held.back()->waitForConnected(10'000));
        }
        // The last of the held sockets also starts a pair setup, so the server has one half-done
        // setup besides the silent connections.
        QTcpSocket &setup = *held.back();
        const QByteArray m1("\x06\x01\x01\x00\x01\x00", 6); // state 1, method 0
        setup.write("POST /pair-setup HTTP/1.1\r\nContent-Type: application/pairing+tlv8\r\n"
                    "Content-Length: 6\r\n\r\n"
                    + m1);
        // Reads only until the end of the response headers; the body is not needed, only the
        // status line checked next.
        QByteArray m2;
        while (!m2.contains("\r\n\r\n") && setup.waitForReadyRead(20'000))
            m2 += setup.readAll();
        EXPECT_TRUE(m2.startsWith("HTTP/1.1 200 ")) << m2.toStdString();
        return held;
    }

    static QString id(const std::shared_ptr<HapAccessory> &a, HapServiceKind service, K kind)
    {
        return QStringLiteral("%1.%2").arg(a->aid()).arg(a->service(service)->characteristic(kind)->iid());
    }

    // Puts the step name first, then the port, the device id and the controller's state file, then
    // the step's own arguments: for {"write", id, "55"} node gets the script, write, port, device
    // id, state file, id, 55.
    QStringList stepArguments(const QStringList &args) const
    {
        return QStringList{QString::fromLocal8Bit(qgetenv("KESTRUNE_PEERS_DIR")) + "/hap/controller-step.js",
                           args.first(), QString::number(s->server->port()), s->device->deviceId(),
                           s->dir.filePath("controller.json")}
        + args.mid(1);
    }

    // Pairs the controller as the device's admin.
    void pair()
    {
        const QJsonObject r = step({"pair", "031-45-154"}).object();
        ASSERT_TRUE(r["paired"].toBool()) << r["error"].toString().toStdString();
    }

    // Runs one step to its end; its last output line as JSON.
    QJsonDocument step(const QStringList &args, int timeoutMs = 30000)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start("node", stepArguments(args));
        // A hung step is killed and waited for so no node process outlives the test; the empty
        // document makes the caller's checks fail rather than read stale output.
        if (!p.waitForFinished(timeoutMs)) {
            p.kill();
            p.waitForFinished();
            ADD_FAILURE() << "step timed out: " << args.join(' ').toStdString();
            return {};
        }
        // Earlier lines (progress or logging) are ignored; only the last line of standard output
        // is parsed.
        const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
        return QJsonDocument::fromJson(lines.last());
    }

    // Starts a step, waits for its progress line, runs `then`, and returns
    // the step's last line.
    QJsonDocument stepWith(const QStringList &args, const QByteArray &progress,
                           const std::function<void()> &then)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start("node", stepArguments(args));
        QByteArray output;
        // Stops at the progress marker or after 30 seconds without new output; then runs even when
        // the marker never came, with the failure already recorded.
        while (!output.contains(progress) && p.waitForReadyRead(30000))
            output += p.readAllStandardOutput();
        EXPECT_TRUE(output.contains(progress)) << output.toStdString();
        then();
        const bool finished = p.waitForFinished(30000);
        if (!finished) {
            p.kill();
            p.waitForFinished();
        }
        EXPECT_TRUE(finished) << "step timed out: " << args.join(' ').toStdString();
        output += p.readAllStandardOutput();
        // Output gathered before the marker stays in the buffer, so the last line is still the
        // step's final result.
        return QJsonDocument::fromJson(output.trimmed().split('\n').last());
    }

    // Turns the last advertised TXT pairs into a map; a key that appears twice keeps its later
    // value.
    static QMap<QByteArray, QByteArray> txt()
    {
        QMap<QByteArray, QByteArray> m;
        for (const auto &[k, v] : s->bonjour.last().service.txt)
            m.insert(k, v);
        return m;
    }
};

ControllerPeer::Shared *ControllerPeer::s = nullptr;

TEST_F(ControllerPeer, AdvertisesTheBoundPortAndTxtRecord)
{
    const auto record = s->bonjour.last();
    EXPECT_EQ(record.service.type, "_hap._tcp.");
    EXPECT_EQ(record.service.domain, "local.");
    EXPECT_EQ(record.service.name, "Kestrune");
    EXPECT_EQ(record.service.port, s->server->port());
    // The device is unpaired here, and the pairing tests below expect this field to turn to 0
    // after pairing and back to 1 once no pairing is left.
    EXPECT_EQ(txt()["sf"], "1");
    EXPECT_EQ(txt()["id"], s->device->deviceId().toUtf8());
}

TEST_F(ControllerPeer, UnverifiedRequestsGet470AndIdentifyWorksWhileUnpaired)
{
    // None of these succeed before pair verify; only identify is answered while the accessory is
    // unpaired.
    for (const auto &[method, path] :
         {std::pair{"GET", "/accessories"}, std::pair{"GET", "/characteristics?id=1.2"},
          std::pair{"PUT", "/characteristics"}, std::pair{"POST", "/pairings"}}) {
        const QJsonObject r = step({"raw", method, path}).object();
        EXPECT_EQ(r["status"].toInt(), 470) << method << ' ' << path;
    }
    EXPECT_EQ(step({"raw", "POST", "/identify"}).object()["status"].toInt(), 204);
}

TEST_F(ControllerPeer, WrongSetupCodeIsRefused)
{
    const QJsonObject r = step({"pair", "031-45-155"}).object();
    EXPECT_FALSE(r["paired"].toBool());
    EXPECT_TRUE(s->device->pairings().isEmpty());
}

// The count of wrong codes belongs to the identity: a restart gives no new guesses.
TEST_F(ControllerPeer, AfterTheLastWrongSetupCodeEvenARestartAndTheRightCodeAreRefused)
{
    // 99 counted failures plus the wrong code below make 100, the count asserted next.
    for (int i = 0; i < 99; ++i)
        s->device->countFailedSetupAttempt();
    EXPECT_FALSE(step({"pair", "031-45-155"}).object()["paired"].toBool());
    ASSERT_EQ(s->device->failedSetupAttempts(), 100);
    restart();
    // restart asserts inside a helper, so a failed rebuild must stop the test here.
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(s->device->failedSetupAttempts(), 100);
    const QJsonObject r = step({"pair", "031-45-154"}).object();
    EXPECT_FALSE(r["paired"].toBool());
    EXPECT_TRUE(s->device->pairings().isEmpty());
    // The setup's first answer carries the too-many-tries error (5).
    EXPECT_TRUE(r["error"].toString().contains(QStringLiteral("M2: Error: 5")))
        << r["error"].toString().toStdString();
}

TEST_F(ControllerPeer, PairSetupStoresTheControllerAsAdmin)
{
    // Pairing works with every place held by connections that never verify
    // and a setup abandoned on one of them (released after its time).
    const auto held = holdTheCap();
    // Moves the manual clock so the abandoned setup on the held connection can be released before
    // the real pairing starts.
    s->time.advance(std::chrono::seconds(60));
    const QJsonObject r = step({"pair", "031-45-154"}).object();
    ASSERT_TRUE(r["paired"].toBool()) << r["error"].toString().toStdString();
    ASSERT_EQ(s->device->pairings().size(), 1);
    EXPECT_TRUE(s->device->pairings().first().admin);
    // The TXT record is renewed on the server's thread.
    EXPECT_TRUE(pollFor([] { return txt()["sf"] == "0"; })) << txt()["sf"].toStdString();
    // Once paired, the same unverified identify that got 204 before is refused with 400.
    EXPECT_EQ(step({"raw", "POST", "/identify"}).object()["status"].toInt(), 400);
}

TEST_F(ControllerPeer, AccessoryDatabaseListsEveryAccessory)
{
    pair();
    const QJsonObject db = step({"accessories"}).object();
    const QJsonArray accessories = db["accessories"].toArray();
    // Three accessories were passed to the device but four are listed, with aids 1 to 4 in order;
    // index 2 is checked as the thermometer.
    ASSERT_EQ(accessories.size(), 4) << QJsonDocument(db).toJson().toStdString();
    QList<int> aids;
    for (const auto &a : accessories)
        aids << a.toObject()["aid"].toInt();
    EXPECT_EQ(aids, (QList<int>{1, 2, 3, 4}));
    // The thermometer: information, temperature, humidity, battery.
    QStringList types;
    for (const auto &svc : accessories[2].toObject()["services"].toArray())
        types << svc.toObject()["type"].toString();
    // The controller shows the short types in their full form.
    const QString base = "-0000-1000-8000-0026BB765291";
    EXPECT_EQ(types,
              (QStringList{"0000003E" + base, "0000008A" + base, "00000082" + base, "00000096" + base}));
}

TEST_F(ControllerPeer, ReadsReturnProgramValuesWithMetadata)
{
    pair();
    // 70.52 °F: 21.399999999999995 °C in binary, read as 21.4.
    EXPECT_TRUE(s->thermometer->service(HapServiceKind::TemperatureSensor)
                    ->characteristic(K::CurrentTemperature)
                    ->setValue((70.52 - 32) * 5 / 9));
    // Both values are set by the program before the read, so the read must return the program's
    // values, not defaults.
    EXPECT_TRUE(s->battery->characteristic(K::BatteryLevel)->setValue(14));
    const QString temperature = id(s->thermometer, HapServiceKind::TemperatureSensor, K::CurrentTemperature);
    const QString level = id(s->thermometer, HapServiceKind::Battery, K::BatteryLevel);
    // With every place already taken, the paired controller's new connection must still be served.
    const auto held = holdTheCap(); // a verified controller still gets in
    const QJsonObject r = step({"read", temperature + "," + level}).object();
    const QJsonArray items = r["characteristics"].toArray();
    ASSERT_EQ(items.size(), 2) << QJsonDocument(r).toJson().toStdString();
    const QJsonObject t = items[0].toObject();
    EXPECT_EQ(t["value"].toDouble(), 21.4);
    EXPECT_EQ(t["minValue"].toDouble(), -270);
    EXPECT_EQ(t["format"].toString(), "float");
    EXPECT_EQ(t["type"].toString(), "11");
    EXPECT_EQ(t["perms"].toArray(), (QJsonArray{"pr", "ev"}));
    EXPECT_FALSE(t["ev"].toBool());
    EXPECT_EQ(items[1].toObject()["value"].toInt(), 14);
}

TEST_F(ControllerPeer, WriteIsStoredAndReachesTheHandlerOnTheServerThread)
{
    pair();
    // Drops anything recorded before this test's own writes.
    s->recorder->take();
    const QString brightness = id(s->lamp, HapServiceKind::Lightbulb, K::Brightness);
    step({"write", brightness, "55"});
    const auto calls = s->recorder->take();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].kind, K::Brightness);
    EXPECT_EQ(calls[0].value, QVariant(qint64(55)));
    EXPECT_EQ(calls[0].storedDuringCall, QVariant(qint64(55)));
    EXPECT_TRUE(calls[0].onServerThread);

    // A remote key (write only) and a value of the wrong type.
    const QString key = id(s->tv, HapServiceKind::Television, K::RemoteKey);
    // The wrong-typed write below must reach no handler, so only the remote key's call is expected
    // in the next take.
    step({"write", key, "4"});
    const QJsonObject refused = step({"write", brightness, "\"bright\""}).object();
    const auto more = s->recorder->take();
    ASSERT_EQ(more.size(), 1);
    EXPECT_EQ(more[0].kind, K::RemoteKey);
    EXPECT_EQ(more[0].value, QVariant(qint64(4)));
    EXPECT_EQ(refused["characteristics"].toArray()[0].toObject()["status"].toInt(), -70410);
    EXPECT_EQ(s->lamp->service(HapServiceKind::Lightbulb)->characteristic(K::Brightness)->value(),
              QVariant(qint64(55)));
}

TEST_F(ControllerPeer, SubscribedControllerHearsAValueSetByTheProgram)
{
    pair();
    const QString humidity = id(s->thermometer, HapServiceKind::HumiditySensor, K::CurrentRelativeHumidity);
    const QJsonObject ev =
        stepWith({"subscribe", humidity}, "\"subscribed\"", [] {
            EXPECT_TRUE(s->humidity->characteristic(K::CurrentRelativeHumidity)->setValue(61.6));
        }).object();
    const QJsonObject item = ev["characteristics"].toArray()[0].toObject();
    EXPECT_EQ(QStringLiteral("%1.%2").arg(item["aid"].toInt()).arg(item["iid"].toInt()), humidity);
    EXPECT_EQ(item["value"].toDouble(), 62); // humidity goes in whole percent
}

TEST_F(ControllerPeer, WriterDoesNotHearItsOwnWrite)
{
    pair();
    auto on = s->lamp->service(HapServiceKind::Lightbulb)->characteristic(K::On);
    // Starts false so the controller's write of true is a change and the program's later false is
    // another one.
    EXPECT_TRUE(on->setValue(false));
    const QString onId = id(s->lamp, HapServiceKind::Lightbulb, K::On);
    // The write sets true; the first event must be the program's false.
    const QJsonObject ev = stepWith({"write-then-event", onId, "true"}, "\"written\"", [on] {
                               EXPECT_TRUE(on->setValue(false));
                           }).object();
    const QJsonObject item = ev["characteristics"].toArray()[0].toObject();
    EXPECT_EQ(item["value"].toVariant().toBool(), false) << QJsonDocument(ev).toJson().toStdString();
}

TEST_F(ControllerPeer, AFrameThatFailsToAuthenticateClosesTheConnection)
{
    pair();
    // The server must close the connection on a bad frame, yet the fresh step below still verifies
    // and reads.
    EXPECT_TRUE(step({"bad-frame"}).object()["closed"].toBool());
    // The server goes on serving.
    const QString on = id(s->lamp, HapServiceKind::Lightbulb, K::On);
    EXPECT_EQ(step({"read", on}).object()["characteristics"].toArray().size(), 1);
}

TEST_F(ControllerPeer, AdminAddsListsAndRemovesPairings)
{
    pair();
    // A fresh public key is enough to add a pairing; the device only stores it, and no controller
    // ever verifies with it.
    const QByteArray key = HapCrypto::ed25519Generate().publicKey;
    const QJsonObject added =
        step({"add-pairing", "second-controller", QString::fromLatin1(key.toHex()), "user"}).object();
    EXPECT_TRUE(added["added"].toBool()) << QJsonDocument(added).toJson().toStdString();
    ASSERT_TRUE(s->device->pairing("second-controller"));
    EXPECT_FALSE(s->device->pairing("second-controller")->admin);

    const QByteArray listed = step({"list-pairings"}).toJson();
    EXPECT_TRUE(listed.contains("second-controller")) << listed.toStdString();

    const QJsonObject removed = step({"remove-pairing", "second-controller"}).object();
    EXPECT_TRUE(removed["removed"].toBool()) << QJsonDocument(removed).toJson().toStdString();
    EXPECT_FALSE(s->device->pairing("second-controller"));
    EXPECT_EQ(s->device->pairings().size(), 1);
}

TEST_F(ControllerPeer, TheOnlyAdminCannotGiveUpItsAdminRight)
{
    pair();
    const HapPairing own = s->device->pairings().first();
    // Tries to downgrade its own pairing to user; the device keeps the admin right because no
    // other admin would be left.
    const QJsonObject r = step({"add-pairing", QString::fromLatin1(own.identifier),
                                QString::fromLatin1(own.publicKey.toHex()), "user"})
                              .object();
    EXPECT_FALSE(r["added"].toBool());
    EXPECT_TRUE(r["error"].toString().contains("Error: 1")) << QJsonDocument(r).toJson().toStdString();
    ASSERT_EQ(s->device->pairings().size(), 1);
    EXPECT_TRUE(s->device->pairings().first().admin);
    // It still manages the pairings.
    EXPECT_TRUE(step({"list-pairings"}).toJson().contains(own.identifier));
}

TEST_F(ControllerPeer, RemovingTheLastAdminRemovesEveryPairing)
{
    pair();
    const QByteArray own = s->device->pairings().first().identifier;
    const QByteArray key = HapCrypto::ed25519Generate().publicKey;
    ASSERT_TRUE(step({"add-pairing", "second-controller", QString::fromLatin1(key.toHex()), "user"})
                    .object()["added"]
                    .toBool());
    // The controller removes its own admin pairing; the user pairing added above goes with it.
    const QJsonObject removed = step({"remove-pairing", QString::fromLatin1(own)}).object();
    EXPECT_TRUE(removed["removed"].toBool()) << QJsonDocument(removed).toJson().toStdString();
    // No controller is left paired without an admin: the accessory can be
    // set up again.
    EXPECT_TRUE(s->device->pairings().isEmpty());
    EXPECT_TRUE(pollFor([] { return txt()["sf"] == "1"; }));
}

TEST_F(ControllerPeer, APairedControllerVerifiesAndReadsWhileOthersFloodPairVerify)
{
    pair();
    const QString on = id(s->lamp, HapServiceKind::Lightbulb, K::On);
    // Real time: the flood runs at the server's own pace while the clock
    // moves with it; each step needs about a second and is allowed 30.
    std::atomic<bool> ticking{true};
    // Advances the manual clock by 10 ms every 10 ms of real time so the server's time-outs run
    // while the flood is on; ticking is atomic because this thread reads it while the test thread
    // clears it.
    std::thread clock([&] {
        while (ticking) {
            s->time.advance(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // Each round's flood is destroyed at the end of its iteration, before the next, larger one
    // starts.
    for (int connections : {4, 16}) {
        PairVerifyFlood flood(s->server->port(), connections);
        // Waits until the flood has had more answers than it has connections, so the server is
        // busy with it before the reads begin.
        EXPECT_TRUE(pollFor([&] { return flood.answers() > connections; })) << flood.answers();
        // Verify on a new connection, then read, twice over.
        for (int i = 0; i < 2; ++i) {
            // Each step is a new process, so each read first runs pair verify on a new connection
            // in the middle of the flood.
            const QJsonObject r = step({"read", on}).object();
            EXPECT_EQ(r["characteristics"].toArray().size(), 1)
                << connections << ": " << QJsonDocument(r).toJson().toStdString();
        }
    }
    // The clock thread must be stopped and joined before s is deleted in TearDown.
    ticking = false;
    clock.join();
}

} // namespace
