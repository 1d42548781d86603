#include "model/SensorDatabase.h"

#include "model/LocalDay.h"

#include "platform/Diagnostics.h"
#include "platform/KeptCopy.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>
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

// Each bound by itself, so each is one probe of the table's b-tree; both
// aggregates in one SELECT would read every row.
const char kRowidBounds[] = "SELECT (SELECT min(rowid) FROM readings), (SELECT max(rowid) FROM readings);";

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

// One value of a row as a mean reads it.
struct RawValue
{
    double value = 0;
    bool null = false;

    static RawValue of(sqlite3_stmt *row, int column)
    {
        sqlite3_value *value = sqlite3_column_value(row, column);
        if (sqlite3_value_type(value) == SQLITE_NULL)
            return {0, true};
        return {sqlite3_value_double(value), false};
    }
};

// The mean of a bucket as SQLite's AVG() gives it: the values added in the
// order the rows are read, then divided by their count; NULL values are left
// out, a bucket with none gives NULL (read as 0), and so does a NaN mean.
// Newer SQLite versions (3.43 on) sum with error compensation instead, so
// the bucket means are only computed here for the versions this matches.
struct BucketMean
{
    double sum = 0;
    qint64 count = 0;

    void add(const RawValue &value)
    {
        if (value.null)
            return;
        sum += value.value;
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
        append(start, temperature, humidity);
    }

    // Appends a bucket whose rows were all summed elsewhere, as if they had
    // been added here.
    void addFinished(qint64 start, const BucketMean &temperature, const BucketMean &humidity)
    {
        addBucket(start, temperature, humidity);
        if (m_finished)
            m_finished(start, temperature, humidity);
    }

    void add(sqlite3_stmt *row, qint64 timestamp, int firstValue)
    {
        if (m_bucket == 0) {
            const QDateTime moment = QDateTime::fromSecsSinceEpoch(timestamp, Qt::UTC);
            m_temperature.append({moment, sqlite3_column_double(row, firstValue)});
            m_humidity.append({moment, sqlite3_column_double(row, firstValue + 1)});
            return;
        }
        add(bucketStart(timestamp, m_bucket), RawValue::of(row, firstValue), RawValue::of(row, firstValue + 1));
    }

    // The values of one row of the bucket at `start`.
    void add(qint64 start, const RawValue &temperature, const RawValue &humidity)
    {
        if (!m_open || start != m_start) {
            finish();
            m_open = true;
            m_start = start;
        }
        m_meanT.add(temperature);
        m_meanH.add(humidity);
    }

    void finish()
    {
        if (!m_open)
            return;
        append(m_start, m_meanT, m_meanH);
        if (m_finished)
            m_finished(m_start, m_meanT, m_meanH);
        m_open = false;
        m_meanT = {};
        m_meanH = {};
    }

