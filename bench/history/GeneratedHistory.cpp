/*
 * Generates and caches the benchmark's history files in the older layout. ensure() trusts a file
 * only while a marker beside it names newestMinute or later. Otherwise it deletes the marker, the
 * database and its companions, rebuilds the database with generate(), and writes the marker last.
 * generate() inserts every sensor's row for each minute in order and commits every 43200 minutes.
 * dropPageCache() separately flushes a database file and evicts it from the operating system's
 * page cache.
 */
#include "GeneratedHistory.h"

#include <QDir>
#include <QFile>

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

void check(sqlite3 *db, int rc, const char *what)
{
    // Any other sqlite code prints the failing step and exits with status 1, so generation never
    // continues past an error.
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW)
        return;
    std::fprintf(stderr, "generating: %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
}

// The two schema statements of the earlier layout, as it wrote them.
constexpr const char *kLegacySchema = R"(
    CREATE TABLE IF NOT EXISTS readings (
        timestamp INTEGER NOT NULL,
        name      TEXT NOT NULL,
        temp_f    REAL NOT NULL,
        humidity  REAL NOT NULL
    );
    CREATE INDEX IF NOT EXISTS idx_readings_name_time
    ON readings (name, timestamp);
)";

} // namespace

QString GeneratedHistory::label() const
{
    return QStringLiteral("%1x%2").arg(sensors).arg(years);
}

QStringList GeneratedHistory::names() const
{
    QStringList list;
    for (int i = 0; i < sensors; ++i)
        list.append(QStringLiteral("Sensor %1").arg(i + 1, 3, 10, QLatin1Char('0')));
    return list;
}

QString GeneratedHistory::path(const QString &folder) const
{
    // For example, 100 sensors over 3 years gives history-100x3.sqlite in `folder`.
    return QDir(folder).filePath(QStringLiteral("history-%1.sqlite").arg(label()));
}

QString GeneratedHistory::markerPath(const QString &folder) const
{
    return path(folder) + QStringLiteral(".complete");
}

bool GeneratedHistory::complete(const QString &folder) const
{
    QFile marker(markerPath(folder));
    // An unreadable or non-numeric marker parses as 0, which is below newestMinute, so the file
    // counts as incomplete. The database itself must also exist.
    return marker.open(QIODevice::ReadOnly) && marker.readAll().trimmed().toLongLong() >= newestMinute
        && QFile::exists(path(folder));
}

void GeneratedHistory::markComplete(const QString &folder) const
{
    QFile marker(markerPath(folder));
    // A failed write is only reported. The marker is then absent or empty, so the next ensure()
    // regenerates the file.
    if (!marker.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || marker.write(QByteArray::number(newestMinute)) < 0)
        std::fprintf(stderr, "could not write %s\n", qPrintable(marker.fileName()));
}

bool GeneratedHistory::ensure(const QString &folder) const
{
    if (complete(folder))
        return false;
    QDir().mkpath(folder);
    // The old marker goes first, so a generation cut short leaves a file that the next run
    // rebuilds.
    QFile::remove(markerPath(folder));
    const QString file = path(folder);
    for (const char *suffix : {"", "-wal", "-shm", "-journal"})
        QFile::remove(file + QLatin1String(suffix));
    generate(file);
    markComplete(folder);
    return true;
}

void GeneratedHistory::generate(const QString &file) const
{
    sqlite3 *db = nullptr;
    check(db, sqlite3_open(QFile::encodeName(file).constData(), &db), "open");
    // Nothing here needs to survive a crash: an interrupted file has no marker.
    check(db,
          sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-512000;",
                       nullptr, nullptr, nullptr),
          "pragmas");
    check(db, sqlite3_exec(db, kLegacySchema, nullptr, nullptr, nullptr), "schema");
    sqlite3_stmt *insert = nullptr;
    check(db,
          sqlite3_prepare_v2(db,
                             "INSERT INTO readings (timestamp, name, temp_f, humidity) VALUES (?, ?, ?, ?)",
                             -1, &insert, nullptr),
          "prepare");
    std::vector<QByteArray> bytes;
    for (const QString &name : names())
        bytes.push_back(name.toUtf8());
    const qint64 oldest = oldestMinute();
    const qint64 count = minutes();
    check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
    for (qint64 m = 0; m < count; ++m) {
        // Minute m is at oldest + 60·m, so the last minute, m = count−1, lands on newestMinute.
        const qint64 t = oldest + m * 60;
        for (int s = 0; s < sensors; ++s) {
            sqlite3_bind_int64(insert, 1, t);
            sqlite3_bind_text(insert, 2, bytes[s].constData(), int(bytes[s].size()), SQLITE_STATIC);
            sqlite3_bind_double(insert, 3, tempF(t, s));
            sqlite3_bind_double(insert, 4, humidity(t, s));
            check(db, sqlite3_step(insert), "insert");
            sqlite3_reset(insert);
        }
        // A month at a time, so the cache spills in big ordered runs.
        if (m % 43200 == 43199) {
            check(db, sqlite3_exec(db, "COMMIT; BEGIN", nullptr, nullptr, nullptr), "commit");
            std::fprintf(stderr, "\rgenerating %s: %3.0f %%", qPrintable(label()),
                         100.0 * double(m) / double(count));
        }
    }
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
    std::fprintf(stderr, "\n");
    sqlite3_finalize(insert);
    sqlite3_close(db);
}

void dropPageCache(const QString &databasePath)
{
    for (const char *suffix : {"", "-wal", "-shm"}) {
        const QByteArray name = QFile::encodeName(databasePath + QLatin1String(suffix));
        // A companion that does not exist is skipped.
        const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        // Dirty pages cannot be dropped: write them first.
        (void)::fdatasync(fd);
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}
