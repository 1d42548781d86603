/*
 * Tests drive BLECentralDelegate through a fake central. The fixture wires every hook to append a
 * short tag to a list, then plays radio events by hand through the central's event sink. Running
 * the fake's queue or advancing its clock lets the delegate's queued operations and timers happen.
 * Assertions read the calls the fake recorded ("scan", "services", "characteristics", "notify",
 * "write", "cancel", "connect") and the tags the hooks left, so each test fixes the order of radio
 * events, queue runs and clock steps before it looks. The last test swaps the manual fake for a
 * threaded one to check which thread hooks and writes run on.
 */
#include "fakes/FakeBluetoothCentral.h"
#include "fakes/Waiting.h"
#include "model/BLECentralDelegate.h"
#include "platform/BluetoothName.h"
#include "platform/BluetoothUuids.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using Central = FakeBluetoothCentral;

namespace {

// Each int is narrowed to one char, so 0xAA becomes the single byte AA; frames and the hex text in
// hook tags are built from these.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

// A delegate over a manual fake central, with every history hook recorded.
struct DelegateFixture : ::testing::Test
{
    // Kept as a raw pointer for inspection while the next member hands ownership to the delegate;
    // members initialize in declaration order, so the central exists before the delegate takes it.
    Central *central = new Central;
    BLECentralDelegate delegate{std::unique_ptr<BluetoothCentral>(central)};
    // Tags in firing order: "ready", "data <hex>", "control <hex>", "lost", "disconnect" or
    // "connect <uuid>"; tests compare the whole list.
    QStringList hooks;

    Central::Peripheral sensor = Central::makePeripheral(QStringLiteral("GVH5075_1234"));
    // 2011 and 2013 only notify, while 2012 both accepts writes and notifies; tests build other
    // 2012 variants to change the write type or whether it can be subscribed.
    Central::Characteristic c2011 =
        Central::makeCharacteristic(BLECentralDelegate::kGoveeChar2011, BluetoothCharacteristic::Notify);
    Central::Characteristic c2012 = Central::makeCharacteristic(
        BLECentralDelegate::kGoveeChar2012, BluetoothCharacteristic::Write | BluetoothCharacteristic::Notify);
    Central::Characteristic c2013 =
        Central::makeCharacteristic(BLECentralDelegate::kGoveeChar2013, BluetoothCharacteristic::Notify);

    // All hooks are set before startWithQueue, so any event a test plays afterwards finds them in
    // place.
    void SetUp() override
    {
        delegate.onGoveeReady.set([this] { hooks << QStringLiteral("ready"); });
        delegate.onGoveeData.set([this](const QByteArray &b) { hooks << "data " + b.toHex(); });
        delegate.onGoveeControl.set([this](const QByteArray &b) { hooks << "control " + b.toHex(); });
        delegate.onGoveeDisconnect.set(
            [this](const std::optional<QString> &) { hooks << QStringLiteral("lost"); });
        delegate.onDisconnect.set(
            [this](const Central::Peripheral &) { hooks << QStringLiteral("disconnect"); });
        delegate.onConnect.set([this](const Central::Peripheral &, const Central::Characteristic &c) {
            hooks << "connect " + c->uuid().toString();
        });
        delegate.startWithQueue();
    }

    // Calling methods on this sink stands in for the radio reporting to the delegate.
    BluetoothCentralEvents &radio() { return *central->events(); }

