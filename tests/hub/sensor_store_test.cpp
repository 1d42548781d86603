/*
 * Drives SensorStore through recording fakes for history, the settings file and the bridge, then
 * checks which calls reached them, the sensor order and the signals sent. Each test builds its
 * store with makeStore, optionally from saved settings. It feeds advertisements through heard and
 * reads the sorted list back as sensor numbers through order. The recorded strings let one
 * comparison cover both what happened and in what order.
 */
#include "hub/SensorStore.h"

#include "fakes/ManualScheduler.h"
#include "fakes/MemoryPreferences.h"
#include "fakes/RecordingSensorBridge.h"
#include "model/SensorHistory.h"
#include "model/SensorSettingsFile.h"
#include "platform/Uuids.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace std::chrono_literals;

namespace {

// Each rename variant is recorded with its own prefix: none for a move, "noted" for finishRename,
// "undone" for revertRename. Every variant reports success.
struct RecordingHistory final : SensorHistory
{
    void log(const QList<SensorReading> &sensors) override { logs << sensors; }
    void rename(const QString &from, const QString &to) override
    {
        renames << (from + QStringLiteral(" -> ") + to);
    }
    bool rename(const QString &from, const QString &to, QString *) override
    {
        renames << (from + QStringLiteral(" -> ") + to);
        return true;
    }
    bool finishRename(const QString &from, const QString &to, QString *) override
    {
        renames << (QStringLiteral("noted ") + from + QStringLiteral(" -> ") + to);
        return true;
    }
    bool revertRename(const QString &from, const QString &to, QString *) override
    {
        renames << (QStringLiteral("undone ") + from + QStringLiteral(" -> ") + to);
        return true;
    }
    QList<QList<SensorReading>> logs;
    QStringList renames;
};

// Records every save and fails it whenever failing is set, so tests can check what was attempted
// even when it was refused.
struct RecordingSettingsFile final : SensorSettingsFile
{
    bool save(const QList<SensorReading> &sensors) override
    {
        saves << sensors;
        return !failing;
    }
    QList<QList<SensorReading>> saves;
    bool failing = false;
};

// Name-based, so the same n always gives the same identity, across calls and across stores.
QUuid uuid(int n)
{
    return Uuids::nameBased(QStringLiteral("sensor-%1").arg(n));
}
QString id(int n)
{
    return Uuids::text(uuid(n));
}

class SensorStoreTest : public ::testing::Test
{
protected:
    // Replaces any earlier store, so one test can rebuild the store with different saved settings.
    SensorStore &makeStore(DeviceConfigMap sensorSettings = {})
    {
        store = std::make_unique<SensorStore>(history, settingsFile, std::move(sensorSettings), preferences,
                                              scheduler);
        return *store;
    }
    // Advertised name is GVH5075_n, with humidity 40, battery 90 and RSSI -60 on every reading.
    void heard(int n, double tempF, bool homekit = false, const QString &alias = QString())
    {
        store->update(uuid(n), QStringLiteral("GVH5075_%1").arg(n), alias, homekit, tempF, 40.0, 90, -60);
    }
    // Maps each listed sensor back to its n by trying 0 to 99; a sensor with any other identity is
    // left out.
    QList<int> order() const
    {
        QList<int> out;
        for (const SensorReading &s : store->sensors())
            for (int n = 0; n < 100; ++n)
                if (s.id == uuid(n))
                    out << n;
        return out;
    }

    ManualScheduler scheduler;
    MemoryPreferences preferences;
    RecordingHistory history;
    RecordingSettingsFile settingsFile;
    std::unique_ptr<SensorStore> store;
};

} // namespace

