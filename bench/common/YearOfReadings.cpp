/*
 * Builds and checks the sqlite history file the benchmarks read. reusable() opens an existing file
 * read-only and compares its per-name row counts, total row count and newest timestamp against a
 * fresh year. generate() deletes the file and its companions, then fills one row per sensor per
 * minute inside a single transaction. It then opens the result through SensorDatabase before
 * returning. ensure() runs the check first and generates only when the check fails.
 */
#include "YearOfReadings.h"

#include "model/SensorDatabase.h"

#include <QDateTime>
#include <QFile>

#include <sqlite3.h>

#include <cmath>
#include <vector>

namespace YearOfReadings {

namespace {

// Returns the first column of the first row as an integer, or -1 when the statement fails to
// prepare or yields no row; a NULL result, such as max() over an empty table, reads as 0.
qint64 scalar(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *stmt = nullptr;
    qint64 value = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
}

} // namespace

QStringList numberedNames(int count)
{
    QStringList names;
    for (int i = 0; i < count; ++i)
        names.append(QStringLiteral("Sensor %1").arg(i + 1, 2, 10, QLatin1Char('0')));
    return names;
}

bool reusable(const QString &path, const QStringList &names)
{
    if (!QFile::exists(path))
        return false;
    sqlite3 *db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    const qint64 rows = scalar(db, "SELECT count(*) FROM readings");
    const qint64 newest = scalar(db, "SELECT max(timestamp) FROM readings");
    bool sameNames = true;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM readings WHERE name = ?", -1, &stmt, nullptr)
        == SQLITE_OK) {
        for (const QString &name : names) {
            const QByteArray bytes = name.toUtf8();
            // SQLITE_TRANSIENT makes sqlite copy the text, because `bytes` is destroyed at the end
            // of each iteration.
            sqlite3_bind_text(stmt, 1, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
            // Once one name fails, the && short-circuits, so later names are not even stepped and
            // the result stays false.
            sameNames =
                sameNames && sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int64(stmt, 0) == kMinutes;
            sqlite3_reset(stmt);
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    // The total must also match, which rules out extra rows under other names; the newest row must
    // be less than 3600 s old.
    return sameNames && rows == qint64(names.size()) * kMinutes
        && newest > QDateTime::currentSecsSinceEpoch() - 3600;
}

void generate(const QString &path, const QStringList &names)
{
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(path + suffix);
    // Written in the first layout, quickest to fill row by row; the history
    // moves it into its own layout, with its kept sums, when it opens it.
    sqlite3 *db = nullptr;
    sqlite3_open(QFile::encodeName(path).constData(), &db);
    // The journal and syncing are off because the file is rebuilt from scratch. The trailing BEGIN
    // opens one transaction for every insert, and it is committed after the loop.
    sqlite3_exec(db,
                 "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                 "CREATE TABLE readings (timestamp INTEGER NOT NULL, name TEXT NOT NULL,"
                 " temp_f REAL NOT NULL, humidity REAL NOT NULL);"
                 "CREATE INDEX idx_readings_name_time ON readings (name, timestamp); BEGIN;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO readings (timestamp, name, temp_f, humidity) VALUES (?, ?, ?, ?)", -1,
                       &insert, nullptr);
    // The UTF-8 names stay alive for the whole loop, which is what makes the SQLITE_STATIC binding
    // below valid.
    std::vector<QByteArray> bytes;
    for (const QString &name : names)
        bytes.push_back(name.toUtf8());
    // The current time is rounded down to a whole minute, e.g. 1000000030 becomes 1000000020. The
    // oldest minute lies kMinutes−1 minutes earlier, so the last row lands exactly on `newest`.
    const qint64 newest = QDateTime::currentSecsSinceEpoch() / 60 * 60;
    const qint64 oldest = newest - (kMinutes - 1) * 60;
    for (qint64 m = 0; m < kMinutes; ++m) {
        const qint64 t = oldest + m * 60;
        // The phase is the position within the UTC day, in radians. Sensor s reads 66+s °F ±4 and
        // 40+s % ±8 humidity.
        const double phase = double(t % 86400) / 86400.0 * 2 * M_PI;
        for (size_t s = 0; s < bytes.size(); ++s) {
            sqlite3_bind_int64(insert, 1, t);
            sqlite3_bind_text(insert, 2, bytes[s].constData(), int(bytes[s].size()), SQLITE_STATIC);
            sqlite3_bind_double(insert, 3, 66 + double(s) + 4 * std::sin(phase));
            sqlite3_bind_double(insert, 4, 40 + double(s) + 8 * std::cos(phase));
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    SensorDatabase migrated(path);
    (void)migrated.allSensorNames(); // once the move is done
}

// Returns false when the existing file was kept and true when it was rebuilt.
bool ensure(const QString &path, const QStringList &names)
{
    if (reusable(path, names))
        return false;
    generate(path, names);
    return true;
}

} // namespace YearOfReadings
