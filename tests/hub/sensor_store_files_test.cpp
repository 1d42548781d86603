// The hub with the real settings file and history database behind it.
#include "hub/SensorStore.h"

#include "model/JsonSensorSettingsFile.h"
#include "model/SensorDatabase.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/ManualScheduler.h"
#include "fakes/MemoryPreferences.h"
#include "fakes/NullSensorFiles.h"
#include "fakes/Waiting.h"
#include "fakes/WithoutFileOverride.h"

#include <QFile>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

const QUuid kPorch = QUuid::fromString(QStringLiteral("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"));
const QUuid kGarage = QUuid::fromString(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));

// A hub over a data folder of its own: devices.json and the history.
struct HubFiles : ::testing::Test
{
    QTemporaryDir dir;
    ManualScheduler scheduler;
    MemoryPreferences preferences;
    JsonSensorSettingsFile sensorSettingsFile{dir.filePath(QStringLiteral("Mirovane/devices.json")),
                                              dir.filePath(QStringLiteral("bundle/devices.json"))};
    // Apart from the settings file, so a fault of one folder hits only one.
    SensorDatabase history{dir.filePath(QStringLiteral("History/sensor_history.sqlite")),
                           [this] { return scheduler.now(); }};

    std::unique_ptr<SensorStore> start()
    {
        return std::make_unique<SensorStore>(history, sensorSettingsFile, sensorSettingsFile.load(),
                                             preferences, scheduler);
    }
    qsizetype rows(const QString &name) const
    {
        return history.fetch(name, SensorDatabase::TimeRange::day, SensorDatabase::temperatureColumn).size();
    }
    // `count` minutes of rows of `sensors`, one a minute.
    void logMinutes(const QList<SensorReading> &sensors, int count)
    {
        for (int i = 0; i < count; ++i) {
            history.log(sensors);
            scheduler.moveWallClock(60s);
        }
    }
    QByteArray settingsFile() const
    {
        QFile file(sensorSettingsFile.path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

// A rename reaches both files, and a restarted hub gets the alias back from
// the settings file.
TEST_F(HubFiles, TheHubsRenameReachesTheFileAndTheHistory)
{
    {
        auto store = start();
        store->update(kPorch, QStringLiteral("GVH5075_1"), QString(), false, 70, 40, 90, -60);
        logMinutes(store->sensors(), 1);
        ASSERT_TRUE(store->rename(kPorch, QStringLiteral("Porch")));
        logMinutes(store->sensors(), 1);
    }
    EXPECT_EQ(rows(QStringLiteral("Porch")), 2);
    EXPECT_EQ(rows(QStringLiteral("GVH5075_1")), 0);

    auto restarted = start();
    EXPECT_EQ(restarted->sensorSettings().value(QStringLiteral("GVH5075_1")),
              (DeviceConfig{kPorch, QStringLiteral("Porch"), false}));
}

// "Garage" is a sensor out of range: only devices.json and its history know
// it. Taking its name would merge the two histories for good.
TEST_F(HubFiles, TheNameOfASensorOutOfRangeIsRefused)
{
    {
        auto store = start();
        store->update(kGarage, QStringLiteral("GVH5075_GG"), QStringLiteral("Garage"), false, 50, 40, 90,
                      -80);
        ASSERT_TRUE(store->rename(kGarage, QStringLiteral("Garage")));
        logMinutes(store->sensors(), 3);
    }
    auto store = start();
    store->update(kPorch, QStringLiteral("GVH5075_00AA"), QString(), false, 70, 40, 90, -60);
    logMinutes(store->sensors(), 2);
    const QByteArray before = settingsFile();

    EXPECT_TRUE(store->namesTakenFor(store->sensors()[0]).contains(QStringLiteral("Garage")));
    const QString refusal = store->rename(store->sensors()[0], QStringLiteral("Garage"));
    EXPECT_EQ(refusal,
              QStringLiteral("Another sensor is already named \u201cGarage\u201d. Saving would merge "
                             "their histories."));
    EXPECT_EQ(rows(QStringLiteral("Garage")), 3);
    EXPECT_EQ(rows(QStringLiteral("GVH5075_00AA")), 2);
    EXPECT_EQ(settingsFile(), before);
    EXPECT_EQ(store->sensors()[0].alias, QString());
}

// The sensor fell silent and was dropped from the list while its rename
// dialog was open: the name is saved for it all the same.
TEST_F(HubFiles, ASensorThatHasLeftTheListIsStillRenamed)
{
    auto store = start();
    store->update(kPorch, QStringLiteral("GVH5075_1"), QString(), false, 70, 40, 90, -60);
    logMinutes(store->sensors(), 2);
    const SensorReading shown = store->sensors()[0];
    scheduler.advance(16min); // logged each minute until it was dropped
    ASSERT_TRUE(store->sensors().isEmpty());
    const qsizetype logged = rows(QStringLiteral("GVH5075_1"));

    EXPECT_EQ(store->rename(shown, QStringLiteral("Porch")), QString());
    EXPECT_EQ(sensorSettingsFile.load().value(QStringLiteral("GVH5075_1")),
              (DeviceConfig{kPorch, QStringLiteral("Porch"), false}));
    EXPECT_GE(rows(QStringLiteral("Porch")), logged); // and the minutes still queued then
    EXPECT_EQ(rows(QStringLiteral("GVH5075_1")), 0);
    // Heard again, it comes back under the new name.
    store->update(kPorch, QStringLiteral("GVH5075_1"),
                  sensorSettingsFile.load().value(QStringLiteral("GVH5075_1")).alias, false, 70, 40, 90, -60);
    EXPECT_EQ(store->sensors()[0].displayName(), QStringLiteral("Porch"));
}

// devices.json cannot be written (its folder is read-only to the user): the
// rows stay under the old name and the dialog is told why.
TEST_F(HubFiles, ARenameThatCannotBeSavedChangesNeitherNameNorHistory)
{
    auto store = start();
    store->update(kPorch, QStringLiteral("GVH5075_1"), QString(), false, 70, 40, 90, -60);
    ASSERT_TRUE(store->rename(kPorch, QString())); // devices.json now exists
    logMinutes(store->sensors(), 2);
    const QByteArray before = settingsFile();
    const QString folder = dir.filePath(QStringLiteral("Mirovane"));
    ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    QString refusal;
    {
        WithoutFileOverride asAUser;
        refusal = store->rename(store->sensors()[0], QStringLiteral("Porch"));
    }
    ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    EXPECT_EQ(refusal,
              QStringLiteral(
                  "The new name could not be saved to the settings file, so the sensor keeps its name."));
    EXPECT_EQ(store->sensors()[0].alias, QString());
    EXPECT_EQ(rows(QStringLiteral("GVH5075_1")), 2);
    EXPECT_EQ(rows(QStringLiteral("Porch")), 0);
    EXPECT_EQ(settingsFile(), before);
    EXPECT_TRUE(history.pendingRenames().isEmpty());
}

// A read of the history that stays in progress until released: the
// database reads its clock while it holds the history, and the clock of the
// reading thread waits there. Every other thread's clock moves on a second a
// call, so each minute log gets a second of its own.
class HeldRead
{
public:
    explicit HeldRead(const QString &path)
        : database(path, [this] { return clock(); })
    {
    }
    ~HeldRead()
    {
        release();
        if (m_reader.joinable())
            m_reader.join();
    }

    // Starts the read on a thread of its own (after the previous one ended);
    // true once it holds the history.
    bool start()
    {
        if (m_reader.joinable())
            m_reader.join();
        {
            std::lock_guard lock(m_mutex);
            m_holding = m_released = false;
        }
        m_reader = std::thread([this] {
            {
                std::lock_guard lock(m_mutex);
                m_readerId = std::this_thread::get_id();
            }
            database.fetch(QStringLiteral("Den"), SensorDatabase::TimeRange::hour,
                           SensorDatabase::temperatureColumn);
            std::lock_guard lock(m_mutex);
            m_readerId = {}; // a later thread may be given the same id
        });
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [this] { return m_holding; });
    }
    // Ends the read; false when it had already been ended.
    bool release()
    {
        std::lock_guard lock(m_mutex);
        const bool wasHeld = !m_released;
        m_released = true;
        m_changed.notify_all();
        return wasHeld;
    }
    // Ends the read after `seconds` unless release() came first, so a thread
    // that waits for the read cannot wait for ever.
    std::thread releaseAfter(std::chrono::seconds seconds)
    {
        return std::thread([this, seconds] {
            std::unique_lock lock(m_mutex);
            if (!m_changed.wait_for(lock, seconds, [this] { return m_released; })) {
                m_releasedLate = true;
                m_released = true;
                m_changed.notify_all();
            }
        });
    }
    bool releasedLate() const
    {
        std::lock_guard lock(m_mutex);
        return m_releasedLate;
    }

    SensorDatabase database;

private:
    QDateTime clock()
    {
        std::unique_lock lock(m_mutex);
        if (std::this_thread::get_id() == m_readerId) {
            m_holding = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_released; });
        }
        return QDateTime::fromSecsSinceEpoch(m_seconds++, Qt::UTC);
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread::id m_readerId;
    bool m_holding = false;
    bool m_released = false;
    bool m_releasedLate = false;
    qint64 m_seconds = QDateTime::currentSecsSinceEpoch() - 600;
    std::thread m_reader;
};

qsizetype rowsOf(const SensorDatabase &database, const QString &name)
{
    return database.fetch(name, SensorDatabase::TimeRange::hour, SensorDatabase::temperatureColumn).size();
}

// The minute log never holds the window's thread: while a read holds the
// history, the hub's timers keep running and the minutes wait on the log's
// own thread, to be written in order once the read ends. A rename made
// meanwhile takes the waiting minutes with it.
TEST(SensorStoreFiles, MinutesWaitForAReadOffTheWindowsThread)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    HeldRead held(dir.filePath(QStringLiteral("history.sqlite")));
    ManualScheduler scheduler;
    MemoryPreferences preferences;
    NoSettingsFile settingsFile;
    const QUuid id = QUuid::fromString(QStringLiteral("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"));
    {
        SensorStore store(held.database, settingsFile, {}, preferences, scheduler);
        store.update(id, QStringLiteral("Den"), QString(), false, 70, 40, 90, -60);
        ASSERT_TRUE(held.start());
        std::thread watchdog = held.releaseAfter(30s);

        scheduler.advance(60s);
        scheduler.advance(60s);
        const bool heldTheWindow = !held.release();
        watchdog.join();
        EXPECT_FALSE(heldTheWindow) << "the window's thread waited for the read";
        EXPECT_FALSE(held.releasedLate());

        EXPECT_TRUE(pollFor([&] { return rowsOf(held.database, QStringLiteral("Den")) == 2; }));
        EXPECT_EQ(rowsOf(held.database, QStringLiteral("Den")), 2);
    }

