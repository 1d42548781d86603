// Times the history database at the user's scale: every range for 10 to 100
// sensors over one to ten years of minute readings, the first answer after a
// cold start, the minute log, and how long the window's thread waits while
// month reads loop; beside plain SQL on the same file and DuckDB on the same
// rows, in the same run. See README.md.
#include "GeneratedHistory.h"
#include "hub/SensorStore.h"
#include "model/SensorDatabase.h"
#include "model/SensorSettingsFile.h"
#include "platform/Diagnostics.h"
#include "platform/QtScheduler.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Range = SensorDatabase::TimeRange;

namespace {

// The database's "now": pinned to the generated history's newest minute for
// reads, moved on a minute for each minute log.
std::atomic<qint64> benchNow{GeneratedHistory::newestMinute};

SensorDatabase::Clock benchClock()
{
    return [] { return QDateTime::fromSecsSinceEpoch(benchNow.load()); };
}

double msSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// Median of runs after a warm-up: the runs are repeated for half a second
// first, so that a quick one is not timed while the processor still wakes
// from idle, then timed at least five times and up to 51 within two seconds.
// A run that takes seconds is timed once more, warm, and that time is kept:
// at 100 sensors the old layout's month and year reads would otherwise take
// most of an hour.
double medianMs(const std::function<void()> &run)
{
    QElapsedTimer warmUp;
    warmUp.start();
    run();
    const bool slow = warmUp.elapsed() > 2000;
    while (!slow && warmUp.elapsed() < 500)
        run();
    std::vector<double> times;
    QElapsedTimer budget;
    budget.start();
    while (times.empty() || (!slow && (times.size() < 5 || (times.size() < 51 && budget.elapsed() < 2000)))) {
        QElapsedTimer timer;
        timer.start();
        run();
        times.push_back(msSince(timer));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// One count of the process's I/O, or (`thisThread`) of the calling thread's.
qint64 ioCount(const QByteArray &key, bool thisThread = false)
{
    QFile io(thisThread ? QStringLiteral("/proc/thread-self/io") : QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().toLongLong();
    }
    return 0;
}

// The bytes handed to write() and its kind: what SQLite writes. The kernel's
// count of dirtied page cache (write_bytes) counts a whole folio, up to 2 MB
// on this machine, for one page written into a file read back whole before,
// such as a write-ahead log used again.
qint64 writtenBytes(bool thisThread = false)
{
    return ioCount("wchar:", thisThread);
}

// Until the process's count `key` grows by less than `below` bytes in a
// quarter of a second, for at most `limitMs`.
void waitForQuiet(const QByteArray &key, qint64 below, int limitMs)
{
    QElapsedTimer timer;
    timer.start();
    for (qint64 last = ioCount(key); timer.elapsed() < limitMs;) {
        QThread::msleep(250);
        const qint64 now = ioCount(key);
        if (now - last < below)
            return;
        last = now;
    }
}

// The check of the whole file that follows a start reads it on a thread of
// its own, for a minute or so at 100 sensors. The warm figures are those of
// the program once it is over, not of two threads sharing the machine's
// caches: they wait until the process reads nothing more (at most 3 min).
void waitForCheck()
{
    waitForQuiet("rchar:", 64 * 1024, 180000);
}

qint64 fileBytes(const QString &path)
{
    return QFileInfo(path).size() + QFileInfo(path + QStringLiteral("-wal")).size();
}

qsizetype pointsOf(const SensorDatabase::SeriesPair &pair)
{
    qsizetype count = 0;
    for (const auto &series : pair.temperature)
        count += series.size();
    for (const auto &series : pair.humidity)
        count += series.size();
    return count;
}

struct RangeCase
{
    const char *label;
    const char *anchorKey; // the DuckDB anchor's name for it
    Range range;
    bool oneSensor;
    qint64 lookBack;
    qint64 bucket;
};

const RangeCase kRanges[] = {
    {"1 Hour", "hour", Range::hour, false, 3600, 0},
    {"1 Day", "day", Range::day, false, 86400, 0},
    {"1 Month", "month", Range::month, false, 2592000, 43200},
    {"1 Year", "year", Range::year, false, 31536000, 259200},
    {"one sensor's year", "sensorYear", Range::year, true, 31536000, 259200},
};

// The same ranges in plain SQL on the same file, one query a sensor as the
// hub's first layout asked them (on a migrated file through the `readings`
// view, on the clustered rows); empty when the file has neither.
std::optional<double> plainSqlMs(const QString &path, const GeneratedHistory &history, const RangeCase &range)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr)
        != SQLITE_OK) {
        sqlite3_close(db);
        return std::nullopt;
    }
    const QByteArray sql = range.bucket
        ? QByteArray("SELECT (timestamp / ") + QByteArray::number(range.bucket) + ") * "
            + QByteArray::number(range.bucket)
            + " AS b, AVG(temp_f), AVG(humidity) FROM readings WHERE name = ? AND timestamp >= ? "
              "GROUP BY b ORDER BY b"
        : QByteArray("SELECT timestamp, temp_f, humidity FROM readings WHERE name = ? AND timestamp >= ? "
                     "ORDER BY timestamp");
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.constData(), -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return std::nullopt;
    }
    QStringList names = history.names();
    if (range.oneSensor)
        names = names.mid(0, 1);
    std::vector<QByteArray> bytes;
    for (const QString &name : names)
        bytes.push_back(name.toUtf8());
    double sink = 0;
    const double ms = medianMs([&] {
        for (const QByteArray &name : bytes) {
            sqlite3_bind_text(stmt, 1, name.constData(), int(name.size()), SQLITE_STATIC);
            sqlite3_bind_int64(stmt, 2, GeneratedHistory::newestMinute - range.lookBack);
            while (sqlite3_step(stmt) == SQLITE_ROW)
                sink += sqlite3_column_double(stmt, 1) + sqlite3_column_double(stmt, 2);
            sqlite3_reset(stmt);
        }
    });
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return sink == -1 ? std::nullopt : std::optional(ms);
}

