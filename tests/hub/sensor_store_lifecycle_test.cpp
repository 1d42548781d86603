#include "hub/SensorStore.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/FakeBluetoothCentral.h"
#include "fakes/FakeHomeData.h"
#include "fakes/ManualScheduler.h"
#include "fakes/MemoryCredentialStore.h"
#include "fakes/MemoryPreferences.h"
#include "fakes/NullSensorFiles.h"
#include "fakes/RecordingSensorBridge.h"
#include "fakes/Waiting.h"
#include "hub/Thermostats.h"
#include "integrations/homedata/HomePodReader.h"
#include "integrations/mysa/MysaFailure.h"
#include "model/SensorHistory.h"
#include "model/SensorSettingsFile.h"
#include "platform/Uuids.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace std::chrono_literals;

namespace {

// The minute log is written on a thread of its own.
struct RecordingHistory final : SensorHistory
{
    void log(const QList<SensorReading> &sensors) override
    {
        std::lock_guard lock(mutex);
        m_logged << sensors.size();
    }
    void rename(const QString &, const QString &) override {}
    QList<qsizetype> logged() const
    {
        std::lock_guard lock(mutex);
        return m_logged;
    }

private:
    mutable std::mutex mutex;
    QList<qsizetype> m_logged;
};

QUuid uuid(int n)
{
    return Uuids::nameBased(QStringLiteral("lifecycle-%1").arg(n));
}

// The hub with a recorded thermostat fetch: each fetch waits in `pending`
// until the test answers it.
class HubLifecycleTest : public ::testing::Test
{
protected:
    // With `client`, the sign-in is that client's.
    void build(bool signedIn = true, std::unique_ptr<MysaClient> client = nullptr)
    {
        SensorStore::Parts parts;
        parts.history = &history;
        parts.settingsFile = &settingsFile;
        parts.sensorSettings = DeviceConfigMap{};
        parts.homepodReader =
            std::make_unique<HomePodReader>(scheduler, std::make_unique<FakeHomeData::Manager>());
        this->signedIn = signedIn;
        thermostats.reset();
        store = std::make_unique<SensorStore>(std::move(parts), preferences, scheduler);
        Thermostats::Cloud cloud;
        if (!client)
            cloud.signedIn = [this] { return this->signedIn; };
        cloud.fetch = [this](MysaClient::DevicesCompletion done) { pending << std::move(done); };
        thermostats = std::make_unique<Thermostats>(*store, preferences, scheduler, std::move(client),
                                                    std::move(cloud));
        scheduler.runPending();
    }
    void answer(QList<MysaDeviceState> devices)
    {
        ASSERT_FALSE(pending.isEmpty());
        pending.takeFirst()(devices, std::nullopt);
        scheduler.runPending();
    }
    void fail(const QString &message)
    {
        ASSERT_FALSE(pending.isEmpty());
        pending.takeFirst()({}, MysaFailure(MysaError::apiFailed(message)));
        scheduler.runPending();
    }
    void heard(int n, bool homekit)
    {
        store->update(uuid(n), QStringLiteral("S%1").arg(n), QString(), homekit, 70, 40, 90, -50);
    }

    ManualScheduler scheduler;
    MemoryPreferences preferences;
    RecordingHistory history;
    NoSettingsFile settingsFile;
    bool signedIn = true;
    QList<MysaClient::DevicesCompletion> pending;
    std::unique_ptr<SensorStore> store;
    std::unique_ptr<Thermostats> thermostats;
};

MysaDeviceState thermostat(int n, double tempF)
{
    return MysaDeviceState{uuid(n), QStringLiteral("dev%1").arg(n), QStringLiteral("T%1").arg(n), tempF, 40};
}

} // namespace

