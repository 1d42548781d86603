#include "model/SensorDatabase.h"

#include "model/LocalDay.h"

#include "platform/Diagnostics.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

const char kCreateTable[] = "    CREATE TABLE IF NOT EXISTS readings (\n"
                            "        timestamp INTEGER NOT NULL,\n"
                            "        name      TEXT NOT NULL,\n"
                            "        temp_f    REAL NOT NULL,\n"
                            "        humidity  REAL NOT NULL\n"
                            "    );";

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

constexpr qint64 kMonthBucket = 43200;
constexpr qint64 kYearBucket = 259200;

// Whole seconds since 1970 UTC, truncated toward zero.
qint64 secondsOf(const QDateTime &moment)
{
    return moment.toMSecsSinceEpoch() / 1000;
}

bool acceptedColumn(const QString &column)
{
    return column == SensorDatabase::temperatureColumn || column == SensorDatabase::humidityColumn;
}

// One prepared statement, finalised when it goes out of scope.
class Statement
{
public:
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
    void bind(int index, const QString &text)
    {
        const QByteArray utf8 = text.toUtf8();
        sqlite3_bind_text(m_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    }
    int step() { return sqlite3_step(m_stmt); }
    void reset() { sqlite3_reset(m_stmt); }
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

namespace {

// The mean of a bucket as SQLite's AVG() gives it: the values added in the
// order the rows are read, then divided by their count; NULL values are left
// out, a bucket with none gives NULL (read as 0), and so does a NaN mean.
// Newer SQLite versions (3.43 on) sum with error compensation instead, so
// the bucket means are only computed here for the versions this matches.
struct BucketMean
{
    double sum = 0;
    qint64 count = 0;

    void add(sqlite3_stmt *row, int column)
    {
        sqlite3_value *value = sqlite3_column_value(row, column);
        if (sqlite3_value_type(value) == SQLITE_NULL)
            return;
        sum += sqlite3_value_double(value);
        ++count;
    }
    double value() const
    {
        if (count == 0)
            return 0;
        const double mean = sum / double(count);
        return std::isnan(mean) ? 0 : mean;
    }
};

bool sumsInRowOrder()
{
    static const bool plain = sqlite3_libversion_number() < 3043000;
    return plain;
}

// Turns rows of (timestamp, temperature, humidity), oldest first, into the
// two series of a range: the rows themselves, or the bucket means.
class SeriesBuilder
{
public:
    // Called with each bucket as it is finished.
    using Finished = std::function<void(qint64 start, const BucketMean &temperature, const BucketMean &humidity)>;

    SeriesBuilder(qint64 bucket, QList<SensorDatabase::DataPoint> &temperature,
                  QList<SensorDatabase::DataPoint> &humidity, Finished finished = {})
        : m_bucket(bucket), m_temperature(temperature), m_humidity(humidity), m_finished(std::move(finished))
    {
    }

    // Appends a whole bucket summed before; the open one is finished first.
    void addBucket(qint64 start, const BucketMean &temperature, const BucketMean &humidity)
    {
        finish();
        const QDateTime moment = QDateTime::fromSecsSinceEpoch(start, Qt::UTC);
        m_temperature.append({moment, temperature.value()});
        m_humidity.append({moment, humidity.value()});
    }

    void add(sqlite3_stmt *row, qint64 timestamp, int firstValue)
    {
        if (m_bucket == 0) {
            const QDateTime moment = QDateTime::fromSecsSinceEpoch(timestamp, Qt::UTC);
            m_temperature.append({moment, sqlite3_column_double(row, firstValue)});
            m_humidity.append({moment, sqlite3_column_double(row, firstValue + 1)});
            return;
        }
        const qint64 start = (timestamp / m_bucket) * m_bucket;
        if (!m_open || start != m_start) {
            finish();
            m_open = true;
            m_start = start;
        }
        m_meanT.add(row, firstValue);
        m_meanH.add(row, firstValue + 1);
    }

    void finish()
    {
        if (!m_open)
            return;
        const QDateTime moment = QDateTime::fromSecsSinceEpoch(m_start, Qt::UTC);
        m_temperature.append({moment, m_meanT.value()});
        m_humidity.append({moment, m_meanH.value()});
        if (m_finished)
            m_finished(m_start, m_meanT, m_meanH);
        m_open = false;
        m_meanT = {};
        m_meanH = {};
    }

private:
    qint64 m_bucket;
    QList<SensorDatabase::DataPoint> &m_temperature;
    QList<SensorDatabase::DataPoint> &m_humidity;
    bool m_open = false;
    qint64 m_start = 0;
    BucketMean m_meanT;
    BucketMean m_meanH;
    Finished m_finished;
};

qint64 bucketOf(SensorDatabase::TimeRange range)
{
    switch (range) {
    case SensorDatabase::TimeRange::month:
        return kMonthBucket;
    case SensorDatabase::TimeRange::year:
        return kYearBucket;
    default:
        return 0;
    }
}

} // namespace

struct SensorDatabase::YearBuckets
{
    struct Sums
    {
        BucketMean temperature;
        BucketMean humidity;
    };
    // By a name's UTF-8 bytes, then bucket start. Only whole buckets of the
    // window they were read in are kept, so none depends on where the window
    // starts; the next read drops the ones its window has left behind.
    QHash<QByteArray, QMap<qint64, Sums>> byName;

    static bool keepable(qint64 start, const Window &window) { return start > 0 && start >= window.start; }

    // A log at `timestamp` changes the bucket it falls in.
    void logged(const QByteArray &name, qint64 timestamp)
    {
        const auto found = byName.find(name);
        if (found != byName.end())
            found->remove((timestamp / kYearBucket) * kYearBucket);
    }
};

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
    return {};
}

std::optional<SensorDatabase::TimeRange> SensorDatabase::timeRangeFromLabel(const QString &text)
{
    for (TimeRange range : allTimeRanges()) {
        if (label(range) == text)
            return range;
    }
    return std::nullopt;
}

std::optional<std::pair<QDateTime, QDateTime>> SensorDatabase::calendarBounds(TimeRange range,
                                                                             const QDateTime &now)
{
    const QDateTime local = now.toLocalTime();
    const QDateTime startOfToday = LocalDay::firstMoment(local.date());
    switch (range) {
    case TimeRange::today:
        return std::pair{startOfToday, local};
    case TimeRange::yesterday:
        return std::pair{LocalDay::firstMoment(local.date().addDays(-1)), startOfToday};
    default:
        return std::nullopt;
    }
}

QString SensorDatabase::defaultPath()
{
    return Paths::appSupportFile(QStringLiteral("sensor_history.sqlite"));
}

SensorDatabase::SensorDatabase() : SensorDatabase(defaultPath()) {}

SensorDatabase::SensorDatabase(const QString &path, Clock clock)
    : m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTime(); })),
      m_path(path),
      m_yearBuckets(std::make_unique<YearBuckets>())
{
    if (path.isEmpty()) {
        Diagnostics::log(QStringLiteral("[DB] Could not resolve database path"));
        return;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!openLocked())
        return;
    QString message;
    const int rc = createSchemaLocked(true, &message);
    if (damaged(rc))
        setAsideLocked(message);
    else if (rc == SQLITE_OK)
        schemaReadyLocked();
}