// The DuckDB anchor (duckdb-anchor.js) on the same rows; empty when node or
// its module is not there.
std::optional<QJsonObject> duckdb(const QString &cache, const GeneratedHistory &history, const char *mode)
{
    const QString script = QStringLiteral(HISTORY_BENCH_DIR "/duckdb-anchor.js");
    if (!QFileInfo::exists(QStringLiteral(HISTORY_BENCH_DIR "/node_modules/@duckdb/node-api")))
        return std::nullopt;
    const QString file = QDir(cache).filePath(QStringLiteral("history-%1.duckdb").arg(history.label()));
    if (QByteArrayView(mode) == "cold")
        dropPageCache(file);
    QProcess node;
    node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    node.start(QStringLiteral("node"),
               {script, file, QString::number(history.sensors), QString::number(history.years),
                QString::number(GeneratedHistory::newestMinute), QString::fromLatin1(mode)});
    if (!node.waitForFinished(-1) || node.exitCode() != 0)
        return std::nullopt;
    const QJsonDocument answer = QJsonDocument::fromJson(node.readAllStandardOutput());
    return answer.isObject() ? std::optional(answer.object()) : std::nullopt;
}

QString ratio(double mine, std::optional<double> anchor)
{
    if (!anchor || *anchor <= 0)
        return QStringLiteral("     n/a");
    return QStringLiteral("%1x").arg(mine / *anchor, 8, 'f', 2);
}

QString msText(std::optional<double> ms)
{
    return ms ? QStringLiteral("%1").arg(*ms, 10, 'f', 1) : QStringLiteral("       n/a");
}

// The first answer of a fresh database object: everything the first chart
// waits for after a start.
double firstAnswerMs(const QString &path, Range range, qsizetype *points = nullptr)
{
    QElapsedTimer timer;
    timer.start();
    SensorDatabase db(path, benchClock());
    const qsizetype count = pointsOf(db.fetchBoth(range));
    if (points)
        *points = count;
    return msSince(timer);
}