    // Again, with a rename while the minutes wait: no row stays behind under
    // the old name, whichever minute the rename meets on the log's thread.
    SensorStore store(held.database, settingsFile, {}, preferences, scheduler);
    store.update(id, QStringLiteral("Den"), QString(), false, 71, 41, 90, -60);
    ASSERT_TRUE(held.start());
    std::thread watchdog = held.releaseAfter(30s);
    scheduler.advance(60s);
    scheduler.advance(60s);
    // The rename waits for a minute already being written, so the read ends
    // on another thread once the rename has begun.
    std::atomic<bool> renaming = false;
    std::thread ender([&] {
        EXPECT_TRUE(pollFor([&] { return renaming.load(); }));
        held.release();
    });
    renaming = true;
    EXPECT_TRUE(store.rename(id, QStringLiteral("Study")));
    ender.join();
    watchdog.join();
    EXPECT_FALSE(held.releasedLate());
    EXPECT_TRUE(pollFor([&] { return rowsOf(held.database, QStringLiteral("Study")) == 4; }));
    EXPECT_EQ(rowsOf(held.database, QStringLiteral("Den")), 0);
}

// A minute that cannot be stored still says so, from the log's own thread,
// and the minutes after it are stored again.
TEST(SensorStoreFiles, AFailingMinuteLogSaysSoAndTheNextOneIsStored)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("history.sqlite"));
    CapturedDiagnostics diagnostics;
    SensorDatabase history(path);
    ManualScheduler scheduler;
    MemoryPreferences preferences;
    NoSettingsFile settingsFile;
    SensorStore store(history, settingsFile, {}, preferences, scheduler);
    store.update(QUuid::fromString(QStringLiteral("1B4E28BA-2FA1-11D2-883F-0016D3CCA427")),
                 QStringLiteral("Den"), QString(), false, 70, 40, 90, -60);

    // Another program holds the file's write lock past the minute.
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    scheduler.advance(60s);
    const auto notStored = [&] {
        for (const QString &line : diagnostics.lines()) {
            if (line.startsWith(QLatin1String("[DB] Readings are not being stored: ")))
                return true;
        }
        return false;
    };
    EXPECT_TRUE(pollFor(notStored, 60000)) << diagnostics.lines().join(QLatin1Char('\n')).toStdString();
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    scheduler.advance(60s);
    EXPECT_TRUE(pollFor(
        [&] { return diagnostics.contains(QStringLiteral("[DB] Readings are stored again")); }, 60000))
        << diagnostics.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(rowsOf(history, QStringLiteral("Den")), 1);
}

} // namespace

