#include "hap/HapDevice.h"
#include "hap/HapServer.h"

#include "hap/HapWriteHandler.h"

#include "pair_verify_flood.h"
#include "session_client.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/FakeBonjour.h"
#include "fakes/ManualSteadyClock.h"
#include "fakes/MemoryCredentialStore.h"
#include "fakes/Waiting.h"

#include <QDeadlineTimer>
#include <QNetworkInterface>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>

using namespace std::chrono_literals;

namespace {

struct WriteRecorder : HapWriteHandler
{
    void characteristicWritten(const std::shared_ptr<HapCharacteristic> &characteristic,
                               const std::shared_ptr<HapService> &, const std::shared_ptr<HapAccessory> &,
                               const QVariant &value) override
    {
        std::lock_guard lock(mutex);
        calls.append({characteristic->kind(), value});
    }
    QList<std::pair<HapCharacteristicKind, QVariant>> take()
    {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
    std::mutex mutex;
    QList<std::pair<HapCharacteristicKind, QVariant>> calls;
};

class ServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        lamp = HapAccessory::lightbulb({"LED Strip", "LED-001", "unknown", "unknown", "1"}, {},
                                       HapLightbulbColour::HueSaturation, true);
        device =
            HapDevice::create({"Kestrune", "BT-001", "unknown", "unknown", "1"}, "101-01-101",
                              HapFileStorage(dir.filePath("hap.json")), {lamp}, nullptr, {&credentials, {}});
        ASSERT_TRUE(device);
    }

    // Every time limit reads the test's clock, looked at every 20 ms.
    std::unique_ptr<HapServer> start(HapServerOptions options = {})
    {
        options.clock = time.clock();
        options.housekeepingIntervalMs = 20;
        QString error;
        auto server = HapServer::start(*device, bonjour, options, &error);
        EXPECT_TRUE(server) << error.toStdString();
        return server;
    }

