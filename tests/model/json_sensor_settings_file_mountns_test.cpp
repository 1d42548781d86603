// The per-sensor settings file on a real file system that runs out of room.
#include "model/JsonSensorSettingsFile.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/ScratchFileSystem.h"
#include "platform/Uuids.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

// A missing file reads as "<missing>", so it never matches expected contents, even empty ones.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

TEST(JsonSensorSettingsFileFaults, AnUnusableFileStaysInPlaceWhenItsReplacementCannotBeWritten)
{
    ScratchFileSystem fs;
    ASSERT_TRUE(fs.ok()) << fs.error().toStdString();
    const QString path = fs.filePath("Mirovane/devices.json");
    ASSERT_TRUE(QDir().mkpath(fs.filePath("Mirovane")));
    // homekit as a string makes the entry unusable, so the save first sets this file aside as
    // .bad.
    const QByteArray broken = R"([{"name": "Kitchen", "alias": "Cook", "homekit": "yes"}])";
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(broken);
    }
    // Many sensors: the new file needs more than the one page left, which
    // the copy of the small unusable file takes.
    QList<SensorReading> sensors;
    for (int i = 0; i < 60; ++i) {
        SensorReading r;
        r.name = QStringLiteral("GVH5075_%1").arg(i, 4, 10, QLatin1Char('0'));
        r.id = Uuids::nameBased(r.name);
        r.alias = QStringLiteral("Room %1").arg(i);
        r.source = SensorSource::govee;
        sensors << r;
    }
    JsonSensorSettingsFile sensorSettingsFile(path, QString());
    // Space runs short only after the settings object is built and the old file is written, so
    // only the save meets it.
    fs.fill(1);
    CapturedDiagnostics diagnostics;
    EXPECT_FALSE(sensorSettingsFile.save(sensors));

    // The failed save leaves the broken file untouched and its .bad copy in place, with exactly
    // two lines: the copy, then the failure with the system's reason.
    EXPECT_EQ(contents(path), broken) << "the old file stays until a new one is written";
    EXPECT_EQ(contents(path + ".bad"), broken);
    const QStringList lines = diagnostics.lines();
    ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], "[Devices] Kept unreadable settings file as " + path + ".bad");
    EXPECT_EQ(lines[1],
              "[Devices] Could not save " + path + ": No space left on device; the previous file is kept");

    // Once space is freed, the same object saves again and all 60 sensors load back.
    fs.release();
    EXPECT_TRUE(sensorSettingsFile.save(sensors));
    EXPECT_EQ(sensorSettingsFile.load().size(), 60);
}