    // Opens the history link and plays the radio up to the subscriptions.
    void openLink(const QList<Central::Characteristic> &characteristics)
    {
        // beginGoveeHistory only queues the connect; runQueue performs it before the connected
        // event is played, keeping the order a real radio would give.
        delegate.beginGoveeHistory(sensor);
        central->runQueue();
        radio().connected(sensor);
        auto service = Central::makeService(BLECentralDelegate::kGoveeServiceUUID, characteristics);
        // A nullopt error means discovery succeeded; the final runQueue lets the resulting
        // discovery and notify requests reach the fake.
        radio().servicesDiscovered(sensor, {service}, std::nullopt);
        radio().characteristicsDiscovered(sensor, service, std::nullopt);
        central->runQueue();
    }
    // The characteristic's own notifying flag is set before the report, because a report without
    // an error but with the flag still false does not count as a subscription.
    void confirm(const Central::Characteristic &c)
    {
        c->setNotifying(true);
        radio().notificationStateChanged(sensor, c, std::nullopt);
    }
    // Values of every recorded write, in the order they were made.
    QList<QByteArray> writes() const
    {
        QList<QByteArray> out;
        for (const auto &call : central->calls(QStringLiteral("write")))
            out << call.value;
        return out;
    }
};

// Only poweredOn reports start a scan, and a repeated power-on scans again: four reports with two
// power-ons give exactly two scan calls.
TEST_F(DelegateFixture, ScansOnEveryPoweredOnReport)
{
    radio().centralStateChanged(BluetoothCentralEvents::State::poweredOn);
    radio().centralStateChanged(BluetoothCentralEvents::State::poweredOff);
    radio().centralStateChanged(BluetoothCentralEvents::State::poweredOn);
    radio().centralStateChanged(BluetoothCentralEvents::State::unavailable);
    central->runQueue();
    EXPECT_EQ(central->calls(QStringLiteral("scan")).size(), 2);
}

TEST_F(DelegateFixture, HistoryLinkSubscribesAndSendsTheHandshakeOnceAfterHalfASecond)
{
    openLink({c2011, c2012, c2013});
    // Discovery asks only for the history service, then for its three characteristics in one call,
    // and each of the three notifying characteristics gets a subscription request.
    const auto services = central->calls(QStringLiteral("services"));
    ASSERT_EQ(services.size(), 1);
    EXPECT_EQ(services[0].uuids, QList<QUuid>{BLECentralDelegate::kGoveeServiceUUID});
    const auto characteristics = central->calls(QStringLiteral("characteristics"));
    ASSERT_EQ(characteristics.size(), 1);
    EXPECT_EQ(characteristics[0].uuids.size(), 3);
    EXPECT_EQ(central->calls(QStringLiteral("notify")).size(), 3);

    // Data first, then the command characteristic: the order does not matter.
    confirm(c2013);
    confirm(c2011);
    // With 2011 and 2013 confirmed but not 2012, a whole second passes with no write: the
    // handshake waits on the command characteristic.
    central->advance(1000ms);
    EXPECT_TRUE(writes().isEmpty());
    confirm(c2012);
    confirm(c2012); // a repeated confirmation schedules nothing more
    // The half second runs from 2012's first confirmation: nothing at 499 ms, exactly one write at
    // 500 ms, so the repeated confirmation added no second timer.
    central->advance(499ms);
    EXPECT_TRUE(writes().isEmpty());
    central->advance(1ms);
    ASSERT_EQ(writes().size(), 1);
    EXPECT_EQ(writes()[0], bytes({0xAA, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB}));
    // 2012 carries the Write property, so the handshake asks for a response and goes to 2012
    // itself.
    EXPECT_EQ(central->calls(QStringLiteral("write"))[0].type, BluetoothCentral::WriteType::withResponse);
    EXPECT_EQ(central->calls(QStringLiteral("write"))[0].characteristic, c2012);
}

TEST_F(DelegateFixture, CommandCharacteristicWithoutWritePropertyIsWrittenWithoutResponse)
{
    // Only WriteWithoutResponse here, so every write to this characteristic, command or handshake,
    // is sent without response.
    auto noResponse = Central::makeCharacteristic(BLECentralDelegate::kGoveeChar2012,
                                                  BluetoothCharacteristic::WriteWithoutResponse
                                                      | BluetoothCharacteristic::Notify);
    openLink({noResponse, c2013});
    confirm(noResponse);
    confirm(c2013);
    // A command sent before the half second is written at once, ahead of the handshake, which
    // still follows at 500 ms.
    delegate.sendGoveeCommand(bytes({0x33, 0x01}));
    central->advance(500ms);
    const auto calls = central->calls(QStringLiteral("write"));
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].value, bytes({0x33, 0x01}));
    EXPECT_EQ(calls[1].value, BLECentralDelegate::handshakeFrame());
    for (const auto &call : calls)
        EXPECT_EQ(call.type, BluetoothCentral::WriteType::withoutResponse);
}

