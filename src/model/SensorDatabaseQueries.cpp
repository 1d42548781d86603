#include "model/SensorDatabase.h"

#include "model/SensorDatabaseSeries.h"
#include "model/SensorDatabaseStatement.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

// The reads: the stored names, and the series of one range for one name or
// for every name with readings in the window.

namespace {

// Look-back of each range in declaration order; the calendar ranges use
// their bounds instead.
constexpr qint64 kLookBack[] = {3600, 21600, 86400, 86400, 86400, 2592000, 31536000};

// One sensor's kept sums are looked up one bucket at a time up to this many
// buckets (ten years of the year's); more are read through a range.
constexpr qint64 kMostLookUps = 1300;

bool acceptedColumn(const QString &column)
{
    return column == SensorDatabase::temperatureColumn || column == SensorDatabase::humidityColumn;
}

} // namespace

qint64 SensorDatabase::bucketOf(TimeRange range)
{
    switch (range) {
    case TimeRange::month:
        return monthBucket;
    case TimeRange::year:
        return yearBucket;
    default:
        return 0;
    }
}

SensorDatabase::Window SensorDatabase::windowOf(TimeRange range) const
{
    return windowAt(range, m_clock());
}

SensorDatabase::Window SensorDatabase::windowAt(TimeRange range, const QDateTime &now)
{
    // Reads on several threads turn "now" into local time at once. The C
    // library guards its time zone state with a lock of its own, which
    // ThreadSanitizer cannot see: one lock here leaves its reports to races
    // of our own.
    static std::mutex localTime;
    std::unique_lock lock(localTime);
    const auto bounds = calendarBounds(range, now);
    lock.unlock();
    if (bounds)
        return {secondsOf(bounds->first), secondsOf(bounds->second)};
    return {secondsOf(now) - kLookBack[int(range)], std::nullopt};
}

QStringList SensorDatabase::allSensorNames() const
{
    Read read(*this);
    QStringList names;
    Statement query(read.link(),
                    "SELECT name FROM sensors WHERE EXISTS"
                    " (SELECT 1 FROM samples WHERE sensor = sensors.id) ORDER BY name;");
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
    Read read(*this);
    return fetchLocked(read.link(), name, range, column, windowOf(range));
}

