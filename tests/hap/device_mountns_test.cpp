// The pairing file on a disk that has run out of room: the identity and its
// pairings must survive any start or change attempted meanwhile.
#include "hap/HapDevice.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/MemoryCredentialStore.h"
#include "fakes/ScratchFileSystem.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

HapInformation info(const QString &name, const QString &serial)
{
    return {name, serial, "unknown", "unknown", "1"};
}

std::shared_ptr<HapAccessory> sensor(const QString &serial)
{
    return HapAccessory::thermometer(info("Sensor", serial),
                                     {HapService::humiditySensor(), HapService::battery()});
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

TEST(DeviceFaults, AFullDiskNeverCostsTheIdentityOrItsPairings)
{
    ScratchFileSystem fs;
    ASSERT_TRUE(fs.ok()) << fs.error().toStdString();
    MemoryCredentialStore credentials;
    const QString path = fs.filePath("hap.json");
    // Every start shares the bridge information, setup code, file and store; only the accessory
    // list varies.
    const auto make = [&](QList<std::shared_ptr<HapAccessory>> accessories, QString *error) {
        return HapDevice::create(info("Kestrune", "BT-001"), "314-15-926", HapFileStorage(path),
                                 std::move(accessories), error, {&credentials, {}});
    };
    QString error, id;
    {
        auto device = make({sensor("AAAA0001")}, &error);
        ASSERT_TRUE(device) << error.toStdString();
        ASSERT_TRUE(device->addPairing({"controller", QByteArray(32, 'k'), true}));
        id = device->deviceId();
    }
    // Captured before the disk fills, to show later that nothing was written.
    const QByteArray paired = contents(path);
    // After fill(), writes here fail with no space left, as the later error message shows.
    fs.fill();
    CapturedDiagnostics diagnostics;
    {
        // Nothing changed: nothing to write, so the start succeeds.
        auto device = make({sensor("AAAA0001")}, &error);
        ASSERT_TRUE(device) << error.toStdString();
        EXPECT_EQ(device->deviceId(), id);
        // A new pairing needs a write, so it is refused and the device keeps its one pairing.
        EXPECT_FALSE(device->addPairing({"second", QByteArray(32, 's'), false})) << "cannot be stored";
        EXPECT_EQ(device->pairings().size(), 1);
    }
    // A change that cannot be stored stops the start.
    EXPECT_FALSE(make({sensor("AAAA0001"), sensor("AAAA0002")}, &error));
    EXPECT_EQ(error, "Cannot write " + path + ": No space left on device");
    // A failed write is not taken for damage: the file is unchanged, none is kept aside, and no
    // reading error is logged.
    EXPECT_EQ(contents(path), paired);
    EXPECT_FALSE(QFile::exists(path + ".bad"));
    EXPECT_FALSE(diagnostics.lines().join('\n').contains("Error reading configuration data"));

    // With room again, the same two-sensor start stores its change, and the number goes from 1 to
    // 2.
    fs.release();
    auto device = make({sensor("AAAA0001"), sensor("AAAA0002")}, &error);
    ASSERT_TRUE(device) << error.toStdString();
    EXPECT_EQ(device->deviceId(), id);
    EXPECT_EQ(device->pairings().size(), 1);
    EXPECT_EQ(device->configurationNumber(), 2u);
}

} // namespace
