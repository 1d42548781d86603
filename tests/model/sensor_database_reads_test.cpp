// The reads of the history on connections of their own: writes and other
// reads go on while one is held, an equal version means an equal answer, and
// a file set aside leaves no reader on it. A program of its own: in the
// other one, which starts the sqlite3 shell first, ThreadSanitizer took the
// held read's wait on its lock for a race.

#include "model/SensorDatabase.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/Waiting.h"
#include "model/HistoryFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using Range = SensorDatabase::TimeRange;
using Points = QList<SensorDatabase::DataPoint>;

namespace {

// Stops a read of the history in the middle of its work, where a test wants
// it held. Every read-only connection opened while a gate is installed gets a
// progress handler; once armed, the first statement over the rows (not the
// pragma that opens a read's snapshot, nor its BEGIN) stops there until
// released. The
// writer's connection is never stopped.
class ReadGate
{
public:
    ReadGate() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&ReadGate::install)); }
    ~ReadGate()
    {
        release();
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&ReadGate::install));
    }
    ReadGate(const ReadGate &) = delete;
    ReadGate &operator=(const ReadGate &) = delete;

    void arm()
    {
        std::lock_guard lock(state().mutex);
        state().armed = true;
        state().paused = false;
        state().released = false;
    }
    bool waitPaused() const
    {
        return pollFor([] {
            std::lock_guard lock(state().mutex);
            return state().paused;
        });
    }
    void release()
    {
        std::lock_guard lock(state().mutex);
        state().armed = false;
        state().released = true;
        state().changed.notify_all();
    }

private:
    // Shared with the handlers of connections that outlive a gate.
    struct State
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::atomic<bool> armed = false;
        bool paused = false;
        bool released = false;
    };
    static State &state()
    {
        static State shared;
        return shared;
    }

    static int install(sqlite3 *db, const char **, const sqlite3_api_routines *)
    {
        if (sqlite3_db_readonly(db, "main") == 1)
            sqlite3_progress_handler(db, 1, &ReadGate::progress, db);
        return SQLITE_OK;
    }
    static int progress(void *connection)
    {
        if (!state().armed)
            return 0;
        auto *db = static_cast<sqlite3 *>(connection);
        bool rows = false;
        for (sqlite3_stmt *stmt = sqlite3_next_stmt(db, nullptr); stmt; stmt = sqlite3_next_stmt(db, stmt))
            rows = rows || (sqlite3_stmt_busy(stmt) && QByteArray(sqlite3_sql(stmt)).startsWith("SELECT"));
        std::unique_lock lock(state().mutex);
        if (!rows || !state().armed)
            return 0;
        state().armed = false;
        state().paused = true;
        state().changed.wait(lock, [] { return state().released; });
        return 0;
    }
};

// Runs `work` on a thread of its own; true once it has ended, false when it
// is still held after a generous wait (then `unblock` lets it end).
bool endsWhileHeld(const std::function<void()> &work, const std::function<void()> &unblock)
{
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    const bool ended = pollFor([&] { return done.load(); });
    if (!ended)
        unblock();
    worker.join();
    return ended;
}

// A series pair as text, in name order: equal text, equal answers.
QString seriesText(const SensorDatabase::SeriesPair &pair)
{
    QString text;
    for (const auto *series : {&pair.temperature, &pair.humidity}) {
        QStringList names = series->keys();
        names.sort();
        for (const QString &name : names) {
            text += name + ':';
            for (const SensorDatabase::DataPoint &point : series->value(name))
                text += QStringLiteral("%1=%2,")
                            .arg(point.timestamp.toSecsSinceEpoch())
                            .arg(point.value, 0, 'g', 17);
            text += ';';
        }
        text += '|';
    }
    return text;
}

// The open files of this process whose path is `path`.
int openFilesAt(const QString &path)
{
    int count = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System))
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == path)
            ++count;
    return count;
}

} // namespace

// The minute log, an import and a rename each end while a read of every
// sensor is held in the middle of its work on another thread; a read started
// meanwhile ends too and sees them, while the held read gives the rows of
// its snapshot.
TEST(SensorDatabaseReads, WritesAndOtherReadsEndWhileAReadIsHeld)
{
    ReadGate gate;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sensor_history.sqlite"));
    SensorDatabase db(path, [] { return at(kNow); });
    db.log({reading(QStringLiteral("Attic"), QString(), 70, 40),
            reading(QStringLiteral("Den"), QString(), 68, 45)});
    const SensorDatabase::SeriesPair before = db.fetchBoth(Range::hour);

    gate.arm();
    SensorDatabase::SeriesPair held;
    SensorDatabase::Version heldAt;
    std::thread reader([&] { held = db.fetchBoth(Range::hour, std::nullopt, &heldAt); });
    ASSERT_TRUE(gate.waitPaused());

    struct Case
    {
        const char *what;
        std::function<void()> work;
    };
    const Case cases[] = {
        {"log", [&] { db.log({reading(QStringLiteral("Attic"), QString(), 71, 41)}); }},
        {"import", [&] { EXPECT_TRUE(db.importHistory(QStringLiteral("Cellar"), {record(kNow - 60, 60)})); }},
        {"rename", [&] { EXPECT_TRUE(db.rename(QStringLiteral("Den"), QStringLiteral("Study"), nullptr)); }},
        {"another read",
         [&] {
             EXPECT_EQ(
                 db.allSensorNames(),
                 QStringList({QStringLiteral("Attic"), QStringLiteral("Cellar"), QStringLiteral("Study")}));
             EXPECT_EQ(db.fetch(QStringLiteral("Attic"), Range::hour, kTemp).size(), 2);
         }},
    };
    for (const Case &c : cases)
        EXPECT_TRUE(endsWhileHeld(c.work, [&] { gate.release(); })) << c.what << " waited for the held read";

    gate.release();
    reader.join();
    EXPECT_EQ(seriesText(held), seriesText(before)) << "the held read gives its snapshot's rows";
    EXPECT_NE(db.version().generation, heldAt.generation);
}

