#pragma once

// Bucket means computed outside SQL, for the reads that give both columns at
// once and for the sums kept per bucket (SensorDatabaseLayout.cpp). Each must equal,
// bit for bit, what the per-column statement
//   SELECT (timestamp / B) * B AS ts_bucket, AVG(column) ... GROUP BY ts_bucket
// gives: the same buckets, and the same double from adding the values in the
// order SQLite reads them. Private to the database's own files.

#include "model/SensorDatabase.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>

#include <sqlite3.h>

#include <cmath>
#include <functional>
#include <utility>

// One value of a row as a mean reads it.
struct SensorDatabase::RawValue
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
struct SensorDatabase::BucketMean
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

// Turns rows of (timestamp, temperature, humidity), oldest first, into the
// two series of a range: the rows themselves, or the bucket means.
class SensorDatabase::SeriesBuilder
{
public:
    // Called with each bucket as it is finished.
    using Finished =
        std::function<void(qint64 start, const BucketMean &temperature, const BucketMean &humidity)>;

    SeriesBuilder(qint64 bucket, QList<SensorDatabase::DataPoint> &temperature,
                  QList<SensorDatabase::DataPoint> &humidity, Finished finished = {})
        : m_bucket(bucket)
        , m_temperature(temperature)
        , m_humidity(humidity)
        , m_finished(std::move(finished))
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
        add(bucketStart(timestamp, m_bucket), RawValue::of(row, firstValue),
            RawValue::of(row, firstValue + 1));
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
