// Carrying the readable rows of a damaged file into the new history.
//
// Why: damage is usually one page or a few (a zeroed block after a power
// cut, a bad sector), while the rest of the file, often years of readings,
// can still be read. The table is read in rowid order; where a read meets a
// damaged page, the reading starts again at the first rowid after it that
// can be reached, so only the rows of the damaged pages are lost.

#include "model/SensorDatabase.h"

#include "model/SensorDatabaseStatement.h"

#include <QFile>
#include <QSet>

#include <sqlite3.h>

#include <QSet>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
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

// The rows of the history's table on one leaf page of a table: cells whose
// record is (integer timestamp, text name, number, number). Another table's
// rows have another shape.
void leafRows(const QByteArray &page, qsizetype header, qsizetype usable, std::vector<PageRow> &rows)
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
        const qsizetype start = rowid->second;
        const qsizetype end = start + qsizetype(length->first);
        const auto headerSize = varint(page, start, end);
        if (!headerSize || end > usable)
            continue;
        std::vector<quint64> types;
        for (qsizetype field = headerSize->second; field < start + qsizetype(headerSize->first);) {
            const auto type = varint(page, field, end);
            if (!type)
                break;
            types.push_back(type->first);
            field = type->second;
        }
        if (types.size() != 4 || types[1] < 13 || types[1] % 2 == 0)
            continue;
        qsizetype field = start + qsizetype(headerSize->first);
        std::vector<qsizetype> offsets;
        for (const quint64 type : types) {
            offsets.push_back(field);
            field += fieldSize(type);
        }
        if (field != end)
            continue;
        const auto timestamp = number(page, types[0], offsets[0]);
        const auto temperature = number(page, types[2], offsets[2]);
        const auto humidity = number(page, types[3], offsets[3]);
        if (!timestamp || types[0] == 7 || !temperature || !humidity)
            continue;
        rows.push_back({qint64(rowid->first), qint64(*timestamp), page.mid(offsets[1], fieldSize(types[1])),
                        *temperature, *humidity});
    }
}

// Every row of the history's table found on the file's pages whose rowid
// lies in one of `gaps`, skipping the pages on the free list (rows deleted
// long ago).
std::vector<PageRow> rowsOnPages(const QString &path, const std::vector<Gap> &gaps)
{
    std::vector<PageRow> found;
    QFile file(path);
    if (gaps.empty() || !file.open(QIODevice::ReadOnly))
        return found;
    const QByteArray head = file.read(100);
    if (head.size() < 100 || !head.startsWith("SQLite format 3"))
        return found;
    qsizetype pageSize = qsizetype(bigEndian(head, 16, 2));
    if (pageSize == 1)
        pageSize = 65536;
    if (pageSize < 512 || (pageSize & (pageSize - 1)))
        return found;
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
        if (page.size() != pageSize || quint8(page[header]) != 0x0d)
            continue;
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
    return found;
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
            while (true) {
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
            std::vector<PageRow> found = rowsOnPages(kept, gaps);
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
            return SQLITE_OK;
        },
        &message);
    sqlite3_close(from);
    return carried;
}
