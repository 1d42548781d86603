#include "model/SensorDatabase.h"

#include "model/SensorDatabaseStatement.h"
#include "model/SensorDatabaseYearScan.h"

#include "platform/Diagnostics.h"
#include "platform/KeptCopy.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFileInfo>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>

// The connection, its schema and recovery from a damaged file, and every
// write: the minute log, the history import and renames.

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

} // namespace

qint64 SensorDatabase::secondsOf(const QDateTime &moment)
{
    return moment.toMSecsSinceEpoch() / 1000;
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