    // The start of the bucket `timestamp` falls in, as SQL's integer division
    // gives it.
    static qint64 bucketStart(qint64 timestamp, qint64 bucket) { return (timestamp / bucket) * bucket; }

private:
    void append(qint64 start, const BucketMean &temperature, const BucketMean &humidity)
    {
        const QDateTime moment = QDateTime::fromSecsSinceEpoch(start, Qt::UTC);
        m_temperature.append({moment, temperature.value()});
        m_humidity.append({moment, humidity.value()});
    }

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
            found->remove(SeriesBuilder::bucketStart(timestamp, kYearBucket));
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
    const QString kept = KeptCopy::keep(m_path);
    if (kept.isEmpty()) {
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

// The listed names of a full-table pass, found by the bytes of a row's name.
struct SensorDatabase::ScanNames
{
    std::vector<QByteArray> bytes;
    std::unordered_map<std::string_view, size_t> index;

    explicit ScanNames(std::vector<QByteArray> names) : bytes(std::move(names))
    {
        for (size_t i = 0; i < bytes.size(); ++i)
            index.emplace(view(i), i);
    }
    std::string_view view(size_t i) const { return {bytes[i].constData(), size_t(bytes[i].size())}; }
};

// What one rowid range of a full-table pass found for each name. A bucket
// mean must add its values in row order starting from 0, so a bucket cut by
// the range's ends cannot be summed here: the first and last buckets met keep
// their values, and only the buckets that began and ended within the range
// are summed.
struct SensorDatabase::RowRange
{
    struct Values
    {
        RawValue temperature;
        RawValue humidity;
    };
    struct Bucket
    {
        qint64 start = 0;
        std::vector<Values> rows;
        BucketMean temperature;
        BucketMean humidity;
    };
    struct Name
    {
        bool viaIndex = false;
        bool seen = false;
        qint64 first = 0; // the first and last timestamp within the window
        qint64 last = 0;
        Bucket head; // may go on from the range before
        std::vector<Bucket> middle; // summed, without their values
        std::optional<Bucket> tail; // may go on in the range after

        void add(qint64 timestamp, const Values &values)
        {
            const qint64 start = SeriesBuilder::bucketStart(timestamp, kYearBucket);
            if (!seen) {
                seen = true;
                first = timestamp;
                head.start = start;
            }
            last = timestamp;
            if (!tail && start == head.start) {
                head.rows.push_back(values);
                return;
            }
            if (tail && start != tail->start) {
                middle.push_back({tail->start, {}, tail->temperature, tail->humidity});
                tail->rows.clear();
                tail->temperature = {};
                tail->humidity = {};
            }
            if (!tail)
                tail = Bucket{};
            tail->start = start;
            tail->rows.push_back(values);
            tail->temperature.add(values.temperature);
            tail->humidity.add(values.humidity);
        }
    };

    std::vector<Name> names;
    // The query could be run; every row of the range was read.
    bool started = false;
    bool complete = false;

    // Reads the rows with rowids in [first, last] in row order.
    void read(sqlite3 *db, qint64 firstRowid, qint64 lastRowid, const ScanNames &listed, const Window &window)
    {
        names.assign(listed.bytes.size(), {});
        // The window is applied here rather than in SQL: for integer
        // timestamps the comparison is the same, and any other timestamp
        // sends its name through the index anyway.
        Statement query(db, "SELECT name, timestamp, temp_f, humidity FROM readings"
                            " WHERE rowid BETWEEN ? AND ? ORDER BY rowid;");
        if (!query.ok())
            return;
        started = true;
        query.bind(1, firstRowid);
        query.bind(2, lastRowid);
        // The minute log writes the names in turn: try the name that followed
        // the previous row's name last time first.
        std::vector<size_t> next(names.size(), SIZE_MAX);
        // Each connection here is used by one thread at a time, so the column
        // values may be read directly.
        sqlite3_stmt *row = query.get();
        size_t previous = names.size();
        int rc;
        while ((rc = query.step()) == SQLITE_ROW) {
            // Only text names equal to a listed name byte for byte, as the
            // index's "name = ?" finds them.
            sqlite3_value *nameValue = sqlite3_column_value(row, 0);
            if (sqlite3_value_type(nameValue) != SQLITE_TEXT)
                continue;
            const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(nameValue));
            const std::string_view rowName(text, size_t(sqlite3_value_bytes(nameValue)));
            size_t index = previous < names.size() ? next[previous] : names.size();
            if (index >= names.size() || listed.view(index) != rowName) {
                const auto found = listed.index.find(rowName);
                if (found == listed.index.end())
                    continue;
                index = found->second;
                if (previous < names.size())
                    next[previous] = index;
            }
            previous = index;
            Name &name = names[index];
            if (name.viaIndex)
                continue;
            sqlite3_value *timeValue = sqlite3_column_value(row, 1);
            if (sqlite3_value_type(timeValue) != SQLITE_INTEGER) {
                name.viaIndex = true;
                continue;
            }
            const qint64 timestamp = sqlite3_value_int64(timeValue);
            if (timestamp < window.start || (window.end && timestamp >= *window.end))
                continue;
            if (name.seen && timestamp < name.last) {
                name.viaIndex = true;
                continue;
            }
            name.add(timestamp, {RawValue::of(row, 2), RawValue::of(row, 3)});
        }
        complete = rc == SQLITE_DONE;
    }
};

void SensorDatabase::setScanSplit(const ScanSplit &split)
{
    std::lock_guard lock(m_mutex);
    m_scanSplit = split;
}

std::vector<SensorDatabase::RowRange> SensorDatabase::readRowRangesLocked(const ScanNames &names,
                                                                         const Window &window) const
{
    const auto whole = [&] {
        std::vector<RowRange> ranges(1);
        ranges[0].read(m_db, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max(), names,
                       window);
        return ranges;
    };
    // One pass costs SQLite alone over a second on a year of ten sensors, so
    // a large table is read in rowid ranges at once, each by a connection of
    // its own. While this statement is open, its read transaction keeps any
    // writer from committing (rollback journal), so every connection reads
    // the same rows; with a write-ahead log it would not.
    Statement bounds(m_db, kRowidBounds);
    if (!bounds.ok() || bounds.step() != SQLITE_ROW || sqlite3_column_type(bounds.get(), 0) != SQLITE_INTEGER)
        return whole();
    const qint64 low = sqlite3_column_int64(bounds.get(), 0);
    const qint64 high = sqlite3_column_int64(bounds.get(), 1);
    const __int128 span = __int128(high) - low + 1;
    const int wanted = m_scanSplit.chunks > 0 ? m_scanSplit.chunks : std::min(4, QThread::idealThreadCount());
    const int count = int(std::min<__int128>(wanted, span));
    // An in-memory or temporary database has no file to open again.
    const char *file = sqlite3_db_filename(m_db, "main");
    if (count < 2 || span < m_scanSplit.minRows || !file || !*file)
        return whole();
    {
        Statement mode(m_db, "PRAGMA journal_mode;");
        if (!mode.ok() || mode.step() != SQLITE_ROW || !mode.text(0)
            || mode.text(0)->compare(QStringLiteral("wal"), Qt::CaseInsensitive) == 0)
            return whole();
    }

    std::vector<RowRange> ranges(static_cast<size_t>(count));
    const auto firstOf = [&](int i) { return qint64(low + span * i / count); };
    const std::string path(file);
    const auto readRange = [&](int i) {
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
            // The same file as ours, not one put in its place since.
            Statement same(db, kRowidBounds);
            if (same.ok() && same.step() == SQLITE_ROW && sqlite3_column_int64(same.get(), 0) == low
                && sqlite3_column_int64(same.get(), 1) == high) {
                same.finalize();
                ranges[size_t(i)].read(db, firstOf(i), firstOf(i + 1) - 1, names, window);
            }
        }
        sqlite3_close(db);
    };
    std::vector<std::thread> threads;
    try {
        for (int i = 1; i < count; ++i)
            threads.emplace_back(readRange, i);
    } catch (const std::system_error &) {
        // Fewer threads: the ranges not started stay incomplete.
    }
    ranges[0].read(m_db, firstOf(0), firstOf(1) - 1, names, window);
    for (std::thread &thread : threads)
        thread.join();
    if (!std::all_of(ranges.cbegin(), ranges.cend(), [](const RowRange &range) { return range.complete; }))
        return whole();
    return ranges;
}

