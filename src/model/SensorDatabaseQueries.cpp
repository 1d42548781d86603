#include "model/SensorDatabase.h"

#include "model/SensorDatabaseStatement.h"
#include "model/SensorDatabaseYearScan.h"

#include <sqlite3.h>

#include <algorithm>
#include <vector>

// The reads: the stored names, and the series of one range for one name or
// for every name with readings in the window.

namespace {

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
    if (const auto bounds = calendarBounds(range, now))
        return {secondsOf(bounds->first), secondsOf(bounds->second)};
    return {secondsOf(now) - kLookBack[int(range)], std::nullopt};
}

QStringList SensorDatabase::allSensorNames() const
{
    Hold hold(*this);
    QStringList names;
    Statement query(*this, QByteArray(kDistinctNames) + ';');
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
    Hold hold(*this);
    return fetchLocked(name, range, column, windowOf(range));
}

QList<SensorDatabase::DataPoint> SensorDatabase::fetchLocked(const QString &name, TimeRange range,
                                                             const QString &column,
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
    Statement query(*this, sql);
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
    Hold hold(*this);
    const Window window = windowOf(range);

    QHash<QString, QList<DataPoint>> series;
    for (const QString &name : namesInWindowLocked(window))
        series.insert(name, {});
    for (auto it = series.begin(); it != series.end(); ++it)
        it.value() = fetchLocked(it.key(), range, column, window);
    return series;
}

QStringList SensorDatabase::namesInWindowLocked(const Window &window) const
{
    // Only names with a row in the window: one index probe per stored name.
    const QByteArray sql = QByteArray(kDistinctNames)
        + "\n  AND EXISTS (SELECT 1 FROM readings AS r WHERE r.name = names.name"
          " AND r.timestamp >= ?1"
        + (window.end ? " AND r.timestamp < ?2" : "") + ");";
    QStringList names;
    Statement query(*this, sql);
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
    Statement query(*this, sql);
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
    Hold hold(*this);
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
