// Carrying the readable rows of a damaged file into the new history.
//
// Why: damage is usually one page or a few (a zeroed block after a power
// cut, a bad sector), while the rest of the file, often years of readings,
// can still be read. A file of the first layout is read in rowid order;
// where a read meets a damaged page, the reading starts again at the first
// rowid after it that can be reached, so only the rows of the damaged pages
// are lost. In the clustered layout each sensor's rows are read in key order
// as far as they can be, and the rows on every whole page of the file are
// added to them: a damaged page then costs its own rows only, whichever
// pages lead to the others.

#include "model/SensorDatabase.h"

#include "model/SensorDatabaseStatement.h"

#include <QFile>
#include <QSet>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// Rowids (first, last] the reading in rowid order could not reach.
using Gap = std::pair<qint64, qint64>;

// One row found on a page of the file itself, where the table's b-tree no
// longer leads to it.
struct PageRow
{
    qint64 rowid = 0;
    qint64 timestamp = 0;
    QByteArray name;
    double temperature = 0;
    double humidity = 0;
};

// One reading of the clustered layout, found by SQL or on a page.
struct SampleRow
{
    qint64 sensor = 0;
    qint64 timestamp = 0;
    qint64 seq = 0;
    std::optional<double> temperature;
    std::optional<double> humidity;

    bool operator<(const SampleRow &other) const
    {
        return std::tie(sensor, timestamp, seq) < std::tie(other.sensor, other.timestamp, other.seq);
    }
    bool sameKey(const SampleRow &other) const
    {
        return sensor == other.sensor && timestamp == other.timestamp && seq == other.seq;
    }
};

// What the pages of a damaged file still hold.
struct PageScan
{
    std::vector<PageRow> firstLayout; // rows of the first layout's table
    std::vector<SampleRow> samples;
    std::map<qint64, QByteArray> sensorNames;
};

quint64 bigEndian(const QByteArray &bytes, qsizetype at, int size)
{
    quint64 value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | quint8(bytes[at + i]);
    return value;
}

// SQLite's variable-length integer at `at`, and where the next field starts;
// none past `end`.
std::optional<std::pair<quint64, qsizetype>> varint(const QByteArray &page, qsizetype at, qsizetype end)
{
    quint64 value = 0;
    for (int i = 0; i < 9; ++i) {
        if (at + i >= end)
            return std::nullopt;
        const quint8 byte = quint8(page[at + i]);
        if (i == 8)
            return std::pair{(value << 8) | byte, at + 9};
        value = (value << 7) | (byte & 0x7f);
        if (!(byte & 0x80))
            return std::pair{value, at + i + 1};
    }
    return std::nullopt;
}