TEST_F(HubLifecycleTest, FreshInstallStartsWithEverythingOffAndDropsHomeKitReadings)
{
    build();
    EXPECT_FALSE(store->homepodEnabled());
    EXPECT_FALSE(thermostats->enabled());
    EXPECT_FALSE(thermostats->isPolling());
    EXPECT_TRUE(pending.isEmpty());

    store->homepodReader()->onUpdate(uuid(1), QStringLiteral("HomePod"), 71, 40);
    EXPECT_TRUE(store->sensors().isEmpty());
    store->setHomepodEnabled(true);
    store->homepodReader()->onUpdate(uuid(1), QStringLiteral("HomePod"), 71, 40);
    EXPECT_EQ(store->sensors().size(), 1);
    EXPECT_TRUE(preferences.boolValue(QStringLiteral("homepodEnabled")));

    store->setHomepodEnabled(false);
    EXPECT_TRUE(store->sensors().isEmpty());
    EXPECT_FALSE(preferences.boolValue(QStringLiteral("homepodEnabled")));
}

TEST_F(HubLifecycleTest, PollingFetchesAtOnceThenAMinuteAfterEachAnswer)
{
    CapturedDiagnostics diagnostics;
    build();
    thermostats->setEnabled(true);
    EXPECT_TRUE(pending.isEmpty()); // the loop starts after the current work
    scheduler.runPending();
    ASSERT_EQ(pending.size(), 1);
    scheduler.advance(120s); // no second fetch while the first is unanswered
    EXPECT_EQ(pending.size(), 1);
    answer({thermostat(1, 68)});
    EXPECT_EQ(store->sensors().size(), 1);
    scheduler.advance(59s);
    EXPECT_TRUE(pending.isEmpty());
    scheduler.advance(1s);
    ASSERT_EQ(pending.size(), 1);
    fail(QStringLiteral("HTTP 500"));
    EXPECT_TRUE(diagnostics.contains(QStringLiteral("[Mysa] Poll error: API error: HTTP 500")));
    EXPECT_EQ(store->sensors().size(), 1); // the last good poll stays
    scheduler.advance(60s);
    EXPECT_EQ(pending.size(), 1);
}

TEST_F(HubLifecycleTest, EnablingAgainRestartsAndAnswersOfAStoppedLoopAreDropped)
{
    build();
    thermostats->setEnabled(true);
    scheduler.runPending();
    thermostats->setEnabled(true); // restart: the new task fetches at once
    scheduler.runPending();
    ASSERT_EQ(pending.size(), 2);
    answer({thermostat(1, 68)}); // the cancelled task's answer is dropped...
    EXPECT_TRUE(store->sensors().isEmpty());
    answer({thermostat(1, 69)});
    EXPECT_EQ(store->sensors().size(), 1);
    EXPECT_EQ(store->sensors().first().tempF, 69);
    scheduler.advance(60s);
    EXPECT_EQ(pending.size(), 1); // ...and only the new task goes on

    thermostats->setEnabled(false);
    EXPECT_FALSE(thermostats->isPolling());
    EXPECT_TRUE(store->sensors().isEmpty());
    answer({thermostat(2, 70)}); // switched off meanwhile: nothing comes back
    EXPECT_TRUE(store->sensors().isEmpty());
    scheduler.advance(600s);
    EXPECT_TRUE(store->sensors().isEmpty());
    EXPECT_TRUE(pending.isEmpty());
    EXPECT_FALSE(preferences.boolValue(QStringLiteral("mysaEnabled")));
}

TEST_F(HubLifecycleTest, AnImmediatePollAnsweredAfterTheSourceWasSwitchedOffIsDropped)
{
    build();
    thermostats->setEnabled(true);
    scheduler.runPending();
    answer({thermostat(1, 68)});
    thermostats->pollNow();
    thermostats->setEnabled(false);
    answer({thermostat(1, 68)});
    EXPECT_TRUE(store->sensors().isEmpty());
}

