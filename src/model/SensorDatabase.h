#pragma once

#include "model/GoveeHistoryRecord.h"
#include "model/HistorySeries.h"
#include "model/SensorHistory.h"
#include "model/SensorReading.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// The history of past readings, kept by the sensor's display name at the
// time of writing. On disk one sensor's rows sit together (a table clustered
// by sensor and time), with the sums behind the long ranges' bucket means
// kept as rows arrive; a `readings` view gives every reading with its name
// as one row, as the file's first layout did (SensorDatabaseLayout.cpp).
//
// Thread-safe: the writes (minute log, import, renames) hold one lock from
// their first statement to their last on the one writing connection. The
// reads (names, fetch, fetchAll, fetchBoth, versions) run at once on
// read-only connections of their own, each in one read transaction, so a
// long read never holds up a write and a write never holds up a read; only
// moving the file (a damaged one set aside, the first layout moved into the
// new one) waits for the reads in progress and holds the next ones until it
// is done. No error reaches the caller:
// an operation succeeds, writes a "[DB] ..." diagnostic line, or returns an
// empty result. Without a usable connection every query is empty and
// nothing is written.
class SensorDatabase final : public SensorHistory
{
public:
    // The value types live in model/HistorySeries.h, for code that only
    // shows or sends series; these names keep the database's callers short.
    using DataPoint = ::DataPoint;
    using TimeRange = ::TimeRange;
    using SeriesPair = ::SeriesPair;
    static QList<TimeRange> allTimeRanges() { return TimeRanges::all(); }
    static QString label(TimeRange range) { return TimeRanges::label(range); }
    static std::optional<TimeRange> timeRangeFromLabel(const QString &text)
    {
        return TimeRanges::fromLabel(text);
    }
    static std::optional<std::pair<QDateTime, QDateTime>> calendarBounds(
        TimeRange range, const QDateTime &now = QDateTime::currentDateTime())
    {
        return TimeRanges::calendarBounds(range, now);
    }

    // The columns a series may be read from.
    static inline const QString temperatureColumn = QStringLiteral("temp_f");
    static inline const QString humidityColumn = QStringLiteral("humidity");

    // Reads the current time; tests pin it.
    using Clock = std::function<QDateTime()>;

    // Opens (creating when missing) the database file at `path`, then its
    // tables and view; "[DB] Opened at" is written once they are in place
    // (at the first minute log that manages it when the start could not). An
    // empty path means no location could be found. Never fails: a file that
    // cannot be opened leaves the object without a connection and a line
    // naming the path, and each minute log tries again. A file found damaged,
    // at the start, by the check that follows it on a thread of its own, or
    // by any later statement, is moved aside as "<path>.bad" (".bad.2",
    // ".bad.3", ... when earlier ones are there), never deleted, and a new
    // history is started in its place. A file of the first layout is moved
    // into the clustered one on a thread of its own; every operation waits
    // until it is done.
    explicit SensorDatabase(const QString &path, Clock clock = {});
    ~SensorDatabase() override;
    // The program is ending: a move of a first-layout file into the new
    // layout that is under way is given up within moments (the file stays as
    // it was, and the next start moves it), none starts after it, and until
    // the object is gone nothing is written to a file left in the first
    // layout. The check of the file that follows the start stops too; the
    // next start checks it again. Safe from any thread; the destructor does
    // it too.
    void stopBackgroundWork();
    SensorDatabase(const SensorDatabase &) = delete;
    SensorDatabase &operator=(const SensorDatabase &) = delete;

    // One row per reading under its display name, all with the current second.
    // When rows stop being stored (read-only folder, full disk) one line says
    // why, and one line when they are stored again; a damaged file found here
    // is set aside as at the start and the rows go to the new one. A file that
    // could not be opened is tried again first.
    void log(const QList<SensorReading> &sensors) override;

