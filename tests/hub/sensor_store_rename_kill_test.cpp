// A hub killed outright (SIGKILL) at any moment of a rename: the next start
// finds the sensor's name in devices.json and every one of its history rows
// under that same name.
#include "hub/SensorStore.h"

#include "model/JsonSensorSettingsFile.h"
#include "model/SensorDatabase.h"

#include "fakes/ManualScheduler.h"
#include "fakes/MemoryPreferences.h"
#include "fakes/Waiting.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Fixed identity shared by the parent and every child run, so each child's store meets the entry
// the parent created and saved.
const QUuid kSensor = QUuid::fromString(QStringLiteral("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"));
const QString kAdvertised = QStringLiteral("GVH5075_00AA");
// Enough rows that each rename has real work to do in the database; the parent imports them one
// minute apart, so 20000 rows span 20000 minutes.
constexpr int kRows = 20000;
// Environment variable that carries the data folder to the child; when it is set, this process is
// the child and the parent test skips itself.
const char *const kChildDir = "KESTRUNE_RENAME_KILL_DIR";

// Real on-disk settings and history files in one folder, with fakes for time and preferences;
// building a fresh one stands for a fresh hub start that reads only what reached disk.
struct Files
{
    explicit Files(const QString &folder)
        : sensorSettingsFile(folder + QStringLiteral("/devices.json"),
                             folder + QStringLiteral("/no-defaults.json"))
        , history(folder + QStringLiteral("/sensor_history.sqlite"))
    {
    }
    JsonSensorSettingsFile sensorSettingsFile;
    SensorDatabase history;
    ManualScheduler scheduler;
    MemoryPreferences preferences;
};

// Row counts by name, as the sqlite3 tool reads them.
QMap<QString, int> rowsByName(const QString &folder)
{
    // Counts are read by the separate sqlite3 tool, independent of the code under test. Each
    // output line is "name|count", split on the first '|'. If the tool fails, the map stays empty
    // and the caller's comparison fails.
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"),
                 {folder + QStringLiteral("/sensor_history.sqlite"),
                  QStringLiteral("SELECT name, count(*) FROM readings GROUP BY name;")});
    EXPECT_TRUE(sqlite.waitForFinished(30000));
    QMap<QString, int> counts;
    for (const QString &line :
         QString::fromUtf8(sqlite.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts))
        counts.insert(line.section(u'|', 0, 0), line.section(u'|', 1).toInt());
    return counts;
}

// The child: renames the sensor back and forth until it is killed.
TEST(RenameKill, Child)
{
    const QString folder = qEnvironmentVariable(kChildDir);
    if (folder.isEmpty())
        GTEST_SKIP() << "run by RenameKill.NamesAndHistoryAgreeAfterEveryKill";
    // The child reads the alias the last kill left in devices.json and passes it to update, so its
    // renames start from the stored name.
    Files files(folder);
    SensorStore store(files.history, files.sensorSettingsFile, files.sensorSettingsFile.load(),
                      files.preferences, files.scheduler);
    const QString saved = files.sensorSettingsFile.load().value(kAdvertised).alias;
    store.update(kSensor, kAdvertised, saved, false, 70, 40, 90, -60);
    // Flushed at once so the parent sees "ready" through the pipe before it starts timing the
    // kill.
    printf("ready\n");
    fflush(stdout);
    // The loop never ends on its own: even i gives "Shed" and odd i gives "Porch", so every call
    // changes the name. The result is ignored; only the kill stops the child.
    for (int i = 0;; ++i)
        (void)store.rename(kSensor, i % 2 ? QStringLiteral("Porch") : QStringLiteral("Shed"));
}

TEST(RenameKill, NamesAndHistoryAgreeAfterEveryKill)
{
    if (!qEnvironmentVariableIsEmpty(kChildDir))
        GTEST_SKIP();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.path();
    {
        Files files(folder);
        SensorStore store(files.history, files.sensorSettingsFile, files.sensorSettingsFile.load(),
                          files.preferences, files.scheduler);
        store.update(kSensor, kAdvertised, QString(), false, 70, 40, 90, -60);
        ASSERT_TRUE(store.rename(kSensor, QStringLiteral("Shed")));
        QList<GoveeHistoryRecord> records;
        // The rows run from 20000 minutes before now, one per minute, the last one a minute before
        // now.
        const QDateTime start = files.scheduler.now().addSecs(-60LL * kRows);
        for (int i = 0; i < kRows; ++i)
            records.append(GoveeHistoryRecord{start.addSecs(60LL * i), 70, 40});
        ASSERT_TRUE(files.history.importHistory(QStringLiteral("Shed"), records));
    }
    // Baseline: every row sits under "Shed" before any kill.
    ASSERT_EQ(rowsByName(folder), (QMap<QString, int>{{QStringLiteral("Shed"), kRows}}));

    for (int kill = 0; kill < 24; ++kill) {
        SCOPED_TRACE(kill);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildDir), folder);
        child.setProcessEnvironment(env);
        // Reruns this same test binary, filtered to the child test, with the folder in its
        // environment.
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=RenameKill.Child")});
        ASSERT_TRUE(child.waitForStarted());
        // Waits until the child prints "ready" or stops running; the state check after it catches
        // a child that exited early.
        ASSERT_TRUE(waitFor(
            [&] {
                return child.readAllStandardOutput().contains("ready") || child.state() != QProcess::Running;
            },
            60000));
        ASSERT_EQ(child.state(), QProcess::Running);
        // Somewhere in a rename: each takes a few tens of milliseconds.
        QThread::msleep(QRandomGenerator::global()->bounded(20, 400));
        child.kill();
        ASSERT_TRUE(child.waitForFinished(30000));

        // The next start settles what the kill cut short.
        Files files(folder);
        SensorStore store(files.history, files.sensorSettingsFile, files.sensorSettingsFile.load(),
                          files.preferences, files.scheduler);
        // devices.json is the reference: every history row must carry this name.
        const QString name = files.sensorSettingsFile.load().value(kAdvertised).alias;
        // Settled on the minute log's thread, before its first minute.
        EXPECT_TRUE(pollFor([&] { return files.history.pendingRenames().isEmpty(); }, 60000));
        // A single entry holding all kRows rows proves no row stayed behind under the other name.
        EXPECT_EQ(rowsByName(folder), (QMap<QString, int>{{name, kRows}}))
            << "devices.json names " << name.toStdString();
    }
}

} // namespace
