// The settings file on a configuration folder that has run out of room.
#include "platform/SettingsPreferences.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/ScratchFileSystem.h"

#include <QFile>

#include <gtest/gtest.h>

TEST(PreferencesFaults, AWriteThatCannotReachTheDiskIsReportedAndNotHeld)
{
    ScratchFileSystem fs;
    ASSERT_TRUE(fs.ok()) << fs.error().toStdString();
    const QString file = fs.filePath(QStringLiteral("Mirovane/Kestrune.ini"));
    SettingsPreferences prefs(file);
    ASSERT_TRUE(prefs.setValue(QStringLiteral("dashboardTitle"), QStringLiteral("Home")));
    ASSERT_TRUE(prefs.setValue(QStringLiteral("webServerEnabled"), true));
    QFile onDisk(file);
    ASSERT_TRUE(onDisk.open(QIODevice::ReadOnly));
    const QByteArray before = onDisk.readAll();
    onDisk.close();

    // Filling the scratch file system leaves no room on it, so the next save fails with the OS
    // error shown in the expected lines.
    fs.fill();
    CapturedDiagnostics diagnostics;
    // Both the set and the remove return false, and each one logs a line that names the file and
    // the OS error text.
    EXPECT_FALSE(prefs.setValue(QStringLiteral("dashboardTitle"), QStringLiteral("Attic")));
    EXPECT_FALSE(prefs.remove(QStringLiteral("webServerEnabled")));
    EXPECT_EQ(
        diagnostics.lines(),
        QStringList(2,
                    QStringLiteral("[Settings] Could not save %1: No space left on device; the setting keeps "
                                   "its earlier value")
                        .arg(file)));
    // Memory says what the file says, and the file is whole.
    EXPECT_EQ(prefs.stringValue(QStringLiteral("dashboardTitle")), QStringLiteral("Home"));
    // The in-memory values fall back to what the file holds: the title is still Home and the
    // removed key is still present.
    EXPECT_TRUE(prefs.contains(QStringLiteral("webServerEnabled")));
    ASSERT_TRUE(onDisk.open(QIODevice::ReadOnly));
    // The bytes on disk are unchanged, so a failed save does not leave a truncated or partial file
    // behind.
    EXPECT_EQ(onDisk.readAll(), before);
    onDisk.close();

    fs.release();
    // Once room is freed, the same object saves again, and a fresh instance reading the file sees
    // the new value.
    EXPECT_TRUE(prefs.setValue(QStringLiteral("dashboardTitle"), QStringLiteral("Attic")));
    EXPECT_EQ(SettingsPreferences(file).stringValue(QStringLiteral("dashboardTitle")),
              QStringLiteral("Attic"));
}