// A history that is still migrating its file holds every operation: the
// hub's start must not wait for it on the window's thread.
TEST(SensorStoreFiles, AStartDoesNotWaitForAHistoryThatIsStillBusy)
{
    struct BusyHistory final : SensorHistory
    {
        void log(const QList<SensorReading> &) override {}
        void rename(const QString &, const QString &) override {}
        QList<std::pair<QString, QString>> pendingRenames() const override
        {
            std::unique_lock lock(mutex);
            asked = true;
            // Let go after a minute at the latest, so a start that waits fails.
            done.wait_for(lock, std::chrono::seconds(60), [this] { return released; });
            released = true;
            return {};
        }
        mutable std::mutex mutex;
        mutable std::condition_variable done;
        mutable bool asked = false;
        mutable bool released = false;
    } history;
    ManualScheduler scheduler;
    MemoryPreferences preferences;
    NoSettingsFile settingsFile;
    bool startedWhileBusy = false;
    {
        SensorStore store(history, settingsFile, {}, preferences, scheduler);
        {
            std::lock_guard lock(history.mutex);
            startedWhileBusy = !history.released;
            history.released = true;
        }
        history.done.notify_all();
    }
    EXPECT_TRUE(startedWhileBusy);
    EXPECT_TRUE(history.asked); // the store's end waits for its writer's first work
}
