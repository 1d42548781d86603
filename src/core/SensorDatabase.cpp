/*
 * Keeps a SQLite table of timestamped temperature and humidity readings, keyed by sensor display
 * name, and reads it back as chart series for each time range. The constructor opens or creates
 * the file, its table and its index; when that fails m_db stays null and every later call does
 * nothing or returns empty. Each public method takes m_mutex and goes through the scoped Statement
 * wrapper. fetch and fetchAll turn a TimeRange into a Window through windowOf and the injected
 * clock, then fetchLocked builds the matching query. importHistory replaces a name's rows over the
 * span of the imported records inside one transaction.
 */
#include "core/SensorDatabase.h"

#include "platform/Diagnostics.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFileInfo>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>

namespace {

// Rows carry no sensor id, only the display name. A sensor's history therefore follows its name,
// which is why renaming a sensor must move its rows with rename.
const char kCreateTable[] = "    CREATE TABLE IF NOT EXISTS readings (\n"
                            "        timestamp INTEGER NOT NULL,\n"
                            "        name      TEXT NOT NULL,\n"
                            "        temp_f    REAL NOT NULL,\n"
                            "        humidity  REAL NOT NULL\n"
                            "    );";

// The (name, timestamp) index serves every per-name range query here and the name walk in
// kDistinctNames.
const char kCreateIndex[] = "    CREATE INDEX IF NOT EXISTS idx_readings_name_time\n"
                            "    ON readings (name, timestamp);";

const char kInsert[] = "INSERT INTO readings (timestamp, name, temp_f, humidity) VALUES (?, ?, ?, ?);";

// Walks the index from one name to the next instead of reading every row,
// so listing the names costs one index probe per name.
const char kDistinctNames[] = "WITH RECURSIVE names(name) AS (\n"
                              "  SELECT MIN(name) FROM readings\n"
                              "  UNION ALL\n"
                              "  SELECT (SELECT MIN(name) FROM readings WHERE name > names.name)\n"
                              "  FROM names WHERE names.name IS NOT NULL)\n"
                              "SELECT name FROM names WHERE name IS NOT NULL";

// Look-back of each range in declaration order; the calendar ranges use
// their bounds instead.
constexpr qint64 kLookBack[] = {3600, 21600, 86400, 86400, 86400, 2592000, 31536000};

// Bucket widths in seconds for the averaged month and year series. 43200 is 12 hours, so a 30-day
// month gives about 60 points; 259200 is 3 days.
constexpr qint64 kMonthBucket = 43200;
constexpr qint64 kYearBucket = 259200;

// Whole seconds since 1970 UTC, truncated toward zero.
qint64 secondsOf(const QDateTime &moment)
{
    return moment.toMSecsSinceEpoch() / 1000;
}

// fetchLocked splices the column name into the SQL text, so the public fetchers admit only these
// two names.
bool acceptedColumn(const QString &column)
{
    return column == SensorDatabase::temperatureColumn || column == SensorDatabase::humidityColumn;
}

// One prepared statement, finalised when it goes out of scope.
class Statement
{
public:
    // With a null db or a failed prepare, m_stmt ends null and ok() is false; every caller checks
    // ok() before binding or stepping.
    Statement(sqlite3 *db, const QByteArray &sql)
    {
        if (db && sqlite3_prepare_v2(db, sql.constData(), int(sql.size()), &m_stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(m_stmt);
            m_stmt = nullptr;
        }
    }
    ~Statement() { finalize(); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool ok() const { return m_stmt != nullptr; }
    sqlite3_stmt *get() const { return m_stmt; }

    void bind(int index, qint64 value) { sqlite3_bind_int64(m_stmt, index, value); }
    void bind(int index, double value) { sqlite3_bind_double(m_stmt, index, value); }
    // SQLITE_TRANSIENT makes SQLite copy the text, because the UTF-8 buffer is destroyed when this
    // method returns.
    void bind(int index, const QString &text)
    {
        const QByteArray utf8 = text.toUtf8();
        sqlite3_bind_text(m_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    }
    int step() { return sqlite3_step(m_stmt); }
    void reset() { sqlite3_reset(m_stmt); }
    // Called early so a statement is closed before COMMIT or ROLLBACK; the destructor's second
    // call then finalises a null pointer, which SQLite ignores.
    void finalize()
    {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
    }

    // Column `index` of the current row as text; none when it holds NULL.
    std::optional<QString> text(int index) const
    {
        const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, index));
        if (!bytes)
            return std::nullopt;
        return QString::fromUtf8(bytes, sqlite3_column_bytes(m_stmt, index));
    }

private:
    sqlite3_stmt *m_stmt = nullptr;
};

} // namespace

// Lists every range in the same order as the entries of kLookBack.
QList<SensorDatabase::TimeRange> SensorDatabase::allTimeRanges()
{
    return {TimeRange::hour, TimeRange::sixHours, TimeRange::today, TimeRange::yesterday,
            TimeRange::day,  TimeRange::month,    TimeRange::year};
}

QString SensorDatabase::label(TimeRange range)
{
    switch (range) {
    case TimeRange::hour:
        return QStringLiteral("1 Hour");
    case TimeRange::sixHours:
        return QStringLiteral("6 Hours");
    case TimeRange::today:
        return QStringLiteral("Today");
    case TimeRange::yesterday:
        return QStringLiteral("Yesterday");
    case TimeRange::day:
        return QStringLiteral("1 Day");
    case TimeRange::month:
        return QStringLiteral("1 Month");
    case TimeRange::year:
        return QStringLiteral("1 Year");
    }
    // Reached only for a value outside the enumerators.
    return {};
}

// Exact, case-sensitive match against label(): "1 Day" gives day, while "1 day" gives none.
std::optional<SensorDatabase::TimeRange> SensorDatabase::timeRangeFromLabel(const QString &text)
{
    for (TimeRange range : allTimeRanges()) {
        if (label(range) == text)
            return range;
    }
    return std::nullopt;
}

// Both calendar ranges are computed in local time. today runs from local midnight up to now;
// yesterday runs from the previous midnight to today's midnight, an end that fetchLocked treats as
// exclusive. Every other range gives none and uses a fixed look-back instead.
std::optional<std::pair<QDateTime, QDateTime>> SensorDatabase::calendarBounds(TimeRange range,
                                                                             const QDateTime &now)
{
    const QDateTime local = now.toLocalTime();
    const QDateTime startOfToday = local.date().startOfDay();
    switch (range) {
    case TimeRange::today:
        return std::pair{startOfToday, local};
    case TimeRange::yesterday:
        return std::pair{local.date().addDays(-1).startOfDay(), startOfToday};
    default:
        return std::nullopt;
    }
}

QString SensorDatabase::defaultPath()
{
    return Paths::appSupportFile(QStringLiteral("sensor_history.sqlite"));
}

SensorDatabase::SensorDatabase() : SensorDatabase(defaultPath()) {}

// A null clock falls back to the current system time. The clock alone decides log timestamps and
// query windows.
SensorDatabase::SensorDatabase(const QString &path, Clock clock)
    : m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTime(); }))
{
    if (path.isEmpty()) {
        Diagnostics::log(QStringLiteral("[DB] Could not resolve database path"));
        return;
    }
    // Creates any missing parent folders, since sqlite3_open creates the file but not its
    // directory.
    QDir().mkpath(QFileInfo(path).absolutePath());

    sqlite3 *db = nullptr;
    // sqlite3_open can return a handle even when it fails, so the handle is closed here and m_db
    // stays null.
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) != SQLITE_OK) {
        Diagnostics::log(QStringLiteral("[DB] Failed to open database: ")
                         + QString::fromUtf8(sqlite3_errmsg(db)));
        sqlite3_close(db);
        return;
    }
    m_db = db;
    // Runs on every open; IF NOT EXISTS makes both statements harmless on an existing file.
    execute(kCreateTable);
    execute(kCreateIndex);
    Diagnostics::log(QStringLiteral("[DB] Opened at ") + path);
}