void measureSet(const QString &cache, const GeneratedHistory &history, bool withDuckdb, bool withPlain)
{
    const QString path = history.path(cache);
    std::printf("\n== %d sensors x %d year%s: %lld readings ==\n", history.sensors, history.years,
                history.years > 1 ? "s" : "", qlonglong(history.rows()));

    qsizetype points = 0;
    const double firstOpenMs = firstAnswerMs(path, Range::hour, &points);
    std::printf(
        "first open, warm cache, until \"1 Hour\" answers   %10.1f ms  (includes any migration of the file)\n",
        firstOpenMs);
    const qint64 bytes = fileBytes(path);
    std::printf(
        "file                                             %10.1f MB  (%.1f bytes a reading; target <= 45)\n",
        double(bytes) / 1e6, double(bytes) / double(history.rows()));

    for (const Range range : {Range::day, Range::year}) {
        dropPageCache(path);
        const double ms = firstAnswerMs(path, range, &points);
        std::printf("cold start until \"%s\" for every sensor %*s %10.1f ms  (%lld points)\n",
                    qPrintable(SensorDatabase::label(range)), int(9 - SensorDatabase::label(range).size()),
                    "", ms, qlonglong(points));
    }
    std::optional<QJsonObject> duckCold;
    if (withDuckdb) {
        duckdb(cache, history, "warm"); // generates the DuckDB file when missing
        duckCold = duckdb(cache, history, "cold");
        if (duckCold)
            std::printf(
                "DuckDB, cold start until \"1 Year\"                %10.1f ms  (process start excluded)\n",
                (*duckCold)[QStringLiteral("coldYearMs")].toDouble());
    }
    const std::optional<QJsonObject> duck = withDuckdb ? duckdb(cache, history, "warm") : std::nullopt;

    std::printf("%-20s %10s %8s %10s %10s %10s %10s\n", "warm, every sensor", "kestrune", "points",
                "plain SQL", "x plain", "DuckDB", "x DuckDB");
    SensorDatabase db(path, benchClock());
    const QString firstName = history.names().constFirst();
    waitForCheck();
    for (const RangeCase &range : kRanges) {
        qsizetype count = 0;
        const double ms = medianMs([&] {
            count =
                pointsOf(range.oneSensor ? db.fetchBoth(range.range, firstName) : db.fetchBoth(range.range));
        });
        const std::optional<double> plain = withPlain ? plainSqlMs(path, history, range) : std::nullopt;
        std::optional<double> duckMs;
        if (duck && (*duck)[QLatin1String(range.anchorKey)].isObject())
            duckMs = (*duck)[QLatin1String(range.anchorKey)].toObject()[QStringLiteral("ms")].toDouble();
        std::printf("%-20s %10.1f %8lld %s %s %s %s\n", range.label, ms, qlonglong(count),
                    qPrintable(msText(plain)), qPrintable(ratio(ms, plain)), qPrintable(msText(duckMs)),
                    qPrintable(ratio(ms, duckMs)));
    }
    if (duck)
        std::printf("(DuckDB: %d threads, %.1f MB file, %.1f bytes a reading)\n",
                    (*duck)[QStringLiteral("threads")].toInt(),
                    (*duck)[QStringLiteral("bytes")].toDouble() / 1e6,
                    (*duck)[QStringLiteral("bytes")].toDouble() / double(history.rows()));
    std::fflush(stdout);
}

QList<SensorReading> liveSensors(const GeneratedHistory &history, qint64 t)
{
    QList<SensorReading> list;
    const QStringList names = history.names();
    for (int s = 0; s < names.size(); ++s) {
        list.append(SensorReading{QUuid::createUuidV5(QUuid(), names[s]),
                                  names[s],
                                  {},
                                  GeneratedHistory::tempF(t, s),
                                  GeneratedHistory::humidity(t, s),
                                  90,
                                  -60,
                                  QDateTime::currentDateTime(),
                                  false,
                                  SensorSource::govee});
    }
    return list;
}