    // Stores the records under `name`, in one transaction, in place of the
    // rows of that name in the minutes they cover: each record covers the
    // minute from its timestamp on. Rows of that name outside those minutes
    // stay, also where the download has a hole. Records whose values are not
    // finite are skipped. Any failure rolls the whole import back; true once
    // the records are committed (also when none was storable), false with
    // the reason (busy, full disk, ...) otherwise.
    [[nodiscard]] bool importHistory(const QString &name, const QList<GoveeHistoryRecord> &records,
                                     QString *error = nullptr);

    // Whether rows are stored under `name`.
    bool hasHistory(const QString &name) const override;

    // The distinct stored names in byte order of their UTF-8 text.
    QStringList allSensorNames() const;

    // The series of `column` ("temp_f" or "humidity"; any other gives an
    // empty list) for one display name, oldest first. `month` and `year` give
    // bucket means (buckets of 43200 s and 259200 s counted from 1970 UTC).
    QList<DataPoint> fetch(const QString &name, TimeRange range, const QString &column) const;

    // The series of every name that has readings in the window.
    QHash<QString, QList<DataPoint>> fetchAll(TimeRange range, const QString &column) const;

    // What a read depends on besides its arguments: the whole second of "now"
    // its window was taken from (seconds since 1970 UTC, truncated as stored
    // timestamps are) and the generation of the stored rows. Two reads of the
    // same arguments at an equal version give equal results.
    struct Version
    {
        qint64 second = 0;
        quint64 generation = 0;

        bool operator==(const Version &) const = default;
    };

    // The version a read would see now. The generation changes with every log,
    // import and rename, and with every change another connection commits to
    // the file.
    Version version() const;
    // Its generation alone (no clock is read), but none at once when the
    // file is being moved or replaced, or the read connections are busy: for
    // callers that must not wait, such as the web server's I/O threads.
    std::optional<quint64> generationIfFree() const;

    // The temperature and humidity series of `name` (the one key of both, even
    // without rows), or, without a name, of every name with readings in the
    // window, as fetch and fetchAll give them, but read in one pass from one
    // snapshot of the file, with one "now". `readAt`, when given, receives
    // the version the series were read at.
    SeriesPair fetchBoth(TimeRange range, const std::optional<QString> &name = std::nullopt,
                         Version *readAt = nullptr) const;

    // Moves every row of `from` to `to` and records the rename as pending,
    // in one transaction; writes "[DB] Renamed 'from' → 'to' (N rows)".
    // Refuses (false, with the reason) when `to` has rows of its own: two
    // histories are never merged. Equal names do nothing and succeed. The
    // pending record lets a start that finds it finish or revert a rename
    // whose other half (the sensor's saved name) may not have been written.
    [[nodiscard]] bool rename(const QString &from, const QString &to, QString *error) override;
    // As above, for callers that have no use for the answer.
    void rename(const QString &from, const QString &to) override;

    // The renames recorded and not yet finished or reverted, oldest first.
    QList<std::pair<QString, QString>> pendingRenames() const override;
    // Clears the record of the rename `from` → `to`.
    [[nodiscard]] bool finishRename(const QString &from, const QString &to, QString *error) override;
    // Moves the rows of `to` back to `from` and clears the record, in one
    // transaction.
    [[nodiscard]] bool revertRename(const QString &from, const QString &to, QString *error) override;

private:
    // Whole buckets of the two long ranges, counted from 1970 UTC.
    static constexpr qint64 monthBucket = 43200;
    static constexpr qint64 yearBucket = 259200;
    static constexpr qint64 keptBuckets[] = {monthBucket, yearBucket};
    // Long enough for another program's read or a backup's copy of a page range,
    // short enough that a minute is written before the next one is due.
    static constexpr int kBusyTimeoutMs = 5000;
    // Pages of a new file. A minute rewrites the newest leaf page of every
    // sensor (and, as rows of one sensor are inserted before the next
    // sensor's, often its neighbour too), so what a minute writes grows with
    // the page: at 100 sensors 512-byte pages write about 146 KB a minute
    // against 213 KB for 1 KiB pages, for reads about 1.5 times slower (a
    // month of every sensor still takes a few milliseconds).
    static constexpr const char *kPageSizePragma = "PRAGMA page_size=512;";
    // SQLite's own cache of pages for a connection's reads. Its default of
    // 2 MB holds a day of ten sensors but not of a hundred, and a read that
    // does not fit goes back to the file for every page, so the time of a
    // range grew with the sensors squared; pages are taken only as reads
    // need them.
    static constexpr const char *kReadCachePragma = "PRAGMA cache_size=-32768;";
    // Read connections kept open for the next reads, each with its cache;
    // more readers at once open their own and close them when done.
    static constexpr size_t kIdleReaders = 3;
    // Frames of the write-ahead log past which its pages are copied back into
    // the file (about 10 MB of 512-byte pages): a minute rewrites the newest
    // leaf page of each sensor, so a page is copied there once for many
    // minutes rather than every few.
    static constexpr int kCheckpointFrames = 20000;

