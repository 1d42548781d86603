// The hub with the real settings file and history database behind it.
#include "hub/SensorStore.h"

#include "model/DeviceAliases.h"
#include "model/SensorDatabase.h"

#include "fakes/ManualScheduler.h"
#include "fakes/MemoryPreferences.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// A rename reaches both files, and a restarted hub gets the alias back from
// the settings file.
TEST(SensorStoreFiles, TheHubsRenameReachesTheFileAndTheHistory)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    DeviceAliases aliases{dir.filePath(QStringLiteral("Mirovane/devices.json")),
                          dir.filePath(QStringLiteral("bundle/devices.json"))};
    SensorDatabase history(dir.filePath(QStringLiteral("Mirovane/sensor_history.sqlite")));
    ManualScheduler scheduler;
    MemoryPreferences preferences;
    const QUuid id = QUuid::fromString(QStringLiteral("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"));
    {
        SensorStore store(history, aliases, aliases.load(), preferences, scheduler);
        store.update(id, QStringLiteral("GVH5075_1"), QString(), false, 70, 40, 90, -60);
        history.log(store.sensors());
        store.rename(id, QStringLiteral("Porch"));
        history.log(store.sensors());
    }
    EXPECT_EQ(history
                  .fetch(QStringLiteral("Porch"), SensorDatabase::TimeRange::hour,
                         SensorDatabase::temperatureColumn)
                  .size(),
              2);
    EXPECT_TRUE(history
                    .fetch(QStringLiteral("GVH5075_1"), SensorDatabase::TimeRange::hour,
                           SensorDatabase::temperatureColumn)
                    .isEmpty());

    SensorStore restarted(history, aliases, aliases.load(), preferences, scheduler);
    EXPECT_EQ(restarted.deviceAliases().value(QStringLiteral("GVH5075_1")),
              (DeviceConfig{id, QStringLiteral("Porch"), false}));
}

} // namespace
