/*
 * Tests Televisions over a real SensorStore, with null history and settings files and a recording
 * bridge. The fixture points discovery at loopback port 9 with a 20 ms deadline, so no real
 * television answers. The tests call the scanner's handlers directly and check the list, the
 * bridge calls and the changed signal.
 */
#include "hub/Televisions.h"

#include "fakes/ManualScheduler.h"
#include "fakes/MemoryPreferences.h"
#include "fakes/NullSensorFiles.h"
#include "fakes/RecordingSensorBridge.h"
#include "hub/SensorStore.h"
#include "integrations/roku/RokuController.h"
#include "integrations/roku/RokuDeviceInfo.h"
#include "integrations/roku/RokuScanner.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

struct TelevisionsTest : ::testing::Test
{
    TelevisionsTest()
    {
        // The search goes to a loopback port nobody answers on.
        RokuNetworkConfig config;
        // Port 9 on loopback is the discard port; searches sent there get no replies.
        config.ssdpGroup = QStringLiteral("127.0.0.1");
        config.ssdpPort = 9;
        config.searchDeadline = 20ms;
        televisions = std::make_unique<Televisions>(store, scheduler, config);
    }

    ManualScheduler scheduler;
    MemoryPreferences preferences;
    NoHistory history;
    NoSettingsFile settingsFile;
    // Declared after the members it takes, since members are built in declaration order;
    // televisions is built last, in the constructor body.
    SensorStore store{history, settingsFile, {}, preferences, scheduler};
    std::unique_ptr<Televisions> televisions;
};

} // namespace

TEST_F(TelevisionsTest, TelevisionsAreListedOncePerSerialAndFollowPowerAndAddress)
{
    auto bridge = std::make_shared<RecordingSensorBridge>();
    store.setBridge(bridge);
    televisions->start();
    // start creates the scanner; the tests reach it through scanner().
    RokuScanner *scanner = televisions->scanner().get();
    ASSERT_NE(scanner, nullptr);

    const RokuDeviceInfo tv{QStringLiteral("Den TV"), QStringLiteral("X001"), QStringLiteral("127.0.0.2"),
                            true};
    scanner->onDiscovered(tv);
    // The same serial found twice stays one entry, and the bridge gets a single addTV.
    scanner->onDiscovered(tv);
    ASSERT_EQ(televisions->list().size(), 1);
    EXPECT_EQ(bridge->calls, QStringList{QStringLiteral("addTV X001")});
    ASSERT_EQ(bridge->tvControllers.size(), 1);
    // The bridge holds the same controller object as the list entry.
    EXPECT_EQ(bridge->tvControllers.first(), televisions->list().first().controller);

    // An unknown serial is ignored, so only X001's two changes reach the bridge.
    scanner->onStateChanged(QStringLiteral("NOPE"), true);
    scanner->onStateChanged(QStringLiteral("X001"), true);
    scanner->onStateChanged(QStringLiteral("X001"), false);
    EXPECT_EQ(bridge->calls.mid(1),
              (QStringList{QStringLiteral("updateTV X001 on"), QStringLiteral("updateTV X001 off")}));
    EXPECT_FALSE(televisions->list().first().powerOn);

    // A new address updates both the listed ip and the controller's own ip.
    scanner->onAddressChanged(QStringLiteral("X001"), QStringLiteral("127.0.0.3"));
    EXPECT_EQ(televisions->list().first().ip, QStringLiteral("127.0.0.3"));
    EXPECT_EQ(televisions->list().first().controller->ip(), QStringLiteral("127.0.0.3"));
}

TEST_F(TelevisionsTest, ATelevisionFoundWithoutABridgeGetsNoAccessoryLater)
{
    televisions->start();
    televisions->scanner()->onDiscovered(
        RokuDeviceInfo{QStringLiteral("TV"), QStringLiteral("S9"), QStringLiteral("127.0.0.2"), false});
    auto bridge = std::make_shared<RecordingSensorBridge>();
    store.setBridge(bridge);
    // A television first found without a bridge gets no accessory, even when it is found again
    // after a bridge is set.
    televisions->scanner()->onDiscovered(
        RokuDeviceInfo{QStringLiteral("TV"), QStringLiteral("S9"), QStringLiteral("127.0.0.2"), false});
    EXPECT_EQ(televisions->list().size(), 1);
    EXPECT_TRUE(bridge->calls.isEmpty());
}

TEST_F(TelevisionsTest, EveryWriteOfTheListSignalsAndAnUnknownSetIsLeftAlone)
{
    QSignalSpy changed(televisions.get(), &Televisions::changed);
    // Setting an empty list still signals.
    televisions->setList({});
    EXPECT_EQ(changed.count(), 1);
    televisions->setList(
        {{QStringLiteral("X1"), QStringLiteral("Den TV"), QStringLiteral("127.0.0.1"), false, nullptr}});
    televisions->togglePower(QStringLiteral("X1"));
    EXPECT_TRUE(televisions->list().first().powerOn);
    televisions->togglePower(QStringLiteral("NOPE"));
    // Three signals: the two setList calls and the toggle of X1; toggling the unknown serial sends
    // none.
    EXPECT_EQ(changed.count(), 3);
}