// Each range's time on `history` over its time on `base`, the two timed in
// turn, pair by pair: the speed of a shared machine drifts by half between
// runs minutes apart, which figures taken one set after the other would count
// as growth.
void measureGrowth(const QString &cache, const GeneratedHistory &base, const GeneratedHistory &history)
{
    SensorDatabase small(base.path(cache), benchClock());
    SensorDatabase large(history.path(cache), benchClock());
    small.fetchBoth(Range::hour);
    large.fetchBoth(Range::hour);
    waitForCheck();
    std::printf("%s (linear %.0fx):", qPrintable(history.label()), history.sensors / 10.0);
    for (const RangeCase &range : kRanges) {
        const auto timed = [&](const SensorDatabase &db, const GeneratedHistory &set) {
            QElapsedTimer timer;
            timer.start();
            (void)(range.oneSensor ? db.fetchBoth(range.range, set.names().constFirst())
                                   : db.fetchBoth(range.range));
            return msSince(timer);
        };
        std::vector<double> ratios;
        QElapsedTimer budget;
        budget.start();
        while (budget.elapsed() < 500) { // warm up both
            timed(small, base);
            timed(large, history);
        }
        budget.restart();
        while (ratios.size() < 5 || (ratios.size() < 101 && budget.elapsed() < 3000)) {
            const double smallMs = timed(small, base);
            ratios.push_back(timed(large, history) / smallMs);
        }
        std::sort(ratios.begin(), ratios.end());
        std::printf("  %s %.1fx", range.label, ratios[ratios.size() / 2]);
    }
    std::printf("\n");
    std::fflush(stdout);
}

// A copy of a history's file for the minute log to grow, beside it and
// removed after, so the cached file's short ranges read the same rows on
// every run.
class LoggedCopy
{
public:
    explicit LoggedCopy(const QString &file)
        : m_path(file + QStringLiteral(".logged"))
    {
        remove();
        for (const char *suffix : {"", "-wal"}) {
            const QString from = file + QLatin1String(suffix);
            if (QFile::exists(from) && !QFile::copy(from, m_path + QLatin1String(suffix)))
                std::fprintf(stderr, "could not copy %s\n", qPrintable(from));
        }
    }
    ~LoggedCopy() { remove(); }
    LoggedCopy(const LoggedCopy &) = delete;
    LoggedCopy &operator=(const LoggedCopy &) = delete;

    const QString &path() const { return m_path; }

private:
    void remove() const
    {
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(m_path + QLatin1String(suffix));
    }

    QString m_path;
};

// The minute log's own cost: its time and the bytes the process writes for
// it, over long enough for the write-ahead log to pass the length at which
// another thread copies it into the file; what the copies write is counted
// apart. Gives the newest minute it logged.
qint64 measureMinuteLog(const QString &path, const GeneratedHistory &history)
{
    SensorDatabase db(path, benchClock());
    db.fetchBoth(Range::hour); // the file is open before the first minute
    waitForCheck();
    constexpr int kMinutes = 120;
    std::vector<double> times;
    std::vector<qint64> written;
    qint64 minute = GeneratedHistory::newestMinute;
    const qint64 first = writtenBytes();
    for (int i = 0; i < kMinutes; ++i) {
        minute += 60;
        benchNow = minute;
        const QList<SensorReading> sensors = liveSensors(history, minute);
        // This thread's: a copy of the log under way writes on another.
        const qint64 before = writtenBytes(true);
        QElapsedTimer timer;
        timer.start();
        db.log(sensors);
        times.push_back(msSince(timer));
        written.push_back(writtenBytes(true) - before);
    }
    // Until a copy under way is over: nothing more is written for a while.
    waitForQuiet("wchar:", 1, 10000);
    const qint64 all = writtenBytes() - first;
    benchNow = GeneratedHistory::newestMinute;
    std::sort(times.begin(), times.end());
    qint64 total = 0;
    for (const qint64 bytes : written)
        total += bytes;
    std::printf("\n== minute log, %d sensors, %d minutes onto the %s file ==\n", history.sensors, kMinutes,
                qPrintable(history.label()));
    std::printf("time a minute: median %.2f ms, longest %.2f ms  (target <= 10 ms)\n",
                times[times.size() / 2], times.back());
    std::printf("written a minute: mean %.1f KB, most %.1f KB  (target <= 200 KB)\n",
                double(total) / kMinutes / 1024,
                double(*std::max_element(written.begin(), written.end())) / 1024);
    std::printf("with the copies of the log into the file: %.1f KB a minute\n",
                double(all) / kMinutes / 1024);
    std::fflush(stdout);
    return minute;
}