bool SensorDatabase::damaged(int rc)
{
    return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
}

bool SensorDatabase::openLocked()
{
    // Our own lock serialises every use of the connection, so SQLite's
    // per-call locking of it is left out.
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(m_path).constData(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr)
        != SQLITE_OK) {
        Diagnostics::log(QStringLiteral("[DB] Failed to open database: ")
                         + QString::fromUtf8(sqlite3_errmsg(db)));
        sqlite3_close(db);
        return false;
    }
    m_db = db;
    return true;
}

int SensorDatabase::createSchemaLocked(bool report, QString *message)
{
    for (const char *sql : {kCreateTable, kCreateIndex}) {
        const int rc = report ? execute(sql) : sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            *message = QString::fromUtf8(sqlite3_errmsg(m_db));
            return rc;
        }
    }
    return SQLITE_OK;
}

void SensorDatabase::schemaReadyLocked()
{
    m_schemaReady = true;
    Diagnostics::log(QStringLiteral("[DB] Opened at ") + m_path);
}

bool SensorDatabase::setAsideLocked(const QString &reason)
{
    sqlite3_close(m_db);
    m_db = nullptr;
    m_schemaReady = false;
    m_dataVersion = -1;
    ++m_generation;
    m_yearBuckets->byName.clear();

    // Never deleted, and an earlier damaged file is kept too.
    QString kept = m_path + QStringLiteral(".bad");
    for (int n = 2; QFileInfo::exists(kept); ++n)
        kept = m_path + QStringLiteral(".bad.") + QString::number(n);
    if (!QFile::rename(m_path, kept)) {
        Diagnostics::log(QStringLiteral("[DB] %1 is damaged (%2) and could not be moved aside; "
                                        "history is not kept")
                             .arg(m_path, reason));
        return false;
    }
    // A journal left beside it belongs to the damaged file: a new database
    // must not roll it back into itself.
    for (const QString &suffix : {QStringLiteral("-journal"), QStringLiteral("-wal"), QStringLiteral("-shm")})
        if (QFileInfo::exists(m_path + suffix))
            QFile::rename(m_path + suffix, kept + suffix);
    Diagnostics::log(QStringLiteral("[DB] %1 is damaged (%2); kept it as %3 and started a new history")
                         .arg(m_path, reason, kept));
    if (!openLocked())
        return false;
    QString message;
    if (createSchemaLocked(true, &message) != SQLITE_OK)
        return false;
    schemaReadyLocked();
    return true;
}