// A stored number of a record: an integer or a float; none for other types.
std::optional<double> number(const QByteArray &page, quint64 type, qsizetype at)
{
    static constexpr int sizes[] = {0, 1, 2, 3, 4, 6, 8};
    if (type >= 1 && type <= 6) {
        const int size = sizes[type];
        qint64 value = qint64(bigEndian(page, at, size));
        if (size < 8 && (value & (qint64(1) << (size * 8 - 1))))
            value -= qint64(1) << (size * 8);
        return double(value);
    }
    if (type == 7) {
        const quint64 bits = bigEndian(page, at, 8);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    if (type == 8 || type == 9)
        return double(type - 8);
    return std::nullopt;
}

qsizetype fieldSize(quint64 type)
{
    static constexpr int sizes[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
    return type < 10 ? sizes[type] : qsizetype((type - 12) / 2);
}

// The fields of the record whose payload starts at `start` and ends at
// `end`: each field's serial type and offset; none when it does not fit.
std::optional<std::pair<std::vector<quint64>, std::vector<qsizetype>>> record(const QByteArray &page,
                                                                              qsizetype start, qsizetype end)
{
    const auto headerSize = varint(page, start, end);
    if (!headerSize)
        return std::nullopt;
    std::vector<quint64> types;
    for (qsizetype field = headerSize->second; field < start + qsizetype(headerSize->first);) {
        const auto type = varint(page, field, end);
        if (!type)
            return std::nullopt;
        types.push_back(type->first);
        field = type->second;
    }
    qsizetype field = start + qsizetype(headerSize->first);
    std::vector<qsizetype> offsets;
    for (const quint64 type : types) {
        offsets.push_back(field);
        field += fieldSize(type);
    }
    if (field != end)
        return std::nullopt;
    return std::pair{std::move(types), std::move(offsets)};
}

// Calls `found` with the rowid and the fields of each cell of a table leaf
// page whose record lies whole on the page.
template <typename Found>
void tableCells(const QByteArray &page, qsizetype header, qsizetype usable, const Found &found)
{
    const qsizetype cells = qsizetype(bigEndian(page, header + 3, 2));
    for (qsizetype cell = 0; cell < cells; ++cell) {
        const qsizetype pointer = header + 8 + cell * 2;
        if (pointer + 2 > usable)
            return;
        const qsizetype at = qsizetype(bigEndian(page, pointer, 2));
        const auto length = varint(page, at, usable);
        if (!length || length->first > quint64(usable - 35))
            continue; // damaged, or overflowing onto other pages
        const auto rowid = varint(page, length->second, usable);
        if (!rowid)
            continue;
        const qsizetype end = rowid->second + qsizetype(length->first);
        if (end > usable)
            continue;
        if (const auto fields = record(page, rowid->second, end))
            found(qint64(rowid->first), fields->first, fields->second);
    }
}

// The rows of the history's table on one leaf page of a table: cells whose
// record is (integer timestamp, text name, number, number). Another table's
// rows have another shape.
void leafRows(const QByteArray &page, qsizetype header, qsizetype usable, std::vector<PageRow> &rows)
{
    tableCells(page, header, usable,
               [&](qint64 rowid, const std::vector<quint64> &types, const std::vector<qsizetype> &offsets) {
                   if (types.size() != 4 || types[1] < 13 || types[1] % 2 == 0)
                       return;
                   const auto timestamp = number(page, types[0], offsets[0]);
                   const auto temperature = number(page, types[2], offsets[2]);
                   const auto humidity = number(page, types[3], offsets[3]);
                   if (!timestamp || types[0] == 7 || !temperature || !humidity)
                       return;
                   rows.push_back({rowid, qint64(*timestamp), page.mid(offsets[1], fieldSize(types[1])),
                                   *temperature, *humidity});
               });
}

// The clustered layout's rows on one page of an index b-tree (leaf 0x0a or
// interior 0x02, whose cells hold rows too): records of (integer sensor,
// integer timestamp, integer seq, value, value).
void indexRows(const QByteArray &page, qsizetype header, qsizetype usable, std::vector<SampleRow> &rows)
{
    const bool interior = quint8(page[header]) == 0x02;
    const qsizetype cells = qsizetype(bigEndian(page, header + 3, 2));
    const qsizetype pointers = header + (interior ? 12 : 8);
    for (qsizetype cell = 0; cell < cells; ++cell) {
        const qsizetype pointer = pointers + cell * 2;
        if (pointer + 2 > usable)
            return;
        const qsizetype at = qsizetype(bigEndian(page, pointer, 2)) + (interior ? 4 : 0);
        const auto length = varint(page, at, usable);
        if (!length || length->first > quint64(usable - 35))
            continue;
        const qsizetype end = length->second + qsizetype(length->first);
        if (end > usable)
            continue;
        const auto fields = record(page, length->second, end);
        if (!fields || fields->first.size() != 5)
            continue;
        const std::vector<quint64> &types = fields->first;
        const std::vector<qsizetype> &offsets = fields->second;
        const auto integer = [&](int i) -> std::optional<qint64> {
            if (types[i] == 7 || !(types[i] <= 9))
                return std::nullopt;
            const auto value = number(page, types[i], offsets[i]);
            return value ? std::optional(qint64(*value)) : std::nullopt;
        };
        const auto value = [&](int i) -> std::optional<std::optional<double>> {
            if (types[i] == 0)
                return std::optional<double>();
            const auto found = number(page, types[i], offsets[i]);
            return found ? std::optional(std::optional(*found)) : std::nullopt;
        };
        const auto sensor = integer(0);
        const auto timestamp = integer(1);
        const auto seq = integer(2);
        const auto temperature = value(3);
        const auto humidity = value(4);
        if (sensor && timestamp && seq && temperature && humidity)
            rows.push_back({*sensor, *timestamp, *seq, *temperature, *humidity});
    }
}

// Names of the clustered layout's sensors on a table leaf: records of
// (NULL for the id, name, integer).
void sensorNames(const QByteArray &page, qsizetype header, qsizetype usable,
                 std::map<qint64, QByteArray> &names)
{
    tableCells(page, header, usable,
               [&](qint64 rowid, const std::vector<quint64> &types, const std::vector<qsizetype> &offsets) {
                   if (types.size() == 3 && types[0] == 0 && types[1] >= 13 && types[1] % 2 == 1
                       && types[2] <= 9)
                       names.emplace(rowid, page.mid(offsets[1], fieldSize(types[1])));
               });
}

// Every row found on the file's pages: of the first layout's table those
// whose rowid lies in one of `gaps`, and every row and name of the clustered
// layout, skipping the pages on the free list (rows deleted long ago).
PageScan scanPages(const QString &path, const std::vector<Gap> &gaps)
{
    PageScan scan;
    std::vector<PageRow> &found = scan.firstLayout;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return scan;
    const QByteArray head = file.read(100);
    if (head.size() < 100 || !head.startsWith("SQLite format 3"))
        return scan;
    qsizetype pageSize = qsizetype(bigEndian(head, 16, 2));
    if (pageSize == 1)
        pageSize = 65536;
    if (pageSize < 512 || (pageSize & (pageSize - 1)))
        return scan;
    const qsizetype usable = pageSize - quint8(head[20]);
    const qint64 pages = file.size() / pageSize;
    const auto pageAt = [&](qint64 number) {
        file.seek((number - 1) * pageSize);
        return file.read(pageSize);
    };
    QSet<qint64> free;
    for (qint64 trunk = qint64(bigEndian(head, 32, 4));
         trunk > 0 && trunk <= pages && !free.contains(trunk);) {
        free.insert(trunk);
        const QByteArray page = pageAt(trunk);
        if (page.size() < 8)
            break;
        const qint64 leaves = std::min<qint64>(qint64(bigEndian(page, 4, 4)), (usable - 8) / 4);
        for (qint64 i = 0; i < leaves; ++i)
            free.insert(qint64(bigEndian(page, 8 + i * 4, 4)));
        trunk = qint64(bigEndian(page, 0, 4));
    }
    for (qint64 number = 1; number <= pages; ++number) {
        if (free.contains(number))
            continue;
        const QByteArray page = pageAt(number);
        const qsizetype header = number == 1 ? 100 : 0;
        if (page.size() != pageSize)
            continue;
        const quint8 kind = quint8(page[header]);
        if (kind == 0x0a || kind == 0x02) {
            indexRows(page, header, usable, scan.samples);
            continue;
        }
        if (kind != 0x0d)
            continue;
        sensorNames(page, header, usable, scan.sensorNames);
        std::vector<PageRow> rows;
        leafRows(page, header, usable, rows);
        for (PageRow &row : rows) {
            for (const auto &[after, upTo] : gaps) {
                if (row.rowid > after && row.rowid <= upTo) {
                    found.push_back(std::move(row));
                    break;
                }
            }
        }
    }
    return scan;
}

// Whether the rows from `rowid` on can be reached: the first one is read, or
// there is none.
bool reachable(sqlite3 *db, qint64 rowid)
{
    sqlite3_stmt *probe = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT rowid FROM readings WHERE rowid >= ? ORDER BY rowid LIMIT 1;", -1,
                           &probe, nullptr)
        != SQLITE_OK) {
        sqlite3_finalize(probe);
        return false;
    }
    sqlite3_bind_int64(probe, 1, rowid);
    const int rc = sqlite3_step(probe);
    sqlite3_finalize(probe);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

// The first rowid after `from` from which the rows can be reached again;
// none when no later rowid can. The damaged pages lie between: the search
// doubles its step until it is past them, then halves back to their end.
std::optional<qint64> nextReachable(sqlite3 *db, qint64 from)
{
    constexpr qint64 most = std::numeric_limits<qint64>::max();
    qint64 bad = from;
    qint64 step = 1;
    while (true) {
        if (bad > most - step)
            return std::nullopt;
        const qint64 candidate = bad + step;
        if (reachable(db, candidate)) {
            qint64 good = candidate;
            while (good - bad > 1) {
                const qint64 middle = bad + (good - bad) / 2;
                (reachable(db, middle) ? good : bad) = middle;
            }
            return good;
        }
        bad = candidate;
        if (step <= most / 2)
            step *= 2;
    }
}

} // namespace