// The hub's timers at a sixtieth of their intervals, each minute moving the
// database's clock on a minute first.
class FastScheduler final : public Scheduler
{
public:
    QDateTime now() const override { return m_real.now(); }
    std::chrono::milliseconds steadyNow() const override { return m_real.steadyNow(); }
    void post(std::function<void()> task) override { m_real.post(std::move(task)); }
    std::unique_ptr<ScheduledTimer> schedule(std::chrono::milliseconds interval, bool repeating,
                                             std::function<void()> task) override
    {
        const bool minute = interval == 60s;
        return m_real.schedule(interval / 60, repeating, [this, minute, task = std::move(task)] {
            if (minute) {
                benchNow += 60;
                ++minuteTicks;
            }
            task();
        });
    }

    // Two timers tick each minute: the minute log and the silence sweep.
    int minuteTicks = 0;

private:
    QtScheduler m_real;
};

class QuietPreferences final : public Preferences
{
public:
    QVariant value(const QString &) const override { return {}; }
    bool setValue(const QString &, const QVariant &) override { return true; }
    bool remove(const QString &) override { return true; }
    bool contains(const QString &) const override { return false; }
};

struct NoSettingsFile final : SensorSettingsFile
{
    bool save(const QList<SensorReading> &) override { return true; }
};

// The window thread's longest wait: a heartbeat on the main thread every
// 10 ms notes how late it runs while the hub's minute log runs through
// SensorStore and two other threads read "1 Month" for every sensor, back
// to back.
void measureWindowWait(const QString &path, const GeneratedHistory &history, qint64 loggedUntil)
{
    SensorDatabase db(path, benchClock());
    db.fetchBoth(Range::hour);
    waitForCheck();
    benchNow = loggedUntil;

    std::atomic<bool> stop = false;
    std::atomic<int> reads = 0;
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                db.fetchBoth(Range::month);
                ++reads;
            }
        });
    }

    double longestMs = 0;
    int logs = 0;
    QElapsedTimer ran;
    {
        FastScheduler scheduler;
        QuietPreferences preferences;
        NoSettingsFile settingsFile;
        SensorStore store(db, settingsFile, {}, preferences, scheduler);
        for (const SensorReading &sensor : liveSensors(history, benchNow))
            store.update(sensor.id, sensor.name, {}, false, sensor.tempF, sensor.humidity, 90, -60);

        QEventLoop loop;
        QElapsedTimer beat;
        QTimer heartbeat;
        heartbeat.setTimerType(Qt::PreciseTimer);
        heartbeat.setInterval(10);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            longestMs = std::max(longestMs, msSince(beat) - 10);
            beat.restart();
            if (scheduler.minuteTicks >= 16 || ran.elapsed() > 90000)
                loop.quit();
        });
        ran.start();
        beat.start();
        heartbeat.start();
        loop.exec();
        logs = scheduler.minuteTicks / 2;
        stop = true;
    }
    for (std::thread &reader : readers)
        reader.join();
    benchNow = GeneratedHistory::newestMinute;
    std::printf("\n== window thread while \"1 Month\" reads loop on 2 threads, %s file ==\n",
                qPrintable(history.label()));
    std::printf(
        "longest wait of the main thread: %.1f ms over %.1f s, %d minute logs of %d sensors, %d month "
        "reads  (target <= 50 ms)\n",
        longestMs, double(ran.elapsed()) / 1000, logs, history.sensors, reads.load());
    std::fflush(stdout);
}