void SensorDatabase::storingLocked(bool stored, const QString &message)
{
    if (stored == m_storing)
        return;
    m_storing = stored;
    Diagnostics::log(stored ? QStringLiteral("[DB] Readings are stored again")
                            : QStringLiteral("[DB] Readings are not being stored: ") + message);
}

SensorDatabase::~SensorDatabase()
{
    sqlite3_close(m_db);
}

int SensorDatabase::execute(const char *sql)
{
    char *message = nullptr;
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK && message)
        Diagnostics::log(QStringLiteral("[DB] Error: ") + QString::fromUtf8(message));
    sqlite3_free(message);
    return rc;
}

void SensorDatabase::reportError() const
{
    Diagnostics::log(QStringLiteral("[DB] Error: ") + QString::fromUtf8(sqlite3_errmsg(m_db)));
}

qint64 SensorDatabase::nowSeconds() const
{
    return secondsOf(m_clock());
}

SensorDatabase::Window SensorDatabase::windowOf(TimeRange range) const
{
    return windowAt(range, m_clock());
}

SensorDatabase::Window SensorDatabase::windowAt(TimeRange range, const QDateTime &now)
{
    if (const auto bounds = calendarBounds(range, now))
        return {secondsOf(bounds->first), secondsOf(bounds->second)};
    return {secondsOf(now) - kLookBack[int(range)], std::nullopt};
}

quint64 SensorDatabase::generationLocked() const
{
    // Our own writes bump the generation themselves; a commit by another
    // connection changes the file's data version. When that cannot be read,
    // assume a change.
    Statement query(m_db, "PRAGMA data_version;");
    if (query.ok() && query.step() == SQLITE_ROW) {
        const qint64 dataVersion = sqlite3_column_int64(query.get(), 0);
        if (dataVersion != m_dataVersion) {
            m_dataVersion = dataVersion;
            ++m_generation;
            m_yearBuckets->byName.clear();
        }
    } else {
        ++m_generation;
        m_yearBuckets->byName.clear();
    }
    return m_generation;
}