TEST_F(SensorStoreTest, NewPublishedSensorIsAddedThenSortedThenUpdated)
{
    makeStore();
    auto bridge = std::make_shared<RecordingSensorBridge>();
    store->setBridge(bridge);
    heard(1, 70.0, true);
    heard(2, 75.0, true); // lands behind 1, must be sorted ahead before its update
    // For a new published sensor, the bridge gets add before the first update.
    EXPECT_EQ(bridge->calls,
              (QStringList{QStringLiteral("add ") + id(1), QStringLiteral("update %1 70").arg(id(1)),
                           QStringLiteral("add ") + id(2), QStringLiteral("update %1 75").arg(id(2))}));
    // The list is kept sorted by temperature, highest first.
    EXPECT_EQ(order(), (QList<int>{2, 1}));
    const SensorReading &first = store->sensors().first();
    EXPECT_EQ(first.source, SensorSource::govee);
    EXPECT_EQ(first.battery, 90);
    EXPECT_EQ(first.rssi, -60);
    // lastSeen comes from the scheduler's clock, not the wall clock.
    EXPECT_EQ(first.lastSeen, scheduler.now());
}

TEST_F(SensorStoreTest, WithoutABridgeNothingIsCalledAndTheListStillChanges)
{
    makeStore();
    heard(1, 70.0, true);
    ASSERT_EQ(store->sensors().size(), 1);
    EXPECT_TRUE(store->sensors().first().homekit);
    EXPECT_TRUE(history.renames.isEmpty());
    EXPECT_TRUE(settingsFile.saves.isEmpty()); // advertisements save nothing
}

TEST_F(SensorStoreTest, AnAdvertisementNeverChangesTheStoredHomeKitFlag)
{
    makeStore();
    auto bridge = std::make_shared<RecordingSensorBridge>();
    store->setBridge(bridge);
    heard(1, 70.0, false);
    heard(1, 71.0, true); // existing unpublished entry: flag ignored
    EXPECT_FALSE(store->sensors().first().homekit);
    EXPECT_TRUE(bridge->calls.isEmpty());

    heard(2, 60.0, true);
    bridge->calls.clear();
    heard(2, 61.0, false); // existing published entry: still updated
    // Sensor 2 at 61 sorts behind sensor 1 at 71, so it is at index 1.
    EXPECT_TRUE(store->sensors()[1].homekit);
    EXPECT_EQ(bridge->calls, QStringList{QStringLiteral("update %1 61").arg(id(2))});
}

TEST_F(SensorStoreTest, AliasFromAnAdvertisementOnlyReplacesWhenNotEmpty)
{
    makeStore();
    heard(1, 70.0, false, QStringLiteral("Kitchen"));
    // An empty alias leaves the stored one in place.
    heard(1, 70.0, false, QString());
    EXPECT_EQ(store->sensors().first().alias, QStringLiteral("Kitchen"));
    heard(1, 70.0, false, QStringLiteral("Den"));
    EXPECT_EQ(store->sensors().first().displayName(), QStringLiteral("Den"));
    heard(2, 60.0);
    // With no alias, displayName falls back to the advertised name.
    EXPECT_EQ(store->sensors()[1].displayName(), QStringLiteral("GVH5075_2"));
}

// std::sort switches to a non-stable algorithm from 17 elements on, so the
// order of equal temperatures only holds with a stable sort.
TEST_F(SensorStoreTest, EqualTemperaturesKeepTheirOrderAcrossManySorts)
{
    makeStore();
    for (int n = 0; n < 40; ++n)
        heard(n, 68.0);
    // 90 is the highest reading, so sensor 40 leads; 50 is the lowest, so sensor 41 trails.
    heard(40, 90.0);
    heard(41, 50.0);
    for (int n = 0; n < 40; ++n)
        heard(n, 68.0); // every update sorts again
    QList<int> expected{40};
    for (int n = 0; n < 40; ++n)
        expected << n;
    expected << 41;
    EXPECT_EQ(order(), expected);

    heard(7, 68.5); // rises above its equals: moves ahead of them only
    expected.removeOne(7);
    expected.insert(1, 7);
    EXPECT_EQ(order(), expected);
}