TEST_F(DelegateFixture, CommandCharacteristicThatDoesNotNotifyNeverGetsTheHandshake)
{
    auto silent =
        Central::makeCharacteristic(BLECentralDelegate::kGoveeChar2012, BluetoothCharacteristic::Write);
    // A 2012 without Notify is not subscribed (two notify calls, not three), so its subscription
    // can never be confirmed: no handshake after five seconds and no hook fires.
    openLink({c2011, silent, c2013});
    EXPECT_EQ(central->calls(QStringLiteral("notify")).size(), 2);
    confirm(c2011);
    confirm(c2013);
    central->advance(5s);
    EXPECT_TRUE(writes().isEmpty());
    EXPECT_TRUE(hooks.isEmpty());
}

TEST_F(DelegateFixture, FailedOrStoppedSubscriptionsDoNotCount)
{
    openLink({c2012, c2013});
    // A refusal, and then a success report while the flag is still false, both leave 2012
    // unsubscribed; only the later real confirmation starts the 500 ms timer, giving one write.
    radio().notificationStateChanged(sensor, c2012, QStringLiteral("refused"));
    radio().notificationStateChanged(sensor, c2012, std::nullopt); // reports it is not notifying
    confirm(c2013);
    central->advance(1s);
    EXPECT_TRUE(writes().isEmpty());
    confirm(c2012);
    central->advance(500ms);
    EXPECT_EQ(writes().size(), 1);
}

// The handles of a dropped link may still say "notifying": the next link
// sends its handshake only after both of its own subscriptions.
TEST_F(DelegateFixture, ReopenedLinkWaitsForItsOwnSubscriptions)
{
    openLink({c2012, c2013});
    confirm(c2012);
    confirm(c2013);
    central->advance(500ms);
    ASSERT_EQ(writes().size(), 1);
    radio().disconnected(sensor, QStringLiteral("link lost"));

    openLink({c2012, c2013});
    // The same handle objects are reused, so the flag from the first link is still true; the
    // refusal on the new link must win over it.
    ASSERT_TRUE(c2012->isNotifying()); // left from the first link
    radio().notificationStateChanged(sensor, c2012, QStringLiteral("refused"));
    confirm(c2013);
    // Two seconds after the refusal the count is still the first link's single write; the second
    // write appears only 500 ms after 2012 is confirmed on this link.
    central->advance(2s);
    EXPECT_EQ(writes().size(), 1) << "no handshake on a link whose command subscription was refused";
    confirm(c2012);
    central->advance(500ms);
    EXPECT_EQ(writes().size(), 2);
}

TEST_F(DelegateFixture, HandshakeScheduledBeforeTheLinkEndsOrIsReplacedSendsNothing)
{
    openLink({c2012, c2013});
    confirm(c2012);
    confirm(c2013);
    // Ending the link cancels it, one cancel call, and the timer set by the confirmations writes
    // nothing afterwards.
    delegate.endGoveeHistory();
    central->advance(1s);
    EXPECT_TRUE(writes().isEmpty());
    EXPECT_EQ(central->calls(QStringLiteral("cancel")).size(), 1);

    // A new link opened within the half second does not receive the old link's handshake.
    openLink({c2012, c2013});
    confirm(c2012);
    confirm(c2013);
    central->advance(300ms);
    // Opening a fourth link 300 ms after the third's confirmations replaces it; at 600 ms nothing
    // is written, so the pending handshake belongs to the link that scheduled it, and the new link
    // has confirmed nothing yet.
    openLink({c2012, c2013});
    central->advance(300ms);
    EXPECT_TRUE(writes().isEmpty());
}