// The computer sleeps: the monotonic timers stop while the wall clock goes on.
// The poll that fell due meanwhile comes within a few seconds of the resume;
// a wall clock set back does not stretch the wait beyond a minute.
TEST_F(HubLifecycleTest, APollDueDuringASuspendComesSoonAfterTheResume)
{
    build();
    thermostats->setEnabled(true);
    scheduler.runPending();
    answer({thermostat(1, 68)});
    scheduler.advance(20s);
    scheduler.moveWallClock(3600s); // an hour asleep
    scheduler.advance(4s);
    EXPECT_TRUE(pending.isEmpty());
    scheduler.advance(1s);
    ASSERT_EQ(pending.size(), 1);

    answer({thermostat(1, 69)});
    scheduler.advance(10s);
    scheduler.moveWallClock(-3600s); // the clock set back an hour
    scheduler.advance(55s);
    EXPECT_TRUE(pending.isEmpty());
    scheduler.advance(10s);
    EXPECT_EQ(pending.size(), 1);
}

TEST_F(HubLifecycleTest, StartsPollingAtConstructionOnlyWhenEnabledAndSignedIn)
{
    preferences.setValue(QStringLiteral("mysaEnabled"), true);
    build(false);
    EXPECT_FALSE(thermostats->isPolling());
    build(true);
    EXPECT_TRUE(thermostats->isPolling());
    EXPECT_EQ(pending.size(), 1);
}

// A sign-in held back by a locked keyring at start polls once it is back.
TEST_F(HubLifecycleTest, StartsPollingWhenASignInComesBackFromALockedKeyring)
{
    preferences.setValue(QStringLiteral("mysaEnabled"), true);
    MemoryCredentialStore keyring;
    ASSERT_EQ(keyring.write(MysaClient::credentialService(), "mysaRefreshToken", "refresh"),
              CredentialStore::Status::Ok);
    keyring.setLocked(true);
    build(false, std::make_unique<MysaClient>(keyring, preferences, scheduler));
    EXPECT_FALSE(thermostats->isPolling());
    keyring.setLocked(false);
    scheduler.advance(60s);
    EXPECT_TRUE(thermostats->isPolling());
    EXPECT_EQ(pending.size(), 1);
}

TEST_F(HubLifecycleTest, ImmediatePollNeedsASignInAndPrintsItsOwnError)
{
    CapturedDiagnostics diagnostics;
    preferences.setValue(QStringLiteral("mysaEnabled"), true);
    build(false);
    thermostats->pollNow();
    EXPECT_TRUE(pending.isEmpty());
    signedIn = true;
    thermostats->pollNow();
    fail(QStringLiteral("down"));
    EXPECT_TRUE(diagnostics.contains(QStringLiteral("[Mysa] Immediate poll error: API error: down")));
    EXPECT_FALSE(diagnostics.lines().join(QLatin1Char('\n')).contains(QStringLiteral("Poll error")));
    EXPECT_FALSE(thermostats->isPolling());
}

TEST_F(HubLifecycleTest, SilenceSweepMarksThenDropsAtItsExactCutoffs)
{
    build();
    auto bridge = std::make_shared<RecordingSensorBridge>();
    store->setBridge(bridge);
    const QString id1 = QStringLiteral("unreachable ") + Uuids::text(uuid(1));
    // Readings land so that the sweeps at 60 s multiples meet the cutoffs exactly.
    heard(1, true); // t = 0
    heard(2, false);
    store->updateDevice(uuid(3), QStringLiteral("LED Strip"), -60);
    bridge->calls.clear();

    scheduler.advance(300s); // sweep at exactly 300 s: not yet unreachable
    EXPECT_FALSE(bridge->calls.contains(id1));
    scheduler.advance(60s); // 360 s
    EXPECT_EQ(bridge->calls.count(id1), 1);
    scheduler.advance(540s); // 900 s exactly: still listed, marked again
    EXPECT_EQ(store->sensors().size(), 2);
    EXPECT_EQ(store->devices().size(), 1);
    EXPECT_EQ(bridge->calls.count(id1), 10);
    scheduler.advance(60s); // 960 s: dropped, marked one last time
    EXPECT_TRUE(store->sensors().isEmpty());
    EXPECT_TRUE(store->devices().isEmpty());
    EXPECT_EQ(bridge->calls.count(id1), 11);
    scheduler.advance(600s);
    EXPECT_EQ(bridge->calls.count(id1), 11);
    // The sensor not published never reaches the bridge.
    EXPECT_FALSE(bridge->calls.contains(QStringLiteral("unreachable ") + Uuids::text(uuid(2))));
}