// Reads on several threads while the minute log writes: two reads that report
// an equal version give equal answers, as the web's answers kept by version
// rely on.
TEST(SensorDatabaseReads, ReadsAtAnEqualVersionGiveEqualAnswersWhileTheLogWrites)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sensor_history.sqlite"));
    SensorDatabase db(path, [] { return at(kNow); });
    db.log({reading(QStringLiteral("Attic"), QString(), 70, 40)});

    std::atomic<bool> done{false};
    std::mutex answersMutex;
    std::map<std::pair<quint64, QString>, QString> answers;
    std::atomic<int> mismatches{0};
    std::atomic<int> repeated{0};
    const auto reader = [&](std::optional<QString> name) {
        while (!done.load()) {
            SensorDatabase::Version readAt;
            const QString text = seriesText(db.fetchBoth(Range::hour, name, &readAt));
            std::lock_guard lock(answersMutex);
            const auto [found, inserted] =
                answers.emplace(std::pair(readAt.generation, name.value_or("")), text);
            if (!inserted) {
                ++repeated;
                if (found->second != text)
                    ++mismatches;
            }
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back(reader, i % 2 ? std::optional(QStringLiteral("Attic")) : std::nullopt);
    for (int minute = 1; minute <= 150; ++minute) {
        db.log({reading(QStringLiteral("Attic"), QString(), 70 + minute * 0.01, 40),
                reading(QStringLiteral("Den %1").arg(minute % 4), QString(), 60, 50)});
        if (minute % 50 == 0) {
            EXPECT_TRUE(db.importHistory(QStringLiteral("Attic"), {record(kNow - 120, minute)}));
        }
    }
    EXPECT_TRUE(pollFor([&] { return repeated.load() > 0; }));
    done = true;
    for (std::thread &thread : readers)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// A read that meets a damaged page has the file set aside once the reads in
// progress are over; no connection stays on the damaged copy, and the reads
// after it see the new history.
TEST(SensorDatabaseReads, AFileSetAsideWhileReadsRunLeavesNoReaderOnIt)
{
    ReadGate gate;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sensor_history.sqlite"));
    SensorDatabase db(path, [] { return at(kNow); });
    fillPages(db, 20000);
    EXPECT_EQ(db.fetch(kLongName, Range::day, kTemp).size(), 1441) << "a read connection on the file";
    damageFile(path, randomMiddlePage);

    CapturedDiagnostics diagnostics;
    gate.arm();
    Points held;
    std::thread first([&] { held = db.fetch(kLongName, Range::hour, kTemp); });
    ASSERT_TRUE(gate.waitPaused());
    std::thread second([&] { db.fetch(kLongName, Range::year, kTemp); });
    // Setting the file aside waits for the read in progress; meanwhile it
    // keeps the next reads out, so a read that must not wait gets none.
    EXPECT_TRUE(pollFor([&] { return !db.generationIfFree(); }));
    EXPECT_FALSE(QFile::exists(path + ".bad"));
    gate.release();
    first.join();
    second.join();
    EXPECT_EQ(held.size(), 61) << "the read in progress ended on the file it began on";

    const qint64 carried = carriedRows(diagnostics.lines());
    EXPECT_EQ(diagnostics.lines(),
              QStringList({QStringLiteral("[DB] %1 is damaged (database disk image is malformed); kept it as "
                                          "%1.bad and started a new history")
                               .arg(path),
                           QStringLiteral("[DB] Opened at ") + path, carriedLine(carried, path + ".bad")}));
    EXPECT_EQ(openFilesAt(path + ".bad"), 0) << "no connection reads the damaged copy";
    db.log({reading(QStringLiteral("Attic"), QString(), 70, 40)});
    EXPECT_EQ(db.allSensorNames(), QStringList({kLongName, QStringLiteral("Attic")}));
    EXPECT_EQ(db.fetch(QStringLiteral("Attic"), Range::hour, kTemp).size(), 1);
}