TEST_F(DelegateFixture, NotificationsAreRoutedByCharacteristicAndContent)
{
    openLink({c2011, c2012, c2013});
    struct Case
    {
        Central::Characteristic characteristic;
        QByteArray value;
        QString hook;
    };
    // On 2012 a value beginning AA 01 fires ready while a lone AA or an EE frame goes to control;
    // 2013 goes to data; 2011 goes to control.
    const QList<Case> cases = {
        {c2012, bytes({0xAA, 0x01, 0x05}), QStringLiteral("ready")},
        {c2012, bytes({0xAA}), QStringLiteral("control aa")},
        {c2013, bytes({0xAA, 0x01}), QStringLiteral("data aa01")},
        {c2012, bytes({0xEE, 0x01, 0, 0}), QStringLiteral("control ee010000")},
        {c2011, bytes({0x01, 0x02}), QStringLiteral("control 0102")},
    };
    for (const Case &c : cases) {
        hooks.clear();
        radio().valueUpdated(sensor, c.characteristic, c.value, std::nullopt);
        EXPECT_EQ(hooks, QStringList{c.hook}) << c.value.toHex().toStdString();
    }
    hooks.clear();
    // A notification with no value, one with an error, and one from another peripheral reach no
    // hook.
    radio().valueUpdated(sensor, c2013, std::nullopt, std::nullopt);
    radio().valueUpdated(sensor, c2013, bytes({1}), QStringLiteral("error"));
    radio().valueUpdated(Central::makePeripheral(), c2013, bytes({1}), std::nullopt);
    EXPECT_TRUE(hooks.isEmpty());
}

TEST_F(DelegateFixture, LostHistoryLinkIsReportedOnceAndItsCancelledDisconnectionGoesToTheGeneralHook)
{
    openLink({c2012, c2013});
    // An unexpected drop of the history link fires "lost" once and no general disconnect; commands
    // sent afterwards are dropped without a write.
    radio().disconnected(sensor, QStringLiteral("timeout"));
    EXPECT_EQ(hooks, QStringList{QStringLiteral("lost")});
    delegate.sendGoveeCommand(bytes({1}));
    central->runQueue();
    EXPECT_TRUE(writes().isEmpty());

    hooks.clear();
    openLink({c2012, c2013});
    // A failed connect of the history link is reported the same way as a drop.
    radio().failedToConnect(sensor, QStringLiteral("refused"));
    EXPECT_EQ(hooks, QStringList{QStringLiteral("lost")});

    hooks.clear();
    openLink({c2012, c2013});
    // After endGoveeHistory the disconnect that follows is the requested one and reaches the
    // general hook instead of "lost".
    delegate.endGoveeHistory();
    central->runQueue();
    radio().disconnected(sensor, std::nullopt);
    EXPECT_EQ(hooks, QStringList{QStringLiteral("disconnect")});
}

TEST_F(DelegateFixture, LedStripConnectionFindsEveryWriteCharacteristicAndReportsFailures)
{
    auto strip = Central::makePeripheral(QStringLiteral("ELK-BLEDOM"));
    delegate.beginConnection(strip);
    central->runQueue();
    // beginConnection connects once, and the connected event leads to a discovery request for the
    // LED service alone.
    ASSERT_EQ(central->calls(QStringLiteral("connect")).size(), 1);
    radio().connected(strip);
    central->runQueue();
    EXPECT_EQ(central->calls(QStringLiteral("services"))[0].uuids,
              QList<QUuid>{BLECentralDelegate::kLEDServiceUUID});

    auto fff3 = Central::makeCharacteristic(BLECentralDelegate::kLEDWriteCharUUID,
                                            BluetoothCharacteristic::WriteWithoutResponse);
    auto other =
        Central::makeCharacteristic(BluetoothUuids::fromShort(0xFFF4), BluetoothCharacteristic::Notify);
    auto service = Central::makeService(BLECentralDelegate::kLEDServiceUUID, {fff3, other, fff3});
    // The unrelated service listed first is skipped: characteristics are requested once, for the
    // LED service.
    radio().servicesDiscovered(strip, {Central::makeService(BluetoothUuids::fromShort(0x180A), {}), service},
                               std::nullopt);
    central->runQueue();
    ASSERT_EQ(central->calls(QStringLiteral("characteristics")).size(), 1);
    radio().characteristicsDiscovered(strip, service, std::nullopt);
    const QString connect = "connect " + BLECentralDelegate::kLEDWriteCharUUID.toString();
    // The write characteristic listed twice fires connect twice; the notify-only FFF4 fires
    // nothing, and no subscription is requested on this path.
    EXPECT_EQ(hooks, (QStringList{connect, connect}));
    EXPECT_TRUE(central->calls(QStringLiteral("notify")).isEmpty());

    // A refused connection reaches the general hook, so the strip can be tried again.
    hooks.clear();
    // The strip is not the history link, so its failed connect fires "disconnect" rather than
    // "lost".
    radio().failedToConnect(strip, QStringLiteral("org.bluez.Error.Failed"));
    EXPECT_EQ(hooks, QStringList{QStringLiteral("disconnect")});
}

