// The year read of every name at once, and the sums kept between reads.
//
// Why: a year of minute readings is about 525,600 rows per sensor, and the
// dashboard and the all-sensors graph ask for every name's year at once.
// Reading each name through its index costs a table lookup per row; one pass
// over the table in row order (split into rowid ranges read on threads of
// their own when the table is large) is much cheaper. The whole buckets found
// are kept, so a later year read only reads the rows of the buckets that are
// new or changed since.
//
// What it must match: every series equals, down to the bits of each mean,
// what fetch(name, year, column) gives through SQL (GROUP BY the bucket start,
// AVG of the column). So a bucket's values are added in the order of the
// (name, timestamp) index, which is row order only while a name's timestamps
// never go back; a name whose rows do, or whose timestamp is not an integer,
// is read through its index instead. A bucket cut by a range's ends is summed
// from its values in order, never from two partial sums.

#include "model/SensorDatabase.h"

#include "model/SensorDatabaseStatement.h"
#include "model/SensorDatabaseYearScan.h"

#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// Each bound by itself, so each is one probe of the table's b-tree; both
// aggregates in one SELECT would read every row.
const char kRowidBounds[] = "SELECT (SELECT min(rowid) FROM readings), (SELECT max(rowid) FROM readings);";

} // namespace

bool SensorDatabase::sumsInRowOrder()
{
    static const bool plain = sqlite3_libversion_number() < 3043000;
    return plain;
}

void SensorDatabase::yearSeriesLocked(const QString &name, const Window &window,
                                      QList<DataPoint> &temperature, QList<DataPoint> &humidity) const
{
    temperature.clear();
    humidity.clear();
    const QByteArray bytes = name.toUtf8();
    auto &sums = m_yearBuckets->byName[bytes];
    sums.erase(sums.begin(), sums.lowerBound(window.start));
    const auto known = sums;
    SeriesBuilder series(yearBucket, temperature, humidity,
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
        Statement query(*this, sql);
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
            from = it.key() + yearBucket;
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

struct SensorDatabase::ScanNames
{
    std::vector<QByteArray> bytes;
    std::unordered_map<std::string_view, size_t> index;

    explicit ScanNames(std::vector<QByteArray> names)
        : bytes(std::move(names))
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
            const qint64 start = SeriesBuilder::bucketStart(timestamp, yearBucket);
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

    // Reads the rows with rowids in [first, last] in row order; `owner` when
    // `db` is the database's own connection.
    void read(sqlite3 *db, qint64 firstRowid, qint64 lastRowid, const ScanNames &listed, const Window &window,
              const SensorDatabase *owner = nullptr)
    {
        names.assign(listed.bytes.size(), {});
        // The window is applied here rather than in SQL: for integer
        // timestamps the comparison is the same, and any other timestamp
        // sends its name through the index anyway.
        Statement query(db,
                        "SELECT name, timestamp, temp_f, humidity FROM readings"
                        " WHERE rowid BETWEEN ? AND ? ORDER BY rowid;",
                        owner);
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
                       window, this);
        return ranges;
    };
    // One pass costs SQLite alone over a second on a year of ten sensors, so
    // a large table is read in rowid ranges at once, each by a connection of
    // its own. While this statement is open, its read transaction keeps any
    // writer from committing (rollback journal), so every connection reads
    // the same rows; with a write-ahead log it would not.
    Statement bounds(*this, kRowidBounds);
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
        Statement mode(*this, "PRAGMA journal_mode;");
        if (!mode.ok() || mode.step() != SQLITE_ROW || !mode.text(0)
            || mode.text(0)->compare(QStringLiteral("wal"), Qt::CaseInsensitive) == 0)
            return whole();
    }

    std::vector<RowRange> ranges(static_cast<size_t>(count));
    const auto firstOf = [&](int i) { return qint64(low + span * i / count); };
    const std::string path(file);
    const auto readRange = [&](int i) {
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr)
            == SQLITE_OK) {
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
    ranges[0].read(m_db, firstOf(0), firstOf(1) - 1, names, window, this);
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
        SeriesBuilder series(yearBucket, pair.temperature[listed[i]], pair.humidity[listed[i]],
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