SensorDatabase::~SensorDatabase()
{
    // m_db may be null after a failed open; closing a null handle does nothing.
    sqlite3_close(m_db);
}

// Runs SQL that returns no rows and reports whether it succeeded, logging SQLite's message on
// failure. It is used for schema setup and for transaction control.
bool SensorDatabase::execute(const char *sql)
{
    char *message = nullptr;
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK && message)
        Diagnostics::log(QStringLiteral("[DB] Error: ") + QString::fromUtf8(message));
    sqlite3_free(message);
    return rc == SQLITE_OK;
}

void SensorDatabase::reportError() const
{
    Diagnostics::log(QStringLiteral("[DB] Error: ") + QString::fromUtf8(sqlite3_errmsg(m_db)));
}

qint64 SensorDatabase::nowSeconds() const
{
    return secondsOf(m_clock());
}

// Example: for hour with the clock at 10000 s, start is 6400 and there is no end. For today and
// yesterday, both ends come from calendarBounds.
SensorDatabase::Window SensorDatabase::windowOf(TimeRange range) const
{
    if (const auto bounds = calendarBounds(range, m_clock()))
        return {secondsOf(bounds->first), secondsOf(bounds->second)};
    return {nowSeconds() - kLookBack[int(range)], std::nullopt};
}