TEST_F(HubLifecycleTest, TheSweepForgetsThePeripheralOfADroppedSensor)
{
    build();
    heard(1, false);
    scheduler.advance(600s);
    heard(2, false);
    store->setPeripheral(uuid(1), FakeBluetoothCentral::makePeripheral(QStringLiteral("S1"), uuid(1)));
    store->setPeripheral(uuid(2), FakeBluetoothCentral::makePeripheral(QStringLiteral("S2"), uuid(2)));
    scheduler.advance(360s); // 960 s: the first is dropped, the second stays
    ASSERT_EQ(store->sensors().size(), 1);
    EXPECT_EQ(store->peripherals().keys(), QList<QUuid>{uuid(2)});
    scheduler.advance(60s);
    EXPECT_EQ(store->peripherals().keys(), QList<QUuid>{uuid(2)});
}

TEST_F(HubLifecycleTest, ASensorJustPastTheRemovalCutoffIsDropped)
{
    build();
    scheduler.advance(59s);
    scheduler.advance(999ms);
    heard(1, false); // t = 59.999 s
    scheduler.advance(1ms); // the sweep at 60 s
    scheduler.advance(900s); // sweep at 960 s: 900.001 s of silence
    EXPECT_TRUE(store->sensors().isEmpty());
}

// An NTP correction sets the wall clock back an hour (or on an hour) while a
// sensor falls silent: it is dropped after the same 15 minutes of silence
// either way, so the logging tick repeats its last reading no longer.
TEST_F(HubLifecycleTest, AWallClockStepMovesNoSilenceCutoff)
{
    for (const auto step : {-3600s, 3600s}) {
        SCOPED_TRACE(step.count());
        build();
        const qsizetype start = history.logged().size();
        heard(1, false);
        heard(2, false);
        scheduler.advance(30s);
        scheduler.moveWallClock(step);
        // Sensor 2 goes on being heard; sensor 1 has fallen silent.
        for (int minute = 0; minute < 16; ++minute) {
            scheduler.advance(60s);
            heard(2, false);
        }
        // 990 s of silence on the steady clock, whatever the wall clock says.
        ASSERT_EQ(store->sensors().size(), 1);
        EXPECT_EQ(store->sensors()[0].id, uuid(2));
        // Sensor 1 is logged at the ticks up to 960 s (the tick before the
        // sweep that drops it), and at none after.
        ASSERT_TRUE(pollFor([&] { return history.logged().size() >= start + 16; }));
        EXPECT_EQ(history.logged().mid(start).count(2), 16) << ::testing::PrintToString(history.logged());
        store.reset();
    }
}

TEST_F(HubLifecycleTest, LoggingTickWritesTheListEveryMinuteWhenNotEmpty)
{
    build();
    // Minutes are written in order, so a minute logged too early or with
    // the wrong list shows in the list that comes later.
    scheduler.advance(60s); // the list is empty: nothing
    heard(1, false);
    heard(2, false);
    scheduler.advance(59s);
    scheduler.advance(1s);
    EXPECT_TRUE(pollFor([&] { return !history.logged().isEmpty(); }));
    EXPECT_EQ(history.logged(), (QList<qsizetype>{2}));
    heard(3, false);
    scheduler.advance(59s);
    scheduler.advance(1s);
    EXPECT_TRUE(pollFor([&] { return history.logged().size() >= 2; }));
    EXPECT_EQ(history.logged(), (QList<qsizetype>{2, 3}));
}