SensorDatabase::Version SensorDatabase::version() const
{
    std::lock_guard lock(m_mutex);
    const quint64 generation = generationLocked();
    return {nowSeconds(), generation};
}

void SensorDatabase::log(const QList<SensorReading> &sensors)
{
    std::lock_guard lock(m_mutex);
    ++m_generation;
    if (!m_db || sensors.isEmpty())
        return;
    QString message;
    if (!m_schemaReady) {
        // Set up at the first minute that can, e.g. once a full disk has room.
        const int rc = createSchemaLocked(false, &message);
        if (damaged(rc) && !setAsideLocked(message))
            return;
        if (rc == SQLITE_OK)
            schemaReadyLocked();
    }
    const qint64 timestamp = nowSeconds();
    int rc = insertLocked(sensors, timestamp, &message);
    if (damaged(rc) && setAsideLocked(message))
        rc = insertLocked(sensors, timestamp, &message);
    storingLocked(rc == SQLITE_OK, message);
}

int SensorDatabase::insertLocked(const QList<SensorReading> &sensors, qint64 timestamp, QString *message)
{
    if (!m_db) {
        *message = QStringLiteral("no database");
        return SQLITE_CANTOPEN;
    }
    Statement insert(m_db, kInsert);
    if (!insert.ok()) {
        *message = QString::fromUtf8(sqlite3_errmsg(m_db));
        return sqlite3_errcode(m_db);
    }
    // Each row is committed by itself; a failed row does not stop the others.
    int result = SQLITE_OK;
    for (const SensorReading &sensor : sensors) {
        m_yearBuckets->logged(sensor.displayName().toUtf8(), timestamp);
        insert.bind(1, timestamp);
        insert.bind(2, sensor.displayName());
        insert.bind(3, sensor.tempF);
        insert.bind(4, sensor.humidity);
        const int rc = insert.step();
        if (rc != SQLITE_DONE && result == SQLITE_OK) {
            result = rc;
            *message = QString::fromUtf8(sqlite3_errmsg(m_db));
        }
        insert.reset();
    }
    return result;
}

void SensorDatabase::importHistory(const QString &name, const QList<GoveeHistoryRecord> &records)
{
    std::lock_guard lock(m_mutex);
    ++m_generation;
    m_yearBuckets->byName.clear();
    if (!m_db)
        return;

    QList<GoveeHistoryRecord> stored;
    stored.reserve(records.size());
    for (const GoveeHistoryRecord &record : records) {
        if (record.timestamp.isValid() && std::isfinite(record.tempF) && std::isfinite(record.humidity))
            stored.append(record);
    }
    if (stored.isEmpty())
        return;
    const auto [oldest, newest] = std::minmax_element(
        stored.cbegin(), stored.cend(),
        [](const GoveeHistoryRecord &a, const GoveeHistoryRecord &b) { return a.timestamp < b.timestamp; });
    const qint64 spanStart = secondsOf(oldest->timestamp);
    const qint64 spanEnd = secondsOf(newest->timestamp);

    if (execute("BEGIN TRANSACTION;") != SQLITE_OK)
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

    if (execute("COMMIT;") != SQLITE_OK)
        execute("ROLLBACK;");
}

QStringList SensorDatabase::allSensorNames() const
{
    std::lock_guard lock(m_mutex);
    QStringList names;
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
    if (!acceptedColumn(column))
        return {};
    std::lock_guard lock(m_mutex);
    return fetchLocked(name, range, column, windowOf(range));
}