// Every sensor in one call gets the same timestamp and is stored under its display name. A failed
// step is not reported, and the loop goes on.
void SensorDatabase::log(const QList<SensorReading> &sensors)
{
    std::lock_guard lock(m_mutex);
    if (!m_db)
        return;
    const qint64 timestamp = nowSeconds();
    Statement insert(m_db, kInsert);
    if (!insert.ok())
        return;
    for (const SensorReading &sensor : sensors) {
        insert.bind(1, timestamp);
        insert.bind(2, sensor.displayName());
        insert.bind(3, sensor.tempF);
        insert.bind(4, sensor.humidity);
        insert.step();
        insert.reset();
    }
}

void SensorDatabase::importHistory(const QString &name, const QList<GoveeHistoryRecord> &records)
{
    std::lock_guard lock(m_mutex);
    if (!m_db)
        return;

    QList<GoveeHistoryRecord> stored;
    stored.reserve(records.size());
    for (const GoveeHistoryRecord &record : records) {
        // Records with an invalid time or non-finite values are dropped before the span is
        // measured, so they cannot widen it.
        if (record.timestamp.isValid() && std::isfinite(record.tempF) && std::isfinite(record.humidity))
            stored.append(record);
    }
    // With no usable record, no transaction is opened and nothing is deleted.
    if (stored.isEmpty())
        return;
    const auto [oldest, newest] = std::minmax_element(
        stored.cbegin(), stored.cend(),
        [](const GoveeHistoryRecord &a, const GoveeHistoryRecord &b) { return a.timestamp < b.timestamp; });
    // Example: records at 1000 s and 5000 s delete this name's rows with timestamps 1000 through
    // 5000 inclusive, logged ones included, before the records are inserted. A repeated import
    // therefore replaces rows instead of duplicating them.
    const qint64 spanStart = secondsOf(oldest->timestamp);
    const qint64 spanEnd = secondsOf(newest->timestamp);

    if (!execute("BEGIN TRANSACTION;"))
        return;
    // Reports the failure, then gives the connection back as it was.
    const auto fail = [this](Statement &statement) {
        reportError();
        statement.finalize();
        execute("ROLLBACK;");
    };

    Statement remove(m_db, "DELETE FROM readings WHERE name = ? AND timestamp >= ? AND timestamp <= ?;");
    if (!remove.ok())
        return fail(remove);
    remove.bind(1, name);
    remove.bind(2, spanStart);
    remove.bind(3, spanEnd);
    if (remove.step() != SQLITE_DONE)
        return fail(remove);
    remove.finalize();

    Statement insert(m_db, kInsert);
    if (!insert.ok())
        return fail(insert);
    for (const GoveeHistoryRecord &record : stored) {
        insert.bind(1, secondsOf(record.timestamp));
        insert.bind(2, name);
        insert.bind(3, record.tempF);
        insert.bind(4, record.humidity);
        if (insert.step() != SQLITE_DONE)
            return fail(insert);
        insert.reset();
    }
    insert.finalize();

    // If COMMIT fails, the transaction is rolled back and the whole import is discarded.
    if (!execute("COMMIT;"))
        execute("ROLLBACK;");
}

QStringList SensorDatabase::allSensorNames() const
{
    std::lock_guard lock(m_mutex);
    QStringList names;
    // The semicolon is added here because fetchAll appends more conditions to the same text.
    Statement query(m_db, QByteArray(kDistinctNames) + ';');
    if (!query.ok())
        return names;
    while (query.step() == SQLITE_ROW) {
        if (auto name = query.text(0))
            names.append(*name);
    }
    return names;
}

QList<SensorDatabase::DataPoint> SensorDatabase::fetch(const QString &name, TimeRange range,
                                                       const QString &column) const
{
    // The column is checked before the lock is taken; an unknown column returns empty without
    // touching the database.
    if (!acceptedColumn(column))
        return {};
    std::lock_guard lock(m_mutex);
    return fetchLocked(name, range, column, windowOf(range));
}