std::vector<QString> SensorDatabase::scanTableLocked(const Window &window, SeriesPair &pair) const
{
    // Reading the table once in row order is much cheaper than one index walk
    // (with a table lookup per row) for each name when the window covers most
    // rows. Row order gives the index's order for a name as long as its
    // timestamps never go back; a name whose rows do (rows imported later
    // for an earlier time), or whose timestamp is not an integer, is read
    // through the index afterwards instead.
    std::vector<QString> listed;
    std::vector<QByteArray> bytes;
    for (auto it = pair.temperature.cbegin(); it != pair.temperature.cend(); ++it) {
        listed.push_back(it.key());
        bytes.push_back(it.key().toUtf8());
        m_yearBuckets->byName.insert(bytes.back(), {});
    }
    const ScanNames names(std::move(bytes));
    const std::vector<RowRange> ranges = readRowRangesLocked(names, window);

    std::vector<QString> viaIndex;
    for (size_t i = 0; i < listed.size(); ++i) {
        const QByteArray &key = names.bytes[i];
        auto &sums = m_yearBuckets->byName[key];
        SeriesBuilder series(kYearBucket, pair.temperature[listed[i]], pair.humidity[listed[i]],
                             [&sums, &window](qint64 start, const BucketMean &t, const BucketMean &h) {
                                 if (YearBuckets::keepable(start, window))
                                     sums.insert(start, {t, h});
                             });
        const auto addRows = [&series](const RowRange::Bucket &bucket) {
            for (const RowRange::Values &values : bucket.rows)
                series.add(bucket.start, values.temperature, values.humidity);
        };
        // The ranges in row order: a bucket cut by a range's end goes on with
        // the next range's first values.
        bool seen = false;
        qint64 last = 0;
        bool inOrder = ranges.front().started;
        for (auto range = ranges.cbegin(); inOrder && range != ranges.cend(); ++range) {
            const RowRange::Name &name = range->names[i];
            if (name.viaIndex || (seen && name.seen && name.first < last)) {
                inOrder = false;
                break;
            }
            if (!name.seen)
                continue;
            seen = true;
            last = name.last;
            addRows(name.head);
            for (const RowRange::Bucket &bucket : name.middle)
                series.addFinished(bucket.start, bucket.temperature, bucket.humidity);
            if (name.tail)
                addRows(*name.tail);
        }
        if (inOrder) {
            series.finish();
        } else {
            // What was kept for it before its rows went back in time is no
            // good.
            viaIndex.push_back(listed[i]);
            m_yearBuckets->byName.remove(key);
        }
    }
    return viaIndex;
}