TEST_F(SensorStoreTest, ReadingsThatAreNotNumbersAreNotApplied)
{
    makeStore();
    heard(1, 70.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // NaN and infinite temperature or humidity are rejected. Sensor 1 keeps 70, and sensors 2, 3
    // and 4 are never added.
    store->update(uuid(1), QStringLiteral("GVH5075_1"), QString(), false, nan, 40, 90, -60);
    store->update(uuid(2), QStringLiteral("GVH5075_2"), QString(), false, 70, inf, 90, -60);
    store->applyHomepodReading(uuid(3), QStringLiteral("HomePod"), -inf, 40);
    store->applyMysaDevices({MysaDeviceState{uuid(4), QStringLiteral("d4"), QStringLiteral("Hall"), nan, 40},
                             MysaDeviceState{uuid(5), QStringLiteral("d5"), QStringLiteral("Bed"), 66, 41}});
    // Only the two valid entries remain, with 70 sorted ahead of 66.
    EXPECT_EQ(order(), (QList<int>{1, 5}));
    EXPECT_EQ(store->sensors().first().tempF, 70.0);
}

TEST_F(SensorStoreTest, HomePodAndThermostatEntries)
{
    // Saved settings are keyed by name: "Hall" and "Bed" match the thermostats' cloud names.
    makeStore({{QStringLiteral("Hall"), DeviceConfig{uuid(90), QStringLiteral("Hallway"), true}},
               {QStringLiteral("Bed"), DeviceConfig{uuid(91), QStringLiteral("Bedroom"), false}}});
    store->applyHomepodReading(uuid(1), QStringLiteral("Living Room HomePod"), 72.5, 45);
    store->applyMysaDevices(
        {MysaDeviceState{uuid(2), QStringLiteral("d2"), QStringLiteral("Hall"), 68, 40},
         MysaDeviceState{uuid(3), QStringLiteral("d3"), QStringLiteral("Office"), 74, 38}});
    // Sorted 74 (Office), 72.5 (the speaker), 68 (Hall).
    ASSERT_EQ(order(), (QList<int>{3, 1, 2}));
    const SensorReading &hall = store->sensors()[2];
    EXPECT_EQ(hall.alias, QStringLiteral("Hallway"));
    EXPECT_FALSE(hall.homekit); // the saved flag is not applied to thermostats
    // Thermostat entries carry no battery (-1) and no signal strength (0).
    EXPECT_EQ(hall.battery, -1);
    EXPECT_EQ(hall.rssi, 0);
    EXPECT_EQ(hall.source, SensorSource::mysa);
    EXPECT_EQ(store->sensors()[1].source, SensorSource::homepod);
    EXPECT_TRUE(store->sensors()[1].alias.isEmpty());

    // A listed thermostat keeps its own alias even when the saved one differs,
    // and a changed cloud name only renames it.
    store->rename(uuid(2), QStringLiteral("Mine"));
    // Sensor 2 now reports the name "Bed" at 80, so it moves to the front.
    store->applyMysaDevices({MysaDeviceState{uuid(2), QStringLiteral("d2"), QStringLiteral("Bed"), 80, 41}});
    EXPECT_EQ(order(), (QList<int>{2, 3, 1}));
    EXPECT_EQ(store->sensors()[0].alias, QStringLiteral("Mine"));
    EXPECT_EQ(store->sensors()[0].name, QStringLiteral("Bed"));

    heard(4, 70.0);
    store->removeMysaSensors();
    EXPECT_EQ(order(), (QList<int>{1, 4}));
    store->removeHomepodSensors();
    EXPECT_EQ(order(), (QList<int>{4}));
}

TEST_F(SensorStoreTest, RenameSavesEveryTimeAndMovesHistoryWhenTheNameChanges)
{
    makeStore();
    heard(1, 70.0);
    // The second rename repeats the name: it saves again but moves no history. Clearing the alias
    // moves the rows back to the advertised name, giving three saves in all.
    store->rename(uuid(1), QStringLiteral("Kitchen"));
    store->rename(uuid(1), QStringLiteral("Kitchen"));
    store->rename(uuid(1), QString());
    EXPECT_EQ(
        history.renames,
        (QStringList{QStringLiteral("GVH5075_1 -> Kitchen"), QStringLiteral("noted GVH5075_1 -> Kitchen"),
                     QStringLiteral("Kitchen -> GVH5075_1"), QStringLiteral("noted Kitchen -> GVH5075_1")}));
    ASSERT_EQ(settingsFile.saves.size(), 3);
    EXPECT_EQ(settingsFile.saves[0].first().alias, QStringLiteral("Kitchen"));

    store->rename(uuid(99), QStringLiteral("Nobody")); // unknown: nothing at all
    // An unknown identity makes setHomeKit save nothing as well.
    store->setHomeKit(uuid(99), true);
    EXPECT_EQ(history.renames.size(), 4);
    EXPECT_EQ(settingsFile.saves.size(), 3);
}

// A rename that could not be saved would show a name the next start has
// forgotten, with the history split between the two.
TEST_F(SensorStoreTest, ARenameThatCannotBeSavedChangesNothingAndAPinFollowsOneThatIs)
{
    makeStore();
    heard(1, 70.0);
    preferences.setValue(QStringLiteral("sensorPositions"),
                         QStringLiteral(R"({"GVH5075_1":{"x":0.25,"y":0.5},"Other":{"x":1,"y":0}})"));
    QSignalSpy changed(store.get(), &SensorStore::sensorsChanged);

    settingsFile.failing = true;
    // The save is attempted once, with the new alias, and refused. The store keeps the empty
    // alias.
    EXPECT_FALSE(store->rename(uuid(1), QStringLiteral("Kitchen")));
    EXPECT_EQ(settingsFile.saves.size(), 1);
    EXPECT_EQ(settingsFile.saves[0].first().alias, QStringLiteral("Kitchen"));
    EXPECT_EQ(store->sensors().first().alias, QString());
    // The rows moved first are moved back.
    EXPECT_EQ(
        history.renames,
        (QStringList{QStringLiteral("GVH5075_1 -> Kitchen"), QStringLiteral("undone GVH5075_1 -> Kitchen")}));
    history.renames.clear();
    // A refused rename sends no sensorsChanged.
    EXPECT_EQ(changed.count(), 0);
    // The position pins stay untouched when the rename is refused.
    EXPECT_EQ(preferences.stringValue(QStringLiteral("sensorPositions")),
              QStringLiteral(R"({"GVH5075_1":{"x":0.25,"y":0.5},"Other":{"x":1,"y":0}})"));

    settingsFile.failing = false;
    // Once the save succeeds, the pin keyed by the old name moves to "Kitchen", and the other pin
    // is kept as it was.
    EXPECT_TRUE(store->rename(uuid(1), QStringLiteral("Kitchen")));
    EXPECT_EQ(store->sensors().first().alias, QStringLiteral("Kitchen"));
    EXPECT_EQ(
        history.renames,
        (QStringList{QStringLiteral("GVH5075_1 -> Kitchen"), QStringLiteral("noted GVH5075_1 -> Kitchen")}));
    EXPECT_EQ(changed.count(), 1);
    const QJsonObject pins =
        QJsonDocument::fromJson(preferences.stringValue(QStringLiteral("sensorPositions")).toUtf8()).object();
    EXPECT_EQ(pins,
              (QJsonObject{{"Kitchen", QJsonObject{{"x", 0.25}, {"y", 0.5}}},
                           {"Other", QJsonObject{{"x", 1}, {"y", 0}}}}));
}

TEST_F(SensorStoreTest, SetHomeKitSavesAndAddsOrRemovesTheAccessory)
{
    makeStore();
    auto bridge = std::make_shared<RecordingSensorBridge>();
    store->setBridge(bridge);
    heard(1, 70.0);
    // Each call saves and calls the bridge, even a repeat: two true calls give two adds.
    store->setHomeKit(uuid(1), true);
    store->setHomeKit(uuid(1), true);
    store->setHomeKit(uuid(1), false);
    EXPECT_EQ(bridge->calls,
              (QStringList{QStringLiteral("add ") + id(1), QStringLiteral("add ") + id(1),
                           QStringLiteral("remove ") + id(1)}));
    ASSERT_EQ(settingsFile.saves.size(), 3);
    EXPECT_TRUE(settingsFile.saves[0].first().homekit);
    EXPECT_FALSE(settingsFile.saves[2].first().homekit);
    EXPECT_EQ(store->sensors().size(), 1);
}

// A saved entry whose identity is not the one its readings arrive under
// (saved without one, or under another adapter) takes the heard one at the
// first reading: saved at once, and the old identity's accessory withdrawn.
TEST_F(SensorStoreTest, AnEntryTakesTheIdentityItsReadingsArriveUnder)
{
    // saved is the identity stored under the name; adopts says whether the first reading should
    // replace it.
    struct Case
    {
        const char *what;
        QUuid saved;
        bool adopts;
    };
    const QString name = QStringLiteral("GVH5075_1");
    const QList<Case> cases{
        {"saved without one", Uuids::nameBased(name), true},
        {"another adapter's", uuid(7), true},
        {"its own", uuid(1), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        settingsFile.saves.clear();
        makeStore({{name, DeviceConfig{c.saved, QStringLiteral("Den"), true}}});
        auto bridge = std::make_shared<RecordingSensorBridge>();
        store->setBridge(bridge);
        heard(1, 70.0, true, QStringLiteral("Den"));
        heard(1, 71.0, true, QStringLiteral("Den"));

        EXPECT_EQ(store->sensorSettings().value(name).uuid, uuid(1));
        QStringList expected{QStringLiteral("add ") + id(1), QStringLiteral("update %1 70").arg(id(1)),
                             QStringLiteral("update %1 71").arg(id(1))};
        // The old identity's accessory is removed before anything is added under the heard one.
        if (c.adopts)
            expected.prepend(QStringLiteral("remove ") + Uuids::text(c.saved));
        EXPECT_EQ(bridge->calls, expected);
        // Only adopting an identity saves; otherwise advertisements save nothing, as elsewhere.
        ASSERT_EQ(settingsFile.saves.size(), c.adopts ? 1 : 0);
        if (c.adopts) {
            ASSERT_EQ(settingsFile.saves[0].size(), 1);
            EXPECT_EQ(settingsFile.saves[0][0].id, uuid(1));
        }
        // The bridge is detached before the next case replaces the store.
        store->setBridge(nullptr);
    }
}

// Devices keep the order they were first seen in, so an update to device 1 leaves it first.
TEST_F(SensorStoreTest, DevicesKeepTheirOrderAndOnlyChangeNameRssiAndTime)
{
    makeStore();
    store->updateDevice(uuid(1), QStringLiteral("LED Strip"), -70);
    scheduler.advance(5s);
    store->updateDevice(uuid(2), QStringLiteral("Other"), -40);
    store->updateDevice(uuid(1), QStringLiteral("LED Strip"), -50);
    ASSERT_EQ(store->devices().size(), 2);
    EXPECT_EQ(store->devices()[0].id, uuid(1));
    EXPECT_EQ(store->devices()[0].rssi, -50);
    // lastSeen is from device 1's second update, made 5 seconds in.
    EXPECT_EQ(store->devices()[0].lastSeen, scheduler.now());
}

// List setters signal on every write; the other properties signal only when the value changes.
TEST_F(SensorStoreTest, ListsSignalEveryWriteOtherPropertiesOnlyRealChanges)
{
    makeStore();
    QSignalSpy sensors(store.get(), &SensorStore::sensorsChanged);
    QSignalSpy bridge(store.get(), &SensorStore::bridgeChanged);
    QSignalSpy homepod(store.get(), &SensorStore::homepodEnabledChanged);
    QSignalSpy code(store.get(), &SensorStore::homekitSetupCodeChanged);

    store->removeMysaSensors(); // nothing removed, still a write of the list
    heard(1, 70.0);
    // Two writes give two signals: the empty removal and the new sensor.
    EXPECT_EQ(sensors.count(), 2);

    store->setBridge(nullptr);
    store->setBridge(nullptr);
    // Setting a null bridge twice still signals twice.
    EXPECT_EQ(bridge.count(), 2);

    store->setHomepodEnabled(false);
    store->setHomepodEnabled(true);
    // Only one of the two calls changes the value, so only one signal follows.
    EXPECT_EQ(homepod.count(), 1);
    store->setHomekitSetupCode(QStringLiteral("123-45-679"));
    store->setHomekitSetupCode(QStringLiteral("123-45-679"));
    // The repeated code is no change, so it sends no second signal.
    EXPECT_EQ(code.count(), 1);
}