QList<SensorDatabase::DataPoint> SensorDatabase::fetchLocked(const QString &name, TimeRange range,
                                                             const QString &column,
                                                             const Window &window) const
{
    QByteArray sql;
    const QByteArray col = column.toLatin1();
    if (range == TimeRange::month || range == TimeRange::year) {
        const QByteArray bucket = QByteArray::number(range == TimeRange::month ? kMonthBucket : kYearBucket);
        sql = "SELECT (timestamp / " + bucket + ") * " + bucket + " AS ts_bucket, AVG(" + col + ")\n"
              "FROM readings WHERE name = ? AND timestamp >= ?\n"
              "GROUP BY ts_bucket ORDER BY ts_bucket ASC;";
    } else if (window.end) {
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
    const Window window = windowOf(range);

    QHash<QString, QList<DataPoint>> series;
    for (const QString &name : namesInWindowLocked(window))
        series.insert(name, {});
    for (auto it = series.begin(); it != series.end(); ++it)
        it.value() = fetchLocked(it.key(), range, column, window);
    return series;
}

void SensorDatabase::yearSeriesLocked(const QString &name, const Window &window, QList<DataPoint> &temperature,
                                      QList<DataPoint> &humidity) const
{
    temperature.clear();
    humidity.clear();
    const QByteArray bytes = name.toUtf8();
    auto &sums = m_yearBuckets->byName[bytes];
    sums.erase(sums.begin(), sums.lowerBound(window.start));
    const auto known = sums;
    SeriesBuilder series(kYearBucket, temperature, humidity,
                         [&sums, &window](qint64 start, const BucketMean &t, const BucketMean &h) {
                             if (YearBuckets::keepable(start, window))
                                 sums.insert(start, {t, h});
                         });

    // Reads the rows of [from, to) (no end without `to`) through the index;
    // false for a timestamp that is not an integer or a failed query.
    const auto read = [&](qint64 from, std::optional<qint64> to) {
        QByteArray sql = "SELECT timestamp, temp_f, humidity FROM readings WHERE name = ? AND timestamp >= ?";
        if (to)
            sql += " AND timestamp < ?";
        sql += " ORDER BY timestamp ASC;";
        Statement query(m_db, sql);
        if (!query.ok())
            return false;
        query.bind(1, name);
        query.bind(2, from);
        if (to)
            query.bind(3, *to);
        while (query.step() == SQLITE_ROW) {
            if (sqlite3_column_type(query.get(), 0) != SQLITE_INTEGER)
                return false;
            series.add(query.get(), sqlite3_column_int64(query.get(), 0), 1);
        }
        return true;
    };
    // The kept buckets in order, and the rows between and after them.
    qint64 from = window.start;
    bool complete = true;
    for (auto it = known.cbegin(); complete && it != known.cend(); ++it) {
        if (from < it.key())
            complete = read(from, it.key());
        if (complete) {
            series.addBucket(it.key(), it->temperature, it->humidity);
            from = it.key() + kYearBucket;
        }
    }
    if (complete && read(from, std::nullopt)) {
        series.finish();
        return;
    }
    // Read as SQL does instead, and keep nothing for this name.
    m_yearBuckets->byName.remove(bytes);
    temperature = fetchLocked(name, TimeRange::year, temperatureColumn, window);
    humidity = fetchLocked(name, TimeRange::year, humidityColumn, window);
}

QStringList SensorDatabase::namesInWindowLocked(const Window &window) const
{
    // Only names with a row in the window: one index probe per stored name.
    const QByteArray sql = QByteArray(kDistinctNames)
                           + "\n  AND EXISTS (SELECT 1 FROM readings AS r WHERE r.name = names.name"
                             " AND r.timestamp >= ?1"
                           + (window.end ? " AND r.timestamp < ?2" : "") + ");";
    QStringList names;
    Statement query(m_db, sql);
    if (!query.ok())
        return names;
    query.bind(1, window.start);
    if (window.end)
        query.bind(2, *window.end);
    while (query.step() == SQLITE_ROW) {
        if (auto name = query.text(0))
            names.append(*name);
    }
    return names;
}

void SensorDatabase::rename(const QString &from, const QString &to)
{
    if (from == to)
        return;
    std::lock_guard lock(m_mutex);
    ++m_generation;
    m_yearBuckets->byName.clear();
    Statement update(m_db, "UPDATE readings SET name = ? WHERE name = ?;");
    if (!update.ok())
        return;
    update.bind(1, to);
    update.bind(2, from);
    if (update.step() != SQLITE_DONE)
        return reportError();
    Diagnostics::log(QStringLiteral("[DB] Renamed '%1' → '%2' (%3 rows)")
                         .arg(from, to, QString::number(sqlite3_changes(m_db))));
}


void SensorDatabase::fetchBothLocked(const QString &name, TimeRange range, const Window &window,
                                     QList<DataPoint> &temperature, QList<DataPoint> &humidity) const
{
    temperature.clear();
    humidity.clear();
    const qint64 bucket = bucketOf(range);
    const auto separately = [&] {
        temperature = fetchLocked(name, range, temperatureColumn, window);
        humidity = fetchLocked(name, range, humidityColumn, window);
    };
    if (bucket != 0 && !sumsInRowOrder())
        return separately();

    // The rows in the order of the (name, timestamp) index, as the queries
    // of each column read them.
    QByteArray sql = "SELECT timestamp, temp_f, humidity FROM readings WHERE name = ? AND timestamp >= ?";
    if (window.end && bucket == 0)
        sql += " AND timestamp < ?";
    sql += " ORDER BY timestamp ASC;";
    Statement query(m_db, sql);
    if (!query.ok())
        return;
    query.bind(1, name);
    query.bind(2, window.start);
    if (window.end && bucket == 0)
        query.bind(3, *window.end);
    SeriesBuilder series(bucket, temperature, humidity);
    while (query.step() == SQLITE_ROW) {
        // A timestamp that is not an integer buckets differently in SQL.
        if (bucket != 0 && sqlite3_column_type(query.get(), 0) != SQLITE_INTEGER) {
            query.finalize();
            return separately();
        }
        series.add(query.get(), sqlite3_column_int64(query.get(), 0), 1);
    }
    series.finish();
}

SensorDatabase::SeriesPair SensorDatabase::fetchBoth(TimeRange range, const std::optional<QString> &name,
                                                     Version *readAt) const
{
    std::lock_guard lock(m_mutex);
    SeriesPair pair;
    const quint64 generation = m_db ? generationLocked() : ++m_generation;
    const QDateTime now = m_clock();
    if (readAt)
        *readAt = {secondsOf(now), generation};
    const Window window = windowAt(range, now);

    if (name) {
        QList<DataPoint> &temperature = pair.temperature[*name];
        QList<DataPoint> &humidity = pair.humidity[*name];
        if (m_db)
            fetchBothLocked(*name, range, window, temperature, humidity);
        return pair;
    }
    if (!m_db)
        return pair;

    for (const QString &text : namesInWindowLocked(window)) {
        pair.temperature.insert(text, {});
        pair.humidity.insert(text, {});
    }

    std::vector<QString> pending;
    for (auto it = pair.temperature.cbegin(); it != pair.temperature.cend(); ++it)
        pending.push_back(it.key());
    if (range == TimeRange::year && sumsInRowOrder()) {
        // Names read before need only the buckets no longer kept; otherwise
        // one pass over the table reads them all.
        const bool known = std::all_of(pending.cbegin(), pending.cend(), [this](const QString &key) {
            return m_yearBuckets->byName.contains(key.toUtf8());
        });
        if (!known)
            pending = scanTableLocked(window, pair);
        for (const QString &key : pending)
            yearSeriesLocked(key, window, pair.temperature[key], pair.humidity[key]);
        return pair;
    }
    for (const QString &key : pending)
        fetchBothLocked(key, range, window, pair.temperature[key], pair.humidity[key]);
    return pair;
}

std::vector<QString> SensorDatabase::scanTableLocked(const Window &window, SeriesPair &pair) const
{
    // Reading the table once in row order is much cheaper than one index walk
    // (with a table lookup per row) for each name when the window covers most
    // rows. Row order gives the index's order for a name as long as its
    // timestamps never go back; a name whose rows do (rows imported later
    // for an earlier time), or whose timestamp is not an integer, is read
    // through the index afterwards instead.
    struct Entry
    {
        QString name;
        QByteArray bytes;
        std::optional<SeriesBuilder> series;
        size_t next = SIZE_MAX; // the entry of the row after this one's, last time
        qint64 last = 0;
        bool seen = false;
        bool viaIndex = false;
    };
    std::vector<Entry> entries;
    entries.reserve(size_t(pair.temperature.size()));
    for (auto it = pair.temperature.begin(); it != pair.temperature.end(); ++it) {
        Entry &entry = entries.emplace_back();
        entry.name = it.key();
        entry.bytes = it.key().toUtf8();
        m_yearBuckets->byName.insert(entry.bytes, {});
    }
    // The sums are kept as they are finished (no name is added to the kept
    // ones from here on, so the references stay valid).
    for (Entry &entry : entries) {
        auto &sums = m_yearBuckets->byName[entry.bytes];
        entry.series.emplace(kYearBucket, pair.temperature[entry.name], pair.humidity[entry.name],
                             [&sums, &window](qint64 start, const BucketMean &t, const BucketMean &h) {
                                 if (YearBuckets::keepable(start, window))
                                     sums.insert(start, {t, h});
                             });
    }
    std::unordered_map<std::string_view, size_t> byName;
    for (size_t i = 0; i < entries.size(); ++i)
        byName.emplace(std::string_view(entries[i].bytes.constData(), size_t(entries[i].bytes.size())), i);

    std::vector<QString> viaIndex;
    // The window is applied here rather than in SQL: for integer timestamps
    // the comparison is the same, and any other timestamp sends its name
    // through the index anyway.
    Statement query(m_db, "SELECT name, timestamp, temp_f, humidity FROM readings ORDER BY rowid;");
    if (!query.ok()) {
        for (const Entry &entry : entries) {
            viaIndex.push_back(entry.name);
            m_yearBuckets->byName.remove(entry.bytes);
        }
        return viaIndex;
    }
    // The connection has no mutex of its own (our lock guards it), so the
    // column values may be read directly.
    sqlite3_stmt *row = query.get();
    size_t previous = entries.size();
    while (query.step() == SQLITE_ROW) {
        // Only text names equal to a listed name byte for byte, as the
        // index's "name = ?" finds them.
        sqlite3_value *nameValue = sqlite3_column_value(row, 0);
        if (sqlite3_value_type(nameValue) != SQLITE_TEXT)
            continue;
        const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(nameValue));
        const std::string_view rowName(text, size_t(sqlite3_value_bytes(nameValue)));
        // The minute log writes the names in turn: try the name that followed
        // the previous row's name last time first.
        size_t index = previous < entries.size() ? entries[previous].next : entries.size();
        if (index >= entries.size() || std::string_view(entries[index].bytes.constData(),
                                                        size_t(entries[index].bytes.size())) != rowName) {
            const auto found = byName.find(rowName);
            if (found == byName.end())
                continue;
            index = found->second;
            if (previous < entries.size())
                entries[previous].next = index;
        }
        previous = index;
        Entry &entry = entries[index];
        if (entry.viaIndex)
            continue;
        sqlite3_value *timeValue = sqlite3_column_value(row, 1);
        if (sqlite3_value_type(timeValue) != SQLITE_INTEGER) {
            entry.viaIndex = true;
            continue;
        }
        const qint64 timestamp = sqlite3_value_int64(timeValue);
        if (timestamp < window.start || (window.end && timestamp >= *window.end))
            continue;
        if (entry.seen && timestamp < entry.last) {
            entry.viaIndex = true;
            continue;
        }
        entry.seen = true;
        entry.last = timestamp;
        entry.series->add(row, timestamp, 2);
    }
    for (Entry &entry : entries) {
        if (entry.viaIndex)
            viaIndex.push_back(entry.name);
        else
            entry.series->finish();
    }
    // What was kept for them before their rows went back in time is no good.
    for (const Entry &entry : entries)
        if (entry.viaIndex)
            m_yearBuckets->byName.remove(entry.bytes);
    return viaIndex;
}