    // One request on a fresh connection; the status line's code, or 0 when
    // the connection closed without an answer.
    static int status(QTcpSocket &socket, const QByteArray &request)
    {
        socket.write(request);
        QByteArray answer;
        while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(20'000))
            answer += socket.readAll();
        return answer.split(' ').value(1).toInt();
    }

    std::unique_ptr<QTcpSocket> connectTo(const HapServer &server)
    {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, server.port());
        EXPECT_TRUE(socket->waitForConnected(10'000));
        return socket;
    }

    // Reads what has arrived and counts the answers each socket has had.
    struct Answers
    {
        std::vector<QByteArray> received;
        int of(size_t i) const { return int(received[i].count("HTTP/1.1 ")); }
        int total() const
        {
            int n = 0;
            for (size_t i = 0; i < received.size(); ++i)
                n += of(i);
            return n;
        }
    };
    static void collect(const std::vector<std::unique_ptr<QTcpSocket>> &sockets, Answers &answers)
    {
        answers.received.resize(sockets.size());
        for (size_t i = 0; i < sockets.size(); ++i) {
            sockets[i]->waitForReadyRead(1);
            answers.received[i] += sockets[i]->readAll();
        }
    }
    // Collects until the sockets have had `total` answers in all. Many
    // sockets against a sanitized server on a busy machine: a generous deadline.
    static bool collectUntil(const std::vector<std::unique_ptr<QTcpSocket>> &sockets, Answers &answers,
                             int total)
    {
        return pollFor(
            [&] {
                collect(sockets, answers);
                return answers.total() >= total;
            },
            90'000);
    }
    // `count` connections without a pairing, ten pair-verify M1s each at once.
    std::vector<std::unique_ptr<QTcpSocket>> pairVerifyFlood(const HapServer &server, int count)
    {
        std::vector<std::unique_ptr<QTcpSocket>> flood;
        for (int i = 0; i < count; ++i) {
            flood.push_back(connectTo(server));
            flood.back()->write(PairVerifyFlood::request().repeated(10));
        }
        return flood;
    }
    static QString counts(const Answers &answers)
    {
        QStringList list;
        for (size_t i = 0; i < answers.received.size(); ++i)
            list << QString::number(answers.of(i));
        return list.join(' ');
    }

    // A controller the device holds a pairing for.
    TestController &pairedController(bool admin)
    {
        controllers.push_back(
            std::make_unique<TestController>("controller-" + QByteArray::number(int(controllers.size()))));
        TestController &c = *controllers.back();
        EXPECT_TRUE(device->addPairing({c.identifier, c.longTerm.publicKey, admin}));
        return c;
    }
    bool verify(SessionClient &client)
    {
        return client.verify(device->deviceId().toUtf8(), device->longTermPublicKey());
    }
    QByteArray lampPath(HapCharacteristicKind kind) const
    {
        return QByteArray::number(lamp->aid()) + '.'
            + QByteArray::number(lamp->service(HapServiceKind::Lightbulb)->characteristic(kind)->iid());
    }
    // A new session: pair verify, then a read of the lamp's On value; the
    // read's status (0: no session or no answer).
    int verifyAndRead(SessionClient &client)
    {
        if (!verify(client))
            return 0;
        return readOn(client);
    }
    int readOn(SessionClient &client)
    {
        return client
            .exchange(
                SessionClient::request("GET", "/characteristics?id=" + lampPath(HapCharacteristicKind::On)))
            .status;
    }
    // PUT /characteristics with entries of the lamp ({kind, extra members}).
    static QByteArray put(const QByteArray &entries)
    {
        return SessionClient::request("PUT", "/characteristics", "{\"characteristics\":[" + entries + "]}",
                                      "application/hap+json");
    }
    QByteArray entry(HapCharacteristicKind kind, const QByteArray &members) const
    {
        const QList<QByteArray> ids = lampPath(kind).split('.');
        return "{\"aid\":" + ids[0] + ",\"iid\":" + ids[1] + "," + members + "}";
    }

    ManualSteadyClock time;
    std::vector<std::unique_ptr<TestController>> controllers;
    QTemporaryDir dir;
    MemoryCredentialStore credentials;
    CapturedDiagnostics diagnostics;
    FakeBonjour bonjour;
    std::shared_ptr<HapAccessory> lamp;
    std::unique_ptr<HapDevice> device;
};

TEST_F(ServerTest, AnswersOnIPv4AndIPv6Loopback)
{
    auto server = start();
    for (const QHostAddress &address :
         {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}) {
        QTcpSocket socket;
        socket.connectToHost(address, server->port());
        if (!socket.waitForConnected(10'000)) {
            EXPECT_EQ(address.protocol(), QAbstractSocket::IPv6Protocol) << "no IPv4 loopback";
            continue;
        }
        EXPECT_EQ(status(socket, "GET /accessories HTTP/1.1\r\n\r\n"), 470);
        // The connection stays open for the next request.
        EXPECT_EQ(status(socket, "POST /identify HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), 204);
        EXPECT_EQ(status(socket, "GET /nowhere HTTP/1.1\r\n\r\n"), 470);
    }
}

TEST_F(ServerTest, PortInUseFailsWithAnErrorAndAdvertisesNothing)
{
    auto first = start();
    ASSERT_EQ(bonjour.count(), 1);
    QString error;
    auto second = HapServer::start(*device, bonjour, {first->port()}, &error);
    EXPECT_FALSE(second);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(bonjour.count(), 1);
}

TEST_F(ServerTest, AtTheCapTheLongestIdleUnverifiedConnectionMakesRoom)
{
    HapServerOptions options;
    options.maxConnections = 2 + options.pairVerifyPlaces;
    auto server = start(options);
    QTcpSocket a, b, c;
    for (QTcpSocket *s : {&a, &b}) {
        s->connectToHost(QHostAddress::LocalHost, server->port());
        ASSERT_TRUE(s->waitForConnected(10'000));
        EXPECT_EQ(status(*s, "GET /accessories HTTP/1.1\r\n\r\n"), 470);
        time.advance(1s);
    }
    // a spoke last, so b has been quiet the longest.
    EXPECT_EQ(status(a, "GET /accessories HTTP/1.1\r\n\r\n"), 470);
    time.advance(1s);
    c.connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(c.waitForConnected(10'000));
    EXPECT_EQ(status(c, "GET /accessories HTTP/1.1\r\n\r\n"), 470);
    EXPECT_TRUE(b.state() != QAbstractSocket::ConnectedState || b.waitForDisconnected(20'000));
    EXPECT_EQ(status(a, "GET /accessories HTTP/1.1\r\n\r\n"), 470);
}

TEST_F(ServerTest, ManySilentConnectionsCannotKeepANewcomerOut)
{
    auto server = start({0, 8});
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < 40; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        silent.back()->connectToHost(QHostAddress::LocalHost, server->port());
        ASSERT_TRUE(silent.back()->waitForConnected(10'000));
    }
    QTcpSocket newcomer;
    newcomer.connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(newcomer.waitForConnected(10'000));
    EXPECT_EQ(status(newcomer, "POST /identify HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), 204);
}

TEST_F(ServerTest, ConnectionCloseAndHttp10AreAnsweredThenClosed)
{
    auto server = start();
    for (const QByteArray &first : {QByteArray("GET /accessories HTTP/1.1\r\nConnection: close\r\n\r\n"),
                                    QByteArray("GET /accessories HTTP/1.0\r\n\r\n")}) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server->port());
        ASSERT_TRUE(socket.waitForConnected(10'000));
        // A second request in the same write is never answered.
        socket.write(first + "POST /identify HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
        QByteArray answer;
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(20'000))
            answer += socket.readAll();
        answer += socket.readAll();
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 470 ")) << answer.toStdString();
        EXPECT_EQ(answer.count("HTTP/1.1"), 1) << answer.toStdString();
        EXPECT_NE(socket.state(), QAbstractSocket::ConnectedState) << first.toStdString();
    }
}

TEST_F(ServerTest, MalformedOrOversizedRequestGets400AndIsClosed)
{
    auto server = start();
    for (const QByteArray &bad :
         {QByteArray("BLAH\x01 / HTTP/1.1\r\n\r\n"),
          QByteArray("PUT /characteristics HTTP/1.1\r\nContent-Length: 999999\r\n\r\n")}) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server->port());
        ASSERT_TRUE(socket.waitForConnected(10'000));
        EXPECT_EQ(status(socket, bad), 400);
        EXPECT_TRUE(socket.state() != QAbstractSocket::ConnectedState || socket.waitForDisconnected(20'000));
    }
}

TEST_F(ServerTest, AControllerThatDoesNotReadIsDropped)
{
    auto server = start();
    SessionClient controller(server->port(), pairedController(true));
    ASSERT_TRUE(verify(controller));
    controller.stopReading();
    const QByteArray requests = SessionClient::request("GET", "/accessories").repeated(100);
    // Requests go on while the answers pile up in the kernel, then in the
    // server, until the server gives up on the connection.
    bool dropped = false;
    QDeadlineTimer deadline(120'000);
    while (!dropped && !deadline.hasExpired()) {
        if (controller.bytesToWrite() < 64 * 1024)
            controller.send(requests);
        controller.waitForBytesWritten(100);
        dropped = !controller.isConnected();
    }
    EXPECT_TRUE(dropped);
}

TEST_F(ServerTest, AnUnfinishedRequestIsCutOffAtItsDeadline)
{
    auto server = start();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(socket.waitForConnected(10'000));
    socket.write("GET /accessories HTTP/1.1\r\nHost: x");
    socket.waitForBytesWritten(10'000);
    // The server may see the bytes after any of these steps; within 30 s of
    // the clock after that, the connection ends.
    QDeadlineTimer deadline(20'000);
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        time.advance(10s);
        socket.waitForDisconnected(50);
    }
    EXPECT_NE(socket.state(), QAbstractSocket::ConnectedState);
}

TEST_F(ServerTest, TheCostlyPairStepsOfAConnectionAndOfAnAddressArePaced)
{
    auto server = start();
    const auto flood = pairVerifyFlood(*server, 5);
    // While the clock stands: four per connection, sixteen for the address.
    Answers answers;
    EXPECT_TRUE(collectUntil(flood, answers, 16)) << counts(answers).toStdString();
    // A cheap request is served at once; had another M1 been allowed, its
    // answer would have been written before this one.
    auto other = connectTo(*server);
    EXPECT_EQ(status(*other, "GET /accessories HTTP/1.1\r\n\r\n"), 470);
    collect(flood, answers);
    EXPECT_EQ(answers.total(), 16) << counts(answers).toStdString();
    for (size_t i = 0; i < flood.size(); ++i)
        EXPECT_LE(answers.of(i), 4) << counts(answers).toStdString();

    // Half a second later each connection that used its four may start one
    // more, the one left out its first few, and the address eight in all.
    time.advance(500ms);
    EXPECT_TRUE(collectUntil(flood, answers, 24)) << counts(answers).toStdString();
    EXPECT_EQ(status(*other, "GET /accessories HTTP/1.1\r\n\r\n"), 470);
    collect(flood, answers);
    EXPECT_EQ(answers.total(), 24) << counts(answers).toStdString();
    for (size_t i = 0; i < flood.size(); ++i)
        EXPECT_LE(answers.of(i), 5) << counts(answers).toStdString();
}

TEST_F(ServerTest, AtTheCapAControllerWaitingForItsTurnIsNotTheOneDropped)
{
    HapServerOptions options;
    options.maxConnections = options.pairVerifyPlaces + 2;
    auto server = start(options);
    // Four connections, each in pair verify before the next comes, use up
    // their own and the address's pace...
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    Answers answers;
    for (size_t i = 0; i < 4; ++i) {
        flood.push_back(connectTo(*server));
        flood.back()->write(PairVerifyFlood::request().repeated(10));
        ASSERT_TRUE(pollFor([&] {
            collect(flood, answers);
            return answers.of(i) > 0;
        }));
    }
    ASSERT_TRUE(collectUntil(flood, answers, 16)) << counts(answers).toStdString();
    // ...so a controller's first M1 waits for the address's pace, beside a
    // connection that pipelines faster than its own pace allows.
    auto controller = connectTo(*server);
    controller->write(PairVerifyFlood::request());
    std::vector<std::unique_ptr<QTcpSocket>> noisy;
    noisy.push_back(connectTo(*server));
    noisy[0]->write(QByteArray("GET /accessories HTTP/1.1\r\n\r\n").repeated(10));
    Answers noise;
    ASSERT_TRUE(collectUntil(noisy, noise, 4)) << counts(noise).toStdString();
    auto sentinel = connectTo(*server); // at the cap: one must make room
    EXPECT_TRUE(noisy[0]->state() != QAbstractSocket::ConnectedState
                || noisy[0]->waitForDisconnected(20'000));
    EXPECT_EQ(status(*sentinel, "GET /accessories HTTP/1.1\r\n\r\n"), 470);
    EXPECT_EQ(controller->state(), QAbstractSocket::ConnectedState);
    time.advance(100ms);
    EXPECT_EQ(status(*controller, {}), 200);
}

TEST_F(ServerTest, MalformedRequestsWriteTheFirstLineOfEachKindThenASummaryAMinute)
{
    auto server = start();
    const auto bad = [&](const QByteArray &request) {
        auto socket = connectTo(*server);
        EXPECT_EQ(status(*socket, request), 400);
    };
    const auto lines = [&](const QString &part) { return int(diagnostics.lines().filter(part).size()); };
    const QByteArray badMethod("BLAH\x01 / HTTP/1.1\r\n\r\n");
    for (int i = 0; i < 5; ++i)
        bad(badMethod);
    bad("PUT /characteristics HTTP/1.1\r\nContent-Length: 999999\r\n\r\n");
    // One line per kind, naming the peer.
    EXPECT_EQ(lines("Bad request from 127.0.0.1"), 2) << diagnostics.lines().join('\n').toStdString();

    time.advance(60s);
    EXPECT_TRUE(pollFor([&] { return lines("more in the last minute") == 1; }))
        << diagnostics.lines().join('\n').toStdString();
    EXPECT_EQ(lines("from 127.0.0.1: 4 more in the last minute"), 1)
        << diagnostics.lines().join('\n').toStdString();

    // Still coming: counted into the next summary.
    bad(badMethod);
    time.advance(60s);
    EXPECT_TRUE(pollFor([&] { return lines("from 127.0.0.1: 1 more in the last minute") == 1; }))
        << diagnostics.lines().join('\n').toStdString();
    // After a quiet minute the next one is written in full again.
    time.advance(60s);
    bad(badMethod);
    EXPECT_EQ(lines("Bad request from 127.0.0.1"), 3) << diagnostics.lines().join('\n').toStdString();
}

TEST_F(ServerTest, TxtRecordIsRenewedOnChangesAndANewNameIsTaken)
{
    auto server = start();
    const auto first = bonjour.last();
    EXPECT_EQ(first.service.port, server->port());
    EXPECT_EQ(bonjour.lastTxt("md"), "Kestrune");

    auto sensor = HapAccessory::thermometer({"S", "S1", "unknown", "unknown", "1"}, {});
    ASSERT_TRUE(device->addAccessories({sensor}));
    const QByteArray number = QByteArray::number(device->configurationNumber());
    EXPECT_TRUE(pollFor([&] { return bonjour.lastTxt("c#") == number; }));

    bonjour.rename("Kestrune (2)");
    EXPECT_EQ(device->name(), "Kestrune (2)");
    EXPECT_TRUE(pollFor([&] { return bonjour.lastTxt("md") == "Kestrune (2)"; }));
    EXPECT_EQ(device->bridgeAccessory()
                  ->service(HapServiceKind::AccessoryInformation)
                  ->characteristic(HapCharacteristicKind::Name)
                  ->value(),
              QVariant("Kestrune (2)"));

    server.reset();
    EXPECT_TRUE(bonjour.last().withdrawn);
}

TEST_F(ServerTest, ValuesSetFromTheMainThreadWhileServing)
{
    auto server = start();
    auto on = lamp->service(HapServiceKind::Lightbulb)->characteristic(HapCharacteristicKind::On);
    // Values and reachable flags change here while the server's thread
    // answers connections; sanitizers watch the shared state.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(socket.waitForConnected(10'000));
    for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(on->setValue(i % 2 == 0));
        lamp->setReachable(i % 3 == 0);
        socket.write("GET /accessories HTTP/1.1\r\n\r\n");
    }
    int answers = 0;
    QByteArray all;
    QDeadlineTimer deadline(60'000);
    while (answers < 200 && !deadline.hasExpired()) {
        time.advance(1s); // requests without a session are paced
        socket.waitForReadyRead(20);
        all += socket.readAll();
        answers = int(all.count("HTTP/1.1 470"));
    }
    EXPECT_EQ(answers, 200);
    EXPECT_EQ(on->value(), QVariant(false));
}

TEST_F(ServerTest, SocketsPipeliningRequestsWithoutASessionCannotKeepAPairedControllerOut)
{
    auto server = start();
    TestController &owner = pairedController(true);
    // More sockets than places, each with a long queue of cheap requests.
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    for (int i = 0; i < 33; ++i) {
        flood.push_back(connectTo(*server));
        flood.back()->write(QByteArray("GET /accessories HTTP/1.1\r\n\r\n").repeated(2000));
        flood.back()->flush();
    }
    Answers answers;
    EXPECT_TRUE(collectUntil(flood, answers, 24)) << counts(answers).toStdString();
    SessionClient controller(server->port(), owner);
    EXPECT_EQ(verifyAndRead(controller), 200);
}

TEST_F(ServerTest, AControllerInTheMiddleOfPairVerifyIsNotDroppedForNewcomers)
{
    auto server = start();
    TestController &owner = pairedController(true);
    SessionClient controller(server->port(), owner);
    ASSERT_TRUE(controller.sendVerifyM1());
    ASSERT_TRUE(controller.readVerifyM2(device->deviceId().toUtf8(), device->longTermPublicKey()));
    time.advance(30ms); // a phone's round trip and signature before M3
    // Connections that send nothing pour in meanwhile.
    std::vector<std::unique_ptr<QTcpSocket>> churn;
    for (int i = 0; i < 64; ++i)
        churn.push_back(connectTo(*server));
    EXPECT_TRUE(pollFor([&] {
        return std::count_if(churn.begin(), churn.end(),
                             [](const auto &s) {
                                 s->waitForReadyRead(1);
                                 return s->state() != QAbstractSocket::ConnectedState;
                             })
            >= 32;
    }));
    EXPECT_TRUE(controller.finishVerify());
    EXPECT_EQ(readOn(controller), 200);
}

TEST_F(ServerTest, APairVerifyLeftUnfinishedGivesUpItsPlace)
{
    HapServerOptions options;
    options.pairVerifyPlaces = 2;
    auto server = start(options);
    TestController &owner = pairedController(true);
    TestController stranger("stranger");
    std::vector<std::unique_ptr<SessionClient>> stalled;
    for (int i = 0; i < 2; ++i) {
        stalled.push_back(
            std::make_unique<SessionClient>(server->port(), stranger, QHostAddress("127.0.0.2")));
        ASSERT_TRUE(stalled.back()->sendVerifyM1());
        ASSERT_EQ(stalled.back()->read().status, 200);
    }
    // Both places are taken: the controller's M1 waits until they are given up.
    SessionClient controller(server->port(), owner);
    ASSERT_TRUE(controller.sendVerifyM1());
    time.advance(1s);
    for (const auto &s : stalled)
        EXPECT_TRUE(s->closedByServer());
    EXPECT_TRUE(controller.readVerifyM2(device->deviceId().toUtf8(), device->longTermPublicKey()));
    EXPECT_TRUE(controller.finishVerify());
    EXPECT_EQ(readOn(controller), 200);
}

TEST_F(ServerTest, AControllerHoldsAtMostItsShareOfSessionsAndAnAdminAlwaysGetsIn)
{
    HapServerOptions options;
    options.maxSessions = 4;
    options.maxSessionsPerPairing = 3;
    auto server = start(options);
    TestController &owner = pairedController(true);
    TestController &guest = pairedController(false);
    TestController &other = pairedController(false);
    std::vector<std::unique_ptr<SessionClient>> guests;
    for (int i = 0; i < 4; ++i) {
        guests.push_back(std::make_unique<SessionClient>(server->port(), guest));
        ASSERT_EQ(verifyAndRead(*guests.back()), 200) << i;
    }
    // The guest's oldest session gave way to its newest.
    EXPECT_TRUE(guests[0]->closedByServer());
    SessionClient otherFirst(server->port(), other);
    ASSERT_EQ(verifyAndRead(otherFirst), 200);

    // Every session is taken: the owner still gets in, in place of the
    // oldest session of the controller that holds the most.
    SessionClient ownerSession(server->port(), owner);
    EXPECT_EQ(verifyAndRead(ownerSession), 200);
    EXPECT_TRUE(guests[1]->closedByServer());
    for (auto *open : {guests[2].get(), guests[3].get(), &otherFirst})
        EXPECT_EQ(readOn(*open), 200);
    // A controller that holds no more than the others is not let in at
    // their expense.
    SessionClient otherSecond(server->port(), other);
    EXPECT_FALSE(verify(otherSecond));
    EXPECT_EQ(readOn(ownerSession), 200);
}

TEST_F(ServerTest, AWriteRefusedAsAWholeChangesNothingAndOneAnsweredPerEntryAppliesItsDoneEntries)
{
    auto server = start();
    auto recorder = std::make_shared<WriteRecorder>();
    lamp->setWriteHandler(recorder);
    auto on = lamp->service(HapServiceKind::Lightbulb)->characteristic(HapCharacteristicKind::On);
    ASSERT_TRUE(on->setValue(false));
    TestController &owner = pairedController(true);
    SessionClient writer(server->port(), owner), listener(server->port(), owner);
    ASSERT_TRUE(verify(writer));
    ASSERT_TRUE(verify(listener));
    ASSERT_EQ(listener.exchange(put(entry(HapCharacteristicKind::On, "\"ev\":true"))).status, 204);

    // A malformed entry after a good one: refused whole, nothing applied.
    const auto refused =
        writer.exchange(put(entry(HapCharacteristicKind::On, "\"value\":true") + ",{\"aid\":1}"));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(on->value(), QVariant(false));
    EXPECT_TRUE(recorder->take().isEmpty());

    // A value of the wrong type beside a good one: the good one is applied,
    // told to the device and to the listener.
    const auto mixed = writer.exchange(put(entry(HapCharacteristicKind::On, "\"value\":true") + ","
                                           + entry(HapCharacteristicKind::Brightness, "\"value\":\"ten\"")));
    EXPECT_EQ(mixed.status, 207);
    EXPECT_EQ(on->value(), QVariant(true));
    const auto calls = recorder->take();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].first, HapCharacteristicKind::On);
    const auto event = listener.read();
    EXPECT_EQ(event.status, 200);
    EXPECT_TRUE(event.body.contains("\"value\":true")) << event.body.toStdString();
}

TEST_F(ServerTest, TheOwnerPairsWithinAMinuteWhileOtherSocketsTakeTurnsHoldingPairSetup)
{
    auto server = start();
    const QByteArray m1 = SessionClient::request("POST", "/pair-setup", TestController::setupM1());
    std::vector<std::unique_ptr<QTcpSocket>> attackers;
    TestController owner("owner");
    bool paired = false;
    // Every second each of four addresses sends an M1 on a new connection
    // and never an M3; the owner tries every five seconds, after them.
    for (int second = 1; second <= 60 && !paired; ++second) {
        for (int a = 2; a <= 5; ++a) {
            attackers.push_back(std::make_unique<QTcpSocket>());
            attackers.back()->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(a)));
            attackers.back()->connectToHost(QHostAddress::LocalHost, server->port());
            ASSERT_TRUE(attackers.back()->waitForConnected(10'000));
            EXPECT_EQ(status(*attackers.back(), m1), 200);
        }
        if (second % 5 == 0) {
            SessionClient client(server->port(), owner);
            paired = client.pair("101-01-101");
        }
        time.advance(1s);
    }
    EXPECT_TRUE(paired);
    EXPECT_TRUE(device->pairing(owner.identifier));
}

} // namespace