TEST(BLECentralDelegateConstants, UuidsAndHandshake)
{
    // The LED identifiers equal their short forms parsed in either letter case; the history
    // identifiers are fixed full forms.
    EXPECT_EQ(BLECentralDelegate::kLEDServiceUUID, *BluetoothUuids::parse(QStringLiteral("FFF0")));
    EXPECT_EQ(BLECentralDelegate::kLEDWriteCharUUID, *BluetoothUuids::parse(QStringLiteral("fff3")));
    EXPECT_EQ(BLECentralDelegate::kGoveeServiceUUID,
              QUuid(QStringLiteral("494e5445-4c4c-495f-524f-434b535f4857")));
    EXPECT_EQ(BLECentralDelegate::kGoveeChar2011,
              QUuid(QStringLiteral("494e5445-4c4c-495f-524f-434b535f2011")));
    EXPECT_EQ(BLECentralDelegate::kGoveeChar2012,
              QUuid(QStringLiteral("494e5445-4c4c-495f-524f-434b535f2012")));
    EXPECT_EQ(BLECentralDelegate::kGoveeChar2013,
              QUuid(QStringLiteral("494e5445-4c4c-495f-524f-434b535f2013")));
    EXPECT_EQ(BLECentralDelegate::handshakeFrame().size(), 20);
}

