// The history on real file systems that refuse writes: a tmpfs filled to its
// last page and a read-only bind mount.
#include "model/SensorDatabase.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/ScratchFileSystem.h"
#include "platform/Uuids.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

// One reading for `name` with fixed values, so the tests here compare only how many rows were
// stored, never their contents.
QList<SensorReading> readings(const QString &name)
{
    SensorReading r;
    r.id = Uuids::nameBased(name);
    r.name = name;
    r.tempF = 70;
    r.humidity = 40;
    return {r};
}

// Counts the points the hour range gives for `name`; every log in this file uses the real clock,
// so the rows it writes fall inside that hour.
qsizetype rowCount(const SensorDatabase &db, const QString &name)
{
    return db.fetch(name, SensorDatabase::TimeRange::hour, SensorDatabase::temperatureColumn).size();
}

} // namespace

class SensorDatabaseFaults : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Fails the test with the file system's own error when the scratch mount could not be
        // made, rather than running against a missing folder.
        ASSERT_TRUE(fs.ok()) << fs.error().toStdString();
        folder = fs.filePath("Mirovane");
        path = folder + "/sensor_history.sqlite";
    }

    ScratchFileSystem fs{128};
    QString folder;
    QString path;
};

// A disk full across three minutes gives one line, and the first stored minute after it gives one
// more; without that, each minute would repeat the failure.
TEST_F(SensorDatabaseFaults, AFullDiskIsReportedOnceAndItsEndOnce)
{
    // Logging once before filling the disk creates the file and its schema, so the later failures
    // come from the writes themselves.
    SensorDatabase db(path);
    db.log(readings("Attic"));
    CapturedDiagnostics diagnostics;
    fs.fill();
    for (int minute = 0; minute < 3; ++minute)
        db.log(readings("Attic"));
    EXPECT_EQ(diagnostics.lines(),
              QStringList{"[DB] Readings are not being stored: database or disk is full"});
    diagnostics.clear();
    // A minute may still fit in the last page the log's file already has.
    const qsizetype whileFull = rowCount(db, "Attic");
    // At most the first row plus the few minutes the file's last page could still hold; the exact
    // number depends on that page.
    EXPECT_LT(whileFull, 4);

    fs.release();
    db.log(readings("Attic"));
    db.log(readings("Attic"));
    EXPECT_EQ(diagnostics.lines(), QStringList{"[DB] Readings are stored again"});
    // Both minutes logged after the release are stored on top of what survived the full disk.
    EXPECT_EQ(rowCount(db, "Attic"), whileFull + 2);
}

TEST_F(SensorDatabaseFaults, AStartOnAFullDiskOpensAtTheFirstMinuteWithRoom)
{
    // The folder is made before the disk is filled, so opening fails at the schema step, not while
    // creating the folder.
    ASSERT_TRUE(QDir().mkpath(folder));
    fs.fill();
    CapturedDiagnostics diagnostics;
    SensorDatabase db(path);
    db.log(readings("Attic"));
    db.log(readings("Attic"));
    const QStringList lines = diagnostics.lines();
    ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0],
              "[DB] Could not set up " + path
                  + " (database or disk is full); history is not kept until it "
                    "can be written")
        << "the schema step failed, and what that means";
    EXPECT_EQ(lines[1], "[DB] Readings are not being stored: database or disk is full") << "the real cause";
    EXPECT_FALSE(lines.join('\n').contains("Opened at")) << "not open before the schema is in place";
    diagnostics.clear();

    fs.release();
    db.log(readings("Attic"));
    // The open line waits until the schema is in place, which happens only with the first log
    // after the release.
    EXPECT_EQ(diagnostics.lines(), QStringList({"[DB] Opened at " + path, "[DB] Readings are stored again"}));
    // The two readings logged while full are not kept, so only the one logged after the release is
    // counted.
    EXPECT_EQ(rowCount(db, "Attic"), 1);
}

// A data folder on a drive that is not there at the start (here: its parent
// is read-only until a file system is mounted over it).
TEST_F(SensorDatabaseFaults, AFolderThatComesLaterIsOpenedAtTheNextMinute)
{
    const QString home = fs.filePath("home");
    ASSERT_TRUE(QDir().mkpath(home));
    // The read-only bind leaves `home` unable to take the data folder, so the constructor cannot
    // create the file.
    ASSERT_TRUE(fs.bindReadOnly(home));
    const QString later = home + "/Mirovane/sensor_history.sqlite";
    CapturedDiagnostics diagnostics;
    SensorDatabase db(later);
    EXPECT_EQ(diagnostics.lines(),
              QStringList{"[DB] Failed to open database: unable to open database file (" + later
                          + "); history is not kept until it can be opened"});
    diagnostics.clear();
    db.log(readings("Attic"));
    db.log(readings("Attic"));
    EXPECT_EQ(diagnostics.lines(), QStringList()) << "one line at the start, not one a minute";
    EXPECT_EQ(rowCount(db, "Attic"), 0);

    // Mounting a writable file system over `home` lets the next log create the folder and open the
    // file, with no new constructor.
    ScratchFileSystem drive(64, home);
    ASSERT_TRUE(drive.ok()) << drive.error().toStdString();
    db.log(readings("Attic"));
    EXPECT_EQ(diagnostics.lines(), QStringList{"[DB] Opened at " + later});
    EXPECT_EQ(rowCount(db, "Attic"), 1);
    EXPECT_TRUE(QFile::exists(later));
}

// An existing history in a folder made read-only still opens and reads; only writing fails, and
// that failure is reported once.
TEST_F(SensorDatabaseFaults, AReadOnlyFolderKeepsTheHistoryReadable)
{
    {
        // The scope closes this database before the bind, so the file holds one row when it is
        // opened again.
        SensorDatabase db(path);
        db.log(readings("Attic"));
    }
    ASSERT_TRUE(fs.bindReadOnly(folder));
    CapturedDiagnostics diagnostics;
    SensorDatabase db(path);
    db.log(readings("Attic"));
    db.log(readings("Attic"));
    EXPECT_EQ(diagnostics.lines(),
              QStringList({"[DB] Opened at " + path,
                           "[DB] Readings are not being stored: attempt to write a readonly database"}));
    EXPECT_EQ(rowCount(db, "Attic"), 1);
}

// A damaged file that cannot be renamed to `.bad` in a read-only folder is left byte for byte, and
// the database reads as empty.
TEST_F(SensorDatabaseFaults, ADamagedFileThatCannotBeMovedStaysAsItIs)
{
    ASSERT_TRUE(QDir().mkpath(folder));
    const QByteArray damaged(8192, 'x');
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(damaged);
    }
    ASSERT_TRUE(fs.bindReadOnly(folder));
    CapturedDiagnostics diagnostics;
    SensorDatabase db(path);
    db.log(readings("Attic"));
    EXPECT_EQ(diagnostics.lines(),
              QStringList({"[DB] Error: file is not a database",
                           "[DB] " + path
                               + " is damaged (file is not a database) and could not be moved aside; "
                                 "history is not kept"}));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), damaged);
    EXPECT_TRUE(db.allSensorNames().isEmpty());
}