std::optional<GeneratedHistory> parseSet(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('x'));
    bool sensorsOk = false, yearsOk = false;
    if (parts.size() != 2)
        return std::nullopt;
    GeneratedHistory history{parts[0].toInt(&sensorsOk), parts[1].toInt(&yearsOk)};
    if (!sensorsOk || !yearsOk || history.sensors < 1 || history.sensors > 999 || history.years < 1)
        return std::nullopt;
    return history;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: history_bench [--cache DIR] [--sets 10x1,100x1 | --all] [--log-set 100x1]\n"
                 "                     [--no-duckdb] [--no-plain] [--no-log]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each line as soon as it is measured
    Diagnostics::setSink([](const QString &line) {
        if (!line.startsWith(QLatin1String("[DB] Opened at")))
            std::fprintf(stderr, "%s\n", qPrintable(line));
    });

    QString cache = QStringLiteral("history-bench-cache");
    QStringList sets = {QStringLiteral("10x1"), QStringLiteral("100x1")};
    QString logSet;
    bool withDuckdb = true, withPlain = true, withLog = true;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == QLatin1String("--cache") && hasValue)
            cache = args[++i];
        else if (arg == QLatin1String("--sets") && hasValue)
            sets = args[++i].split(QLatin1Char(','), Qt::SkipEmptyParts);
        else if (arg == QLatin1String("--all"))
            sets = QStringLiteral("10x1,50x1,100x1,10x3,50x3,100x3,10x10").split(QLatin1Char(','));
        else if (arg == QLatin1String("--log-set") && hasValue)
            logSet = args[++i];
        else if (arg == QLatin1String("--no-duckdb"))
            withDuckdb = false;
        else if (arg == QLatin1String("--no-plain"))
            withPlain = false;
        else if (arg == QLatin1String("--no-log"))
            withLog = false;
        else
            return usage();
    }

    std::vector<GeneratedHistory> histories;
    for (const QString &set : sets) {
        const std::optional<GeneratedHistory> history = parseSet(set);
        if (!history)
            return usage();
        histories.push_back(*history);
    }
    std::optional<GeneratedHistory> logHistory;
    if (!logSet.isEmpty()) {
        logHistory = parseSet(logSet);
        if (!logHistory)
            return usage();
    } else if (!histories.empty()) {
        // The most sensors, then the fewest years.
        logHistory = *std::max_element(histories.begin(), histories.end(), [](const auto &a, const auto &b) {
            return a.sensors != b.sensors ? a.sensors < b.sensors : a.years > b.years;
        });
    }

    std::printf(
        "history_bench: cache %s; the database's clock stands at %s\n", qPrintable(cache),
        qPrintable(
            QDateTime::fromSecsSinceEpoch(GeneratedHistory::newestMinute, Qt::UTC).toString(Qt::ISODate)));
    if (withDuckdb && !QFileInfo::exists(QStringLiteral(HISTORY_BENCH_DIR "/node_modules/@duckdb/node-api")))
        std::printf("DuckDB anchor missing: run scripts/install-deps bench\n");
    for (const GeneratedHistory &history : histories) {
        QElapsedTimer generation;
        generation.start();
        if (history.ensure(cache))
            std::printf("generated %s in %.1f s\n", qPrintable(history.label()),
                        double(generation.elapsed()) / 1000);
        measureSet(cache, history, withDuckdb, withPlain);
    }

    // Growth with the sensors at each length of history.
    bool header = false;
    for (const GeneratedHistory &history : histories) {
        const auto base =
            std::find_if(histories.begin(), histories.end(), [&](const GeneratedHistory &other) {
                return other.sensors == 10 && other.years == history.years;
            });
        if (history.sensors == 10 || base == histories.end())
            continue;
        if (!header) {
            std::printf("\n== growth with the sensors (time / time at 10 sensors, timed in turn; linear = "
                        "sensors / 10) ==\n");
            header = true;
        }
        measureGrowth(cache, *base, history);
    }

    if (withLog && logHistory) {
        logHistory->ensure(cache);
        const LoggedCopy copy(logHistory->path(cache));
        const qint64 loggedUntil = measureMinuteLog(copy.path(), *logHistory);
        measureWindowWait(copy.path(), *logHistory, loggedUntil);
    }
    return 0;
}