// The caller must hold m_mutex and pass an accepted column.
QList<SensorDatabase::DataPoint> SensorDatabase::fetchLocked(const QString &name, TimeRange range,
                                                             const QString &column,
                                                             const Window &window) const
{
    QByteArray sql;
    const QByteArray col = column.toLatin1();
    // Month and year average each bucket instead of returning raw rows. A reading at 1000000 s
    // falls in month bucket 23 * 43200 = 993600 and is labelled by that bucket start. These ranges
    // have no end, so only the start is bound.
    if (range == TimeRange::month || range == TimeRange::year) {
        const QByteArray bucket = QByteArray::number(range == TimeRange::month ? kMonthBucket : kYearBucket);
        sql = "SELECT (timestamp / " + bucket + ") * " + bucket + " AS ts_bucket, AVG(" + col + ")\n"
              "FROM readings WHERE name = ? AND timestamp >= ?\n"
              "GROUP BY ts_bucket ORDER BY ts_bucket ASC;";
    } else if (window.end) {
        // The end is exclusive, so a reading at exactly midnight belongs to today, not to
        // yesterday.
        sql = "SELECT timestamp, " + col
              + " FROM readings WHERE name = ? AND timestamp >= ? AND timestamp < ? ORDER BY timestamp ASC;";
    } else {
        sql = "SELECT timestamp, " + col
              + " FROM readings WHERE name = ? AND timestamp >= ? ORDER BY timestamp ASC;";
    }

    QList<DataPoint> points;
    Statement query(m_db, sql);
    if (!query.ok())
        return points;
    query.bind(1, name);
    query.bind(2, window.start);
    if (window.end)
        query.bind(3, *window.end);
    while (query.step() == SQLITE_ROW) {
        // Timestamps come back as UTC QDateTimes. AVG also yields a value in column 1, so every
        // query shape is read the same way.
        points.append({QDateTime::fromSecsSinceEpoch(sqlite3_column_int64(query.get(), 0), Qt::UTC),
                       sqlite3_column_double(query.get(), 1)});
    }
    return points;
}

QHash<QString, QList<SensorDatabase::DataPoint>> SensorDatabase::fetchAll(TimeRange range,
                                                                          const QString &column) const
{
    if (!acceptedColumn(column))
        return {};
    std::lock_guard lock(m_mutex);
    // The window is taken once, so the name filter and every series share the same bounds even if
    // the clock moves in the meantime.
    const Window window = windowOf(range);

    // Only names with a row in the window: one index probe per stored name.
    QByteArray sql = QByteArray(kDistinctNames)
                     + "\n  AND EXISTS (SELECT 1 FROM readings AS r WHERE r.name = names.name"
                       " AND r.timestamp >= ?1"
                     + (window.end ? " AND r.timestamp < ?2" : "") + ");";
    QHash<QString, QList<DataPoint>> series;
    Statement names(m_db, sql);
    if (!names.ok())
        return series;
    // The numbered parameters ?1 and ?2 refer to the same bindings wherever they appear in the
    // spliced text. The EXISTS test is joined with AND to the final WHERE of kDistinctNames.
    names.bind(1, window.start);
    if (window.end)
        names.bind(2, *window.end);
    while (names.step() == SQLITE_ROW) {
        if (auto name = names.text(0))
            series.insert(*name, {});
    }
    // Each listed name then gets its full series from fetchLocked, still under the same lock.
    for (auto it = series.begin(); it != series.end(); ++it)
        it.value() = fetchLocked(it.key(), range, column, window);
    return series;
}

void SensorDatabase::rename(const QString &from, const QString &to)
{
    // Equal names return before locking. With no open database the statement fails to prepare and
    // nothing happens.
    if (from == to)
        return;
    std::lock_guard lock(m_mutex);
    Statement update(m_db, "UPDATE readings SET name = ? WHERE name = ?;");
    if (!update.ok())
        return;
    update.bind(1, to);
    update.bind(2, from);
    if (update.step() != SQLITE_DONE)
        return reportError();
    // sqlite3_changes counts the rows this UPDATE changed, so the log reports how many readings
    // moved.
    Diagnostics::log(QStringLiteral("[DB] Renamed '%1' → '%2' (%3 rows)")
                         .arg(from, to, QString::number(sqlite3_changes(m_db))));
}