    // What the writer's connection and the read connections are set up with;
    // `reads`: the connection serves the reads, and gets their cache (the
    // writer's own statements touch a few pages a sensor).
    static void prepareConnection(sqlite3 *db, bool reads);

    // A connection, and where the damage its statements meet is noted.
    struct Link
    {
        sqlite3 *db = nullptr;
        std::optional<QString> *damage = nullptr;
    };
    Link writerLink() const { return {m_db, &m_damage}; }

    // One prepared statement, the hold of the lock for one write, a read
    // connection of the pool and the hold of one for one read, and the hold
    // of the file while it is moved or replaced (SensorDatabaseStatement.h).
    class Statement;
    class Hold;
    struct Reader;
    class Read;
    class FileSwap;
    // SQLite's AVG() of a bucket, and the series built from rows and buckets
    // (SensorDatabaseSeries.h).
    struct RawValue;
    struct BucketMean;
    class SeriesBuilder;
    // One sensor's rows of a span of time, read on into a series, with its
    // statements prepared once for every sensor of a read.
    class SensorRows;

    struct Window
    {
        qint64 start = 0;
        std::optional<qint64> end; // exclusive; only for calendar ranges
    };

    // A stored name's row in `sensors`.
    struct Sensor
    {
        qint64 id = 0;
        QString name;
        // Some timestamp of it is not an integer (a hand-edited file): its
        // bucket means are read as SQL groups them, never from kept sums.
        bool loose = false;
    };

    // Whole seconds since 1970 UTC, truncated toward zero, as stored.
    static qint64 secondsOf(const QDateTime &moment);
    // The bucket of a range's means; 0 for ranges that give every reading.
    static qint64 bucketOf(TimeRange range);
    // The SQLite in use sums a mean in row order, as the bucket means here do.
    static bool sumsInRowOrder();

    // Through the view: the name's sensor is made when it has none.
    static constexpr const char *kInsertReading =
        "INSERT INTO readings (timestamp, name, temp_f, humidity) VALUES (?, ?, ?, ?);";
    static constexpr const char *kNewSensor = "INSERT OR IGNORE INTO sensors (name) VALUES (?);";
    static constexpr const char *kSensorId = "SELECT id FROM sensors WHERE name = ?;";
    // After the sensor's rows of the same second.
    static constexpr const char *kInsertSample =
        "INSERT INTO samples (sensor, timestamp, seq, temp_f, humidity) VALUES (?1, ?2,"
        " (SELECT coalesce(max(seq) + 1, 0) FROM samples WHERE sensor = ?1 AND timestamp = ?2), ?3, ?4);";