QList<SensorDatabase::DataPoint> SensorDatabase::fetchLocked(const Link &link, const QString &name,
                                                             TimeRange range, const QString &column,
                                                             const Window &window) const
{
    QByteArray sql;
    const QByteArray col = column.toLatin1();
    if (range == TimeRange::month || range == TimeRange::year) {
        const QByteArray bucket = QByteArray::number(range == TimeRange::month ? monthBucket : yearBucket);
        sql = "SELECT (timestamp / " + bucket + ") * " + bucket + " AS ts_bucket, AVG(" + col
            + ")\n"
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
    Statement query(link, sql);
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
    Read read(*this);
    const Window window = windowOf(range);

    QHash<QString, QList<DataPoint>> series;
    for (const Sensor &sensor : sensorsInWindowLocked(read.link(), window))
        series.insert(sensor.name, {});
    for (auto it = series.begin(); it != series.end(); ++it)
        it.value() = fetchLocked(read.link(), it.key(), range, column, window);
    return series;
}

std::vector<SensorDatabase::Sensor> SensorDatabase::sensorsInWindowLocked(const Link &link,
                                                                          const Window &window) const
{
    // A name stored as a blob is listed by its bytes read as text, but
    // only a text name's rows are its series (as "name = ?" finds them):
    // such a sensor comes with id 0.
    const QByteArray sql =
        QByteArray("SELECT id, name, loose, typeof(name) = 'text' FROM sensors WHERE EXISTS"
                   " (SELECT 1 FROM samples WHERE sensor = sensors.id AND timestamp >= ?1")
        + (window.end ? " AND timestamp < ?2" : "") + ") ORDER BY name;";
    std::vector<Sensor> sensors;
    Statement query(link, sql);
    if (!query.ok())
        return sensors;
    query.bind(1, window.start);
    if (window.end)
        query.bind(2, *window.end);
    while (query.step() == SQLITE_ROW) {
        if (auto name = query.text(1)) {
            const bool text = sqlite3_column_int(query.get(), 3) != 0;
            sensors.push_back({text ? sqlite3_column_int64(query.get(), 0) : 0, *name,
                               sqlite3_column_int(query.get(), 2) != 0});
        }
    }
    return sensors;
}

class SensorDatabase::SensorRows
{
public:
    explicit SensorRows(const Link &link);
    // Both series of each sensor given, in buckets of `bucket` seconds (0:
    // the rows themselves), from what `fill` adds to them.
    void build(const std::vector<Sensor> &sensors, qint64 bucket, SeriesPair &pair,
               const std::function<void(const Sensor &, SeriesBuilder &)> &fill);
    // Adds the rows from `from` on, before `to` when given, oldest first.
    void read(qint64 sensor, qint64 from, std::optional<qint64> to, SeriesBuilder &series);

private:
    Statement m_upTo;
    Statement m_onwards;
};

SensorDatabase::SensorRows::SensorRows(const Link &link)
    : m_upTo(link,
             "SELECT timestamp, temp_f, humidity FROM samples WHERE sensor = ? AND timestamp >= ?"
             " AND timestamp < ? ORDER BY timestamp, seq;")
    , m_onwards(link,
                "SELECT timestamp, temp_f, humidity FROM samples WHERE sensor = ?"
                " AND timestamp >= ? ORDER BY timestamp, seq;")
{
}

void SensorDatabase::SensorRows::build(const std::vector<Sensor> &sensors, qint64 bucket, SeriesPair &pair,
                                       const std::function<void(const Sensor &, SeriesBuilder &)> &fill)
{
    if (!m_upTo.ok() || !m_onwards.ok())
        return;
    for (const Sensor &sensor : sensors) {
        QList<DataPoint> &temperature = pair.temperature[sensor.name];
        QList<DataPoint> &humidity = pair.humidity[sensor.name];
        temperature.clear();
        humidity.clear();
        SeriesBuilder series(bucket, temperature, humidity);
        fill(sensor, series);
        series.finish();
    }
}

void SensorDatabase::SensorRows::read(qint64 sensor, qint64 from, std::optional<qint64> to,
                                      SeriesBuilder &series)
{
    Statement &query = to ? m_upTo : m_onwards;
    query.bind(1, sensor);
    query.bind(2, from);
    if (to)
        query.bind(3, *to);
    while (query.step() == SQLITE_ROW)
        series.add(query.get(), sqlite3_column_int64(query.get(), 0), 1);
    query.reset();
}

void SensorDatabase::keptSeriesLocked(const Link &link, const std::vector<Sensor> &sensors, qint64 bucket,
                                      const Window &window, SeriesPair &pair) const
{
    // The oldest bucket is cut by the window and summed from its rows; the
    // whole ones after it come from the kept sums, and any bucket without
    // one from its rows.
    const qint64 firstWhole = (window.start + bucket - 1) / bucket * bucket;
    struct Kept
    {
        qint64 start;
        BucketMean temperature;
        BucketMean humidity;
    };
    std::unordered_map<qint64, std::vector<Kept>> kept;
    {
        // One sensor's sums are looked up bucket by bucket, up to the newest
        // bucket any sensor has: the table is keyed by bucket before sensor,
        // so a range of it passes every sensor's buckets. A file whose
        // buckets reach far ahead (a clock set years wrong) is read through
        // the range instead.
        const bool one = sensors.size() == 1;
        std::optional<qint64> newest;
        if (one) {
            Statement last(link, "SELECT max(bucket) FROM bucket_sums WHERE size = ?;");
            last.bind(1, bucket);
            if (last.ok() && last.step() == SQLITE_ROW
                && sqlite3_column_type(last.get(), 0) == SQLITE_INTEGER)
                newest = sqlite3_column_int64(last.get(), 0);
        }
        const bool lookUp = newest && *newest >= firstWhole && (*newest - firstWhole) / bucket < kMostLookUps;
        Statement query(link,
                        lookUp ? QByteArray("WITH RECURSIVE wanted(start) AS (SELECT ?2 UNION ALL"
                                            " SELECT start + ?1 FROM wanted WHERE start + ?1 <= ?4)"
                                            " SELECT bucket, sensor, temp_sum, temp_count, humidity_sum,"
                                            " humidity_count FROM wanted JOIN bucket_sums"
                                            " ON size = ?1 AND bucket = wanted.start AND sensor = ?3"
                                            " ORDER BY bucket;")
                               : QByteArray("SELECT bucket, sensor, temp_sum, temp_count, humidity_sum,"
                                            " humidity_count FROM bucket_sums WHERE size = ?1"
                                            " AND bucket >= ?2")
                                + (one ? " AND sensor = ?3" : "") + " ORDER BY bucket;");
        if (query.ok()) {
            query.bind(1, bucket);
            query.bind(2, firstWhole);
            if (one)
                query.bind(3, sensors.front().id);
            if (lookUp)
                query.bind(4, *newest);
            const auto sumOf = [&](int column) {
                return sqlite3_column_type(query.get(), column) == SQLITE_NULL
                    ? std::numeric_limits<double>::quiet_NaN()
                    : sqlite3_column_double(query.get(), column);
            };
            while (query.step() == SQLITE_ROW) {
                kept[sqlite3_column_int64(query.get(), 1)].push_back(
                    {sqlite3_column_int64(query.get(), 0),
                     {sumOf(2), sqlite3_column_int64(query.get(), 3)},
                     {sumOf(4), sqlite3_column_int64(query.get(), 5)}});
            }
        }
    }
    SensorRows rows(link);
    rows.build(sensors, bucket, pair, [&](const Sensor &sensor, SeriesBuilder &series) {
        qint64 from = window.start;
        if (from < firstWhole) {
            rows.read(sensor.id, from, firstWhole, series);
            from = firstWhole;
        }
        if (const auto found = kept.find(sensor.id); found != kept.end()) {
            for (const Kept &whole : found->second) {
                if (from < whole.start)
                    rows.read(sensor.id, from, whole.start, series);
                series.addBucket(whole.start, whole.temperature, whole.humidity);
                from = whole.start + bucket;
            }
        }
        rows.read(sensor.id, from, std::nullopt, series);
    });
}

void SensorDatabase::listedSeriesLocked(const Link &link, const std::vector<Sensor> &sensors,
                                        const Window &window, SeriesPair &pair) const
{
    SensorRows rows(link);
    rows.build(sensors, 0, pair, [&](const Sensor &sensor, SeriesBuilder &series) {
        rows.read(sensor.id, window.start, window.end, series);
    });
}

void SensorDatabase::fetchBothLocked(const Link &link, const QString &name, TimeRange range,
                                     const Window &window, QList<DataPoint> &temperature,
                                     QList<DataPoint> &humidity) const
{
    temperature.clear();
    humidity.clear();
    const qint64 bucket = bucketOf(range);
    const auto separately = [&] {
        temperature = fetchLocked(link, name, range, temperatureColumn, window);
        humidity = fetchLocked(link, name, range, humidityColumn, window);
    };
    if (bucket != 0 && !sumsInRowOrder())
        return separately();

    // The rows in the order of the (name, timestamp) index, as the queries
    // of each column read them.
    QByteArray sql = "SELECT timestamp, temp_f, humidity FROM readings WHERE name = ? AND timestamp >= ?";
    if (window.end && bucket == 0)
        sql += " AND timestamp < ?";
    sql += " ORDER BY timestamp ASC;";
    Statement query(link, sql);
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
    Read read(*this);
    const Link link = read.link();
    SeriesPair pair;
    const quint64 generation = read.generation();
    const QDateTime now = m_clock();
    if (readAt)
        *readAt = {secondsOf(now), generation};
    const Window window = windowAt(range, now);

    const qint64 bucket = bucketOf(range);
    // Kept sums serve the long ranges when they add as this SQLite's AVG()
    // does, for sensors whose timestamps are all integers.
    const bool fromSums = bucket != 0 && sumsInRowOrder() && window.start > 0;
    if (name) {
        QList<DataPoint> &temperature = pair.temperature[*name];
        QList<DataPoint> &humidity = pair.humidity[*name];
        if (!read.ok())
            return pair;
        if (fromSums) {
            Statement query(link, "SELECT id, loose FROM sensors WHERE name = ?;");
            if (query.ok()) {
                query.bind(1, *name);
                if (query.step() == SQLITE_ROW && sqlite3_column_int(query.get(), 1) == 0) {
                    const Sensor sensor{sqlite3_column_int64(query.get(), 0), *name, false};
                    query.finalize();
                    keptSeriesLocked(link, {sensor}, bucket, window, pair);
                    return pair;
                }
            }
        }
        fetchBothLocked(link, *name, range, window, temperature, humidity);
        return pair;
    }
    if (!read.ok())
        return pair;

    std::vector<Sensor> summed;
    std::vector<Sensor> listed;
    std::vector<QString> other;
    for (const Sensor &sensor : sensorsInWindowLocked(link, window)) {
        pair.temperature.insert(sensor.name, {});
        pair.humidity.insert(sensor.name, {});
        if (sensor.id == 0)
            continue;
        if (fromSums && !sensor.loose)
            summed.push_back(sensor);
        else if (bucket == 0)
            listed.push_back(sensor);
        else
            other.push_back(sensor.name);
    }
    if (!summed.empty())
        keptSeriesLocked(link, summed, bucket, window, pair);
    if (!listed.empty())
        listedSeriesLocked(link, listed, window, pair);
    for (const QString &key : other)
        fetchBothLocked(link, key, range, window, pair.temperature[key], pair.humidity[key]);
    return pair;
}