TEST(BluetoothUuidsParse, ShortAndLongForms)
{
    struct Case
    {
        QString text;
        std::optional<QUuid> expected;
    };
    // Four or eight hex digits expand into the Bluetooth base UUID and a full form parses as it
    // is; a sign, a 0x prefix, three digits or braces give nullopt.
    const QList<Case> cases = {
        {QStringLiteral("FFF0"), QUuid(QStringLiteral("0000fff0-0000-1000-8000-00805f9b34fb"))},
        {QStringLiteral("0000fff3"), QUuid(QStringLiteral("0000fff3-0000-1000-8000-00805f9b34fb"))},
        {QStringLiteral("494e5445-4c4c-495f-524f-434b535f2012"),
         QUuid(QStringLiteral("494e5445-4c4c-495f-524f-434b535f2012"))},
        {QStringLiteral("+FF0"), std::nullopt},
        {QStringLiteral("0xF0"), std::nullopt},
        {QStringLiteral("FFF"), std::nullopt},
        {QStringLiteral("{494e5445-4c4c-495f-524f-434b535f2012}"), std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(BluetoothUuids::parse(c.text), c.expected) << c.text.toStdString();
}

TEST(BluetoothNameFromRadio, IsValidTextCutAtNulAndBounded)
{
    // Text stops at the first NUL, and each byte that is not valid UTF-8 becomes U+FFFD.
    EXPECT_EQ(BluetoothName::fromRadio(QByteArray("GVH5075\0junk", 12)), QStringLiteral("GVH5075"));
    EXPECT_EQ(BluetoothName::fromRadio(QByteArray("A\xff\xfe"
                                                  "B")),
              QStringLiteral("A\uFFFD\uFFFDB"));
    const QString long_ = BluetoothName::fromRadio(QByteArray(300, 'x'));
    EXPECT_EQ(long_.size(), 248);
    // A two-byte character cut by the limit is dropped, not half-kept.
    const QString cut = BluetoothName::fromRadio(QByteArray(247, 'x') + QByteArray("\xc3\xa9\xc3\xa9"));
    EXPECT_EQ(cut, QString(247, QLatin1Char('x')));
    // A name passed as text rather than bytes keeps its non-ASCII letter.
    EXPECT_EQ(BluetoothName::fromRadio(QStringLiteral("Küche")), QStringLiteral("Küche"));
}

// Hooks fire on a real second thread (the queue), are replaced from the main
// thread while they run, and the delegate's queued operations keep their order.
TEST(BLECentralDelegateThreads, HookReplacedWhileRunningAndOperationsInOrder)
{
    // In threaded mode the fake runs its queue on a thread of its own, checked against the current
    // thread just below.
    auto *central = new Central(Central::Mode::threaded);
    BLECentralDelegate delegate{std::unique_ptr<BluetoothCentral>(central)};
    delegate.startWithQueue();
    QThread *queue = central->queueThread();
    ASSERT_NE(queue, QThread::currentThread());

    std::atomic<int> first{0}, second{0};
    std::atomic<bool> wrongThread{false};
    delegate.onGoveeData.set([&](const QByteArray &) {
        if (QThread::currentThread() != queue)
            wrongThread = true;
        ++first;
    });
    auto peripheral = Central::makePeripheral();
    auto c2013 =
        Central::makeCharacteristic(BLECentralDelegate::kGoveeChar2013, BluetoothCharacteristic::Notify);
    // The peripheral must be the history link, or the data hook would not receive its
    // notifications.
    delegate.beginGoveeHistory(peripheral);
    std::atomic<bool> stop{false};
    // The posted loop runs on the queue thread and keeps firing notifications until stop is set.
    central->post([&] {
        // Keep the hook busy while the main thread replaces it.
        while (!stop)
            central->events()->valueUpdated(peripheral, c2013, QByteArray("x"), std::nullopt);
    });
    // Waiting for 100 calls ensures the replacements below race with a hook that is running.
    const bool running = pollFor([&] { return first >= 100; });
    // 200 alternating clears and sets from the main thread while the queue thread keeps calling
    // the hook.
    for (int i = 0; i < 200; ++i) {
        if (i % 2)
            delegate.onGoveeData.set([&](const QByteArray &) { ++second; });
        else
            delegate.onGoveeData.clear();
    }
    delegate.onGoveeData.set([&](const QByteArray &) { ++second; });
    const int before = second;
    // 100 further calls through the last hook show that the final replacement took effect.
    const bool replaced = pollFor([&] { return second >= before + 100; });
    // stop is set before the assertions, because a failing ASSERT returns at once, and the loop
    // would go on using locals that are about to be destroyed.
    stop = true;
    ASSERT_TRUE(running);
    ASSERT_TRUE(replaced);
    // drain waits for the posted loop to finish before wrongThread is read.
    central->drain();
    EXPECT_FALSE(wrongThread);

    // Commands sent from this thread reach the radio in order, on the queue.
    auto c2012 =
        Central::makeCharacteristic(BLECentralDelegate::kGoveeChar2012, BluetoothCharacteristic::Write);
    // A fresh link whose discovery is played on the queue thread, so the commands below have a
    // characteristic to write to.
    delegate.beginGoveeHistory(peripheral);
    central->post([&] {
        auto service = Central::makeService(BLECentralDelegate::kGoveeServiceUUID, {c2012, c2013});
        central->events()->characteristicsDiscovered(peripheral, service, std::nullopt);
    });
    for (int i = 0; i < 50; ++i)
        delegate.sendGoveeCommand(QByteArray::number(i));
    // The first drain runs the discovery and the 50 command tasks; the writes those commands queue
    // need the second.
    central->drain();
    central->drain(); // the writes the commands queued
    const auto writes = central->calls(QStringLiteral("write"));
    ASSERT_EQ(writes.size(), 50);
    // Every write keeps its send order and runs on the queue thread.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(writes[i].value, QByteArray::number(i));
        EXPECT_EQ(writes[i].thread, queue);
    }
}

} // namespace