    int execute(const char *sql);
    // Finalises the kept statements and closes the connection.
    void closeLocked();
    // A statement kept prepared on the connection until it is closed.
    sqlite3_stmt *preparedLocked(const char *sql) const;
    // Copies every row of the damaged file at `kept` that can still be read
    // into the new history; how many.
    qint64 salvageLocked(const QString &kept);
    // SQLite reported the file as damaged (SQLITE_CORRUPT, SQLITE_NOTADB).
    static bool damaged(int rc);
    // Opens the file; the failure line only when `report`.
    [[nodiscard]] bool openLocked(bool report);
    // Opens the file and its schema, and starts the check of a file that
    // was there before; false without a connection.
    [[nodiscard]] bool startLocked(bool report);
    // The same while the file is held whole; `check`: whether to check it.
    [[nodiscard]] bool openFileLocked(bool report, bool *check);
    // The tables, the view and its triggers; a file of the first layout is
    // migrated first. The first failure's code and message.
    int createSchemaLocked(QString *message);
    // Whether the file still has the first layout's `readings` table.
    bool firstLayoutLocked() const;
    static bool firstLayoutAt(const QString &path);
    // Rewrites a file of the first layout into the clustered one, in a new
    // file put in its place once complete; the old file stays as it was
    // until then.
    int migrateLocked(QString *message);
    // The id of `name` in `sensors`; none when it has none (`create`: made).
    std::optional<qint64> sensorIdLocked(const QString &name, bool create) const;
    // Sets the kept sums of bucket `start` of `size` from the sensor's rows.
    int resumBucketLocked(qint64 sensor, qint64 size, qint64 start);
    // Every kept sum of `sensor` from its rows (all sensors without one).
    int resumAllLocked(std::optional<qint64> sensor = std::nullopt);
    static void bindSums(Statement &statement, int first, const BucketMean &temperature,
                         const BucketMean &humidity);
    // Stores one row of `name` after its rows of the same second, and keeps
    // the sums of its buckets.
    int insertRowLocked(const QString &name, qint64 timestamp, double temperature, double humidity,
                        QString *message);
    // The kept sums after a row of `sensor` was stored at `timestamp`.
    int keepSumsLocked(qint64 sensor, qint64 timestamp, double temperature, double humidity);
    void schemaReadyLocked();
    // Moves the damaged file aside and starts a new one; false when no
    // usable database came of it.
    [[nodiscard]] bool setAsideLocked(const QString &reason);
    // A statement on the connection found the file damaged: it is set aside
    // when the operation ends, once no statement of it is left open.
    void damageFoundLocked(const QString &reason) const;
    void recoverLocked() const;
    // Runs the quick check of the whole file on a thread and connection of
    // its own; nothing waits for it. Damage it finds sets the file aside.
    void startCheckLocked();
    void checkFile(quint64 file);
    // A commit left the write-ahead log `frames` long: past kCheckpointFrames
    // its pages are copied into the file on a thread and connection of their
    // own, so the commit that crossed it does not wait for the copy.
    void logGrownLocked(int frames);
    void checkpoint();
    int insertLocked(const QList<SensorReading> &sensors, qint64 timestamp, QString *message);
    int importLocked(const QString &name, const QList<GoveeHistoryRecord> &records, QString *message);
    // Runs `work` between BEGIN IMMEDIATE and COMMIT, rolling back when it
    // or the commit fails; the failure's code, with its message.
    int transactionLocked(const std::function<int(QString *message)> &work, QString *message);
    // The connection's last error as the failure of a step: its message and
    // code (never SQLITE_OK).
    int failedLocked(QString *message) const;
    // Whether `name` has rows.
    bool hasRowsLocked(const Link &link, const QString &name) const;
    int moveRowsLocked(const QString &from, const QString &to, qint64 *moved, QString *message);
    // Runs one statement on the pending-rename notes, bound to (from, to).
    int renameNoteLocked(const char *sql, const QString &from, const QString &to, QString *message);
    int recordRenameLocked(const QString &from, const QString &to, QString *message);
    int clearRenameLocked(const QString &from, const QString &to, QString *message);
    // Reports a change between storing readings and failing to.
    void storingLocked(bool stored, const QString &message);
    void reportError() const;
    qint64 nowSeconds() const;
    Window windowOf(TimeRange range) const;
    static Window windowAt(TimeRange range, const QDateTime &now);
    // Every write bumps the commit count around its commit (odd while it
    // commits), so a read can tell which commits its snapshot holds.
    int commitLocked();
    void changedLocked() { m_commits.fetch_add(2); }
    // Waits until the start that migrates the file is over.
    void waitStarted() const;
    // A read connection of the pool (opened when none is free); none when
    // there is no file to read, or, unless `wait`, when the pool is busy.
    std::unique_ptr<Reader> takeReader(bool wait) const;
    void giveBack(std::unique_ptr<Reader> reader) const;
    void closeIdleReaders() const;
    // The file held shared, as a read holds it, once no writer waits at the
    // gate to hold it whole.
    std::shared_lock<std::shared_mutex> shareFile() const;
    // A generation no read reports twice, for reads that cannot tell theirs.
    quint64 unrepeatableGeneration() const;