qint64 SensorDatabase::salvageLocked(const QString &kept)
{
    sqlite3 *from = nullptr;
    qint64 carried = 0;
    if (sqlite3_open_v2(QFile::encodeName(kept).constData(), &from,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr)
        != SQLITE_OK) {
        sqlite3_close(from);
        return 0;
    }
    const auto carryClustered = [&](sqlite3 *from, PageScan &scan) -> qint64 {
        // The names, read by SQL where they can be, else from the pages; a
        // sensor whose name is lost keeps its rows under its number.
        std::map<qint64, QString> names;
        for (const auto &[id, bytes] : scan.sensorNames)
            names[id] = QString::fromUtf8(bytes);
        {
            Statement query(from, "SELECT id, name FROM sensors;");
            while (query.ok() && query.step() == SQLITE_ROW)
                if (auto name = query.text(1))
                    names[sqlite3_column_int64(query.get(), 0)] = *name;
        }
        // Each sensor's rows in key order as far as they can be read (also what
        // the write-ahead log holds), then those on the pages.
        std::vector<SampleRow> rows;
        for (const auto &[id, name] : names) {
            Statement query(from,
                            "SELECT timestamp, seq, temp_f, humidity FROM samples WHERE sensor = ?"
                            " ORDER BY timestamp, seq;");
            if (!query.ok())
                break;
            query.bind(1, id);
            while (query.step() == SQLITE_ROW) {
                const auto valueOf = [&](int column) {
                    return sqlite3_column_type(query.get(), column) == SQLITE_NULL
                        ? std::optional<double>()
                        : std::optional(sqlite3_column_double(query.get(), column));
                };
                rows.push_back({id, sqlite3_column_int64(query.get(), 0),
                                sqlite3_column_int64(query.get(), 1), valueOf(2), valueOf(3)});
            }
        }
        rows.insert(rows.end(), scan.samples.begin(), scan.samples.end());
        std::stable_sort(rows.begin(), rows.end());
        qint64 carried = 0;
        std::optional<qint64> sensor;
        std::optional<qint64> into;
        const SampleRow *previous = nullptr;
        Statement insert(*this, kInsertSample);
        if (!insert.ok())
            return 0;
        for (const SampleRow &row : rows) {
            if (previous && previous->sameKey(row))
                continue; // read twice, or an older copy of the page
            previous = &row;
            if (sensor != row.sensor) {
                sensor = row.sensor;
                const auto named = names.find(row.sensor);
                into = sensorIdLocked(
                    named != names.end() ? named->second : QStringLiteral("Sensor %1").arg(row.sensor), true);
            }
            if (!into)
                continue;
            insert.bind(1, *into);
            insert.bind(2, row.timestamp);
            const auto bindValue = [&](int index, const std::optional<double> &value) {
                if (value)
                    insert.bind(index, *value);
                else
                    sqlite3_bind_null(insert.get(), index);
            };
            bindValue(3, row.temperature);
            bindValue(4, row.humidity);
            if (insert.step() == SQLITE_DONE)
                ++carried;
            insert.reset();
        }
        return carried;
    };
    QString message;
    (void)transactionLocked(
        [&](QString *failure) {
            Statement insert(*this, kInsertReading);
            if (!insert.ok())
                return failedLocked(failure);
            constexpr qint64 least = std::numeric_limits<qint64>::min();
            constexpr qint64 most = std::numeric_limits<qint64>::max();
            std::vector<Gap> gaps;
            qint64 next = least;
            bool clustered = false;
            {
                Statement layout(from, "SELECT type FROM sqlite_schema WHERE name = 'readings';");
                clustered =
                    layout.ok() && layout.step() == SQLITE_ROW && layout.text(0) == QStringLiteral("view");
            }
            while (!clustered) {
                Statement rows(from,
                               "SELECT rowid, timestamp, name, temp_f, humidity FROM readings"
                               " WHERE rowid >= ? ORDER BY rowid;");
                if (!rows.ok()) {
                    gaps.emplace_back(least, most); // not even the schema can be read
                    break;
                }
                rows.bind(1, next);
                std::optional<qint64> last;
                int rc;
                while ((rc = rows.step()) == SQLITE_ROW) {
                    last = sqlite3_column_int64(rows.get(), 0);
                    for (int column = 1; column <= 4; ++column)
                        sqlite3_bind_value(insert.get(), column, sqlite3_column_value(rows.get(), column));
                    if (insert.step() == SQLITE_DONE)
                        ++carried;
                    insert.reset();
                }
                if (rc == SQLITE_DONE)
                    break;
                if (last && *last == most)
                    break;
                const qint64 bad = last ? *last : (next == least ? least : next - 1);
                const std::optional<qint64> after = nextReachable(from, bad);
                gaps.emplace_back(bad, after ? *after - 1 : most);
                if (!after)
                    break;
                next = *after;
            }
            // Where the table's b-tree no longer leads (a damaged root or
            // inner page), its leaves may still be whole.
            PageScan scan = scanPages(kept, gaps);
            std::vector<PageRow> &found = scan.firstLayout;
            std::sort(found.begin(), found.end(),
                      [](const PageRow &a, const PageRow &b) { return a.rowid < b.rowid; });
            qint64 previous = least;
            for (const PageRow &row : found) {
                if (row.rowid == previous)
                    continue; // an older copy of the page
                previous = row.rowid;
                insert.bind(1, row.timestamp);
                sqlite3_bind_text(insert.get(), 2, row.name.constData(), int(row.name.size()),
                                  SQLITE_TRANSIENT);
                insert.bind(3, row.temperature);
                insert.bind(4, row.humidity);
                if (insert.step() == SQLITE_DONE)
                    ++carried;
                insert.reset();
            }
            carried += carryClustered(from, scan);
            return resumAllLocked();
        },
        &message);
    sqlite3_close(from);
    return carried;
}