    // The reads below run on `link`: a read connection of the pool, or the
    // writer's own where a write asks the same.
    void fetchBothLocked(const Link &link, const QString &name, TimeRange range, const Window &window,
                         QList<DataPoint> &temperature, QList<DataPoint> &humidity) const;
    // The stored names with a row in the window.
    std::vector<Sensor> sensorsInWindowLocked(const Link &link, const Window &window) const;
    // The bucket means of the long ranges from the kept sums, for every
    // sensor given at once.
    void keptSeriesLocked(const Link &link, const std::vector<Sensor> &sensors, qint64 bucket,
                          const Window &window, SeriesPair &pair) const;
    // The rows of the short ranges, for every sensor given at once.
    void listedSeriesLocked(const Link &link, const std::vector<Sensor> &sensors, const Window &window,
                            SeriesPair &pair) const;
    QList<DataPoint> fetchLocked(const Link &link, const QString &name, TimeRange range,
                                 const QString &column, const Window &window) const;

    mutable std::mutex m_mutex;
    Clock m_clock;
    QString m_path;
    sqlite3 *m_db = nullptr;
    mutable std::unordered_map<const char *, sqlite3_stmt *> m_prepared;
    bool m_schemaReady = false;
    bool m_storing = true;
    // The file could not be opened; each minute log tries again.
    bool m_openFailed = false;
    // Why the file is damaged, found by a statement of the running operation.
    mutable std::optional<QString> m_damage;
    // The check of the file at the start, and the file it checks: a number
    // that changes whenever a damaged file is set aside. The check's
    // connection while it has one, so that the end can interrupt it; the
    // `check` lock keeps it open meanwhile (atomic too, as ThreadSanitizer
    // loses track of locks in a program that starts other programs).
    std::atomic<bool> m_closing = false;
    std::thread m_checker;
    std::atomic<sqlite3 *> m_checkDb = nullptr;
    // The copy of the write-ahead log into the file, while one runs.
    std::thread m_checkpointer;
    std::atomic<bool> m_checkpointing = false;
    // The start when it migrates the file; operations wait for it.
    std::thread m_starter;
    std::atomic<bool> m_started = true;
    mutable std::condition_variable m_startDone;
    quint64 m_fileGeneration = 0;

    // What the read connections open: the file's URI, empty while the writer
    // has no connection. Changed only while the file is held whole.
    QByteArray m_readFrom;
    bool m_readOnWriter = false;
    // Reads hold the file shared for their length; moving, replacing or
    // opening it holds it whole, once the gate has kept new reads out. The
    // pool's own lock guards the idle connections. On the heap: to
    // ThreadSanitizer a lock is its address, and databases built on the stack
    // one after another would share theirs with other objects' locks.
    struct Locks
    {
        std::shared_mutex file;
        std::mutex gate;
        std::mutex readers;
        std::mutex check;
    };
    const std::unique_ptr<Locks> m_locks = std::make_unique<Locks>();
    int m_fileSwaps = 0; // nested holds of the file by the writer
    mutable std::vector<std::unique_ptr<Reader>> m_idleReaders;
    // The writer's commits, counted twice each (odd while one commits), and
    // commits by other programs that a read noticed. Together they make the
    // generation a read reports.
    std::atomic<quint64> m_commits = 0;
    mutable std::atomic<quint64> m_otherCommits = 0;
    mutable std::atomic<quint64> m_unrepeatable = 0;
};
