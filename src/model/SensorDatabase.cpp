#include "model/SensorDatabase.h"

#include "model/SensorDatabaseStatement.h"
#include "model/SensorDatabaseYearScan.h"

#include "platform/Diagnostics.h"
#include "platform/KeptCopy.h"

#include <QDir>
#include <QFileInfo>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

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

SensorDatabase::SensorDatabase(const QString &path, Clock clock)
    : m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTime(); }))
    , m_path(path)
    , m_yearBuckets(std::make_unique<YearBuckets>())
{
    if (path.isEmpty()) {
        Diagnostics::log(LogArea::History, QStringLiteral("Could not resolve database path"));
        return;
    }
    std::lock_guard lock(m_mutex);
    (void)startLocked(true); // reported there; the first minute log tries again
}

SensorDatabase::~SensorDatabase()
{
    m_closing = true;
    if (m_checker.joinable())
        m_checker.join();
    sqlite3_close(m_db);
}

bool SensorDatabase::damaged(int rc)
{
    return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
}

bool SensorDatabase::openLocked(bool report)
{
    // Our own lock serialises every use of the connection, so SQLite's
    // per-call locking of it is left out.
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(m_path).constData(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr)
        != SQLITE_OK) {
        if (report)
            Diagnostics::log(
                LogArea::History,
                QStringLiteral("Failed to open database: %1 (%2); history is not kept until it can be opened")
                    .arg(QString::fromUtf8(sqlite3_errmsg(db)), m_path));
        sqlite3_close(db);
        return false;
    }
    m_db = db;
    return true;
}

bool SensorDatabase::startLocked(bool report)
{
    // The folder may be missing, or on a drive that is not there yet.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    const bool existing = QFileInfo(m_path).size() > 0;
    m_openFailed = !openLocked(report);
    if (m_openFailed)
        return false;
    QString message;
    const int rc = createSchemaLocked(&message);
    if (damaged(rc)) {
        if (report)
            Diagnostics::log(LogArea::History, QStringLiteral("Error: ") + message);
        return setAsideLocked(message);
    }
    if (rc != SQLITE_OK) {
        if (report)
            Diagnostics::log(
                LogArea::History,
                QStringLiteral("Could not set up %1 (%2); history is not kept until it can be written")
                    .arg(m_path, message));
        return true; // set up at the first minute that can
    }
    schemaReadyLocked();
    if (existing)
        startCheckLocked();
    return true;
}

int SensorDatabase::createSchemaLocked(QString *message)
{
    for (const char *sql : {kCreateTable, kCreateIndex}) {
        const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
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
    Diagnostics::log(LogArea::History, QStringLiteral("Opened at ") + m_path);
}

bool SensorDatabase::setAsideLocked(const QString &reason)
{
    sqlite3_close(m_db);
    m_db = nullptr;
    m_schemaReady = false;
    m_dataVersion = -1;
    m_damage.reset();
    ++m_generation;
    m_yearBuckets->byName.clear();

    // Never deleted, and an earlier damaged file is kept too.
    const QString kept = KeptCopy::keep(m_path);
    if (kept.isEmpty()) {
        Diagnostics::log(LogArea::History,
                         QStringLiteral("%1 is damaged (%2) and could not be moved aside; "
                                        "history is not kept")
                             .arg(m_path, reason));
        return false;
    }
    // A journal left beside it belongs to the damaged file: a new database
    // must not roll it back into itself.
    for (const QString &suffix : {QStringLiteral("-journal"), QStringLiteral("-wal"), QStringLiteral("-shm")})
        if (QFileInfo::exists(m_path + suffix))
            QFile::rename(m_path + suffix, kept + suffix);
    Diagnostics::log(LogArea::History,
                     QStringLiteral("%1 is damaged (%2); kept it as %3 and started a new history")
                         .arg(m_path, reason, kept));
    return startLocked(true) && m_schemaReady;
}

void SensorDatabase::damageFoundLocked(const QString &reason) const
{
    if (!m_damage)
        m_damage = reason;
}

void SensorDatabase::recoverLocked() const
{
    if (!m_damage)
        return;
    // Any operation, a read too, may find the file damaged; the object itself
    // is never const, only the reads' view of it.
    const QString reason = *m_damage;
    (void)const_cast<SensorDatabase *>(this)->setAsideLocked(reason); // reported there
}

void SensorDatabase::startCheckLocked()
{
    if (m_checker.joinable())
        m_checker.join(); // an earlier check, over
    m_checking = true;
    try {
        m_checker = std::thread([this] { checkFile(); });
    } catch (const std::system_error &) {
        m_checking = false;
    }
}

void SensorDatabase::checkFile()
{
    // Damage in the middle of the file shows no sign when it is opened: only
    // a read of the damaged page fails, perhaps months later, while every
    // minute goes on writing into the file. The quick check reads every page
    // once (the cost of one pass over the file; what it costs on a year of
    // ten sensors is in bench/history) without comparing the index with the
    // table. It runs here so that the program's start does not wait for it;
    // operations wait for it instead, and closing stops it.
    std::unique_lock lock(m_mutex);
    if (m_db && !m_closing) {
        sqlite3_progress_handler(
            m_db, 1000, [](void *closing) { return int(static_cast<std::atomic<bool> *>(closing)->load()); },
            &m_closing);
        Statement check(*this, "PRAGMA quick_check;");
        const int rc = check.ok() ? check.step() : SQLITE_ERROR;
        if (rc == SQLITE_ROW && check.text(0) != QStringLiteral("ok"))
            damageFoundLocked(QString::fromUtf8(sqlite3_errstr(SQLITE_CORRUPT)));
        check.finalize();
        sqlite3_progress_handler(m_db, 0, nullptr, nullptr);
        recoverLocked();
    }
    m_checking = false;
    lock.unlock();
    m_checked.notify_all();
}

void SensorDatabase::storingLocked(bool stored, const QString &message)
{
    if (stored == m_storing)
        return;
    m_storing = stored;
    Diagnostics::log(LogArea::History,
                     stored ? QStringLiteral("Readings are stored again")
                            : QStringLiteral("Readings are not being stored: ") + message);
}

int SensorDatabase::execute(const char *sql)
{
    char *message = nullptr;
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK && message)
        Diagnostics::log(LogArea::History, QStringLiteral("Error: ") + QString::fromUtf8(message));
    if (damaged(rc))
        damageFoundLocked(QString::fromUtf8(sqlite3_errmsg(m_db)));
    sqlite3_free(message);
    return rc;
}

void SensorDatabase::reportError() const
{
    Diagnostics::log(LogArea::History, QStringLiteral("Error: ") + QString::fromUtf8(sqlite3_errmsg(m_db)));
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
    Statement query(*this, "PRAGMA data_version;");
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
    Hold hold(*this);
    const quint64 generation = generationLocked();
    return {nowSeconds(), generation};
}

std::optional<SensorDatabase::Version> SensorDatabase::versionIfFree() const
{
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock() || m_checking)
        return std::nullopt;
    const quint64 generation = generationLocked();
    recoverLocked();
    return Version{nowSeconds(), generation};
}

void SensorDatabase::log(const QList<SensorReading> &sensors)
{
    Hold hold(*this);
    ++m_generation;
    if (sensors.isEmpty())
        return;
    // A folder that was not there at the start (a drive mounted later).
    if (!m_db && (!m_openFailed || !startLocked(false)))
        return;
    QString message;
    if (!m_schemaReady) {
        // Set up at the first minute that can, e.g. once a full disk has room;
        // until then the reason is the schema's, not the missing table's.
        const int rc = createSchemaLocked(&message);
        if (damaged(rc) && !setAsideLocked(message))
            return;
        if (rc == SQLITE_OK)
            schemaReadyLocked();
        else if (!damaged(rc))
            return storingLocked(false, message);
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
    Statement insert(*this, kInsert);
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
    Hold hold(*this);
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
    QString message;
    if (damaged(importLocked(name, stored, &message)) && setAsideLocked(message))
        importLocked(name, stored, &message);
}

int SensorDatabase::importLocked(const QString &name, const QList<GoveeHistoryRecord> &records,
                                 QString *message)
{
    // The minutes the records cover, each [t, t + 60), joined into runs: a
    // download without holes is one run, and where the sensor kept nothing
    // (a battery change, a reset) the hub's own rows stay.
    std::vector<qint64> starts;
    starts.reserve(size_t(records.size()));
    for (const GoveeHistoryRecord &record : records)
        starts.push_back(secondsOf(record.timestamp));
    std::sort(starts.begin(), starts.end());
    std::vector<std::pair<qint64, qint64>> runs;
    for (const qint64 start : starts) {
        if (!runs.empty() && start <= runs.back().second)
            runs.back().second = std::max(runs.back().second, start + 60);
        else
            runs.emplace_back(start, start + 60);
    }

    int rc = execute("BEGIN TRANSACTION;");
    if (rc != SQLITE_OK) {
        *message = QString::fromUtf8(sqlite3_errmsg(m_db));
        return rc;
    }
    // Reports the failure, then gives the connection back as it was.
    const auto fail = [this, message](Statement &statement, int code) {
        *message = QString::fromUtf8(sqlite3_errmsg(m_db));
        reportError();
        statement.finalize();
        execute("ROLLBACK;");
        return code;
    };

    Statement remove(*this, "DELETE FROM readings WHERE name = ? AND timestamp >= ? AND timestamp < ?;");
    if (!remove.ok())
        return fail(remove, sqlite3_errcode(m_db));
    for (const auto &[from, to] : runs) {
        remove.bind(1, name);
        remove.bind(2, from);
        remove.bind(3, to);
        if ((rc = remove.step()) != SQLITE_DONE)
            return fail(remove, rc);
        remove.reset();
    }
    remove.finalize();

    Statement insert(*this, kInsert);
    if (!insert.ok())
        return fail(insert, sqlite3_errcode(m_db));
    for (const GoveeHistoryRecord &record : records) {
        insert.bind(1, secondsOf(record.timestamp));
        insert.bind(2, name);
        insert.bind(3, record.tempF);
        insert.bind(4, record.humidity);
        if ((rc = insert.step()) != SQLITE_DONE)
            return fail(insert, rc);
        insert.reset();
    }
    insert.finalize();

    rc = execute("COMMIT;");
    if (rc != SQLITE_OK) {
        *message = QString::fromUtf8(sqlite3_errmsg(m_db));
        execute("ROLLBACK;");
    }
    return rc;
}

void SensorDatabase::rename(const QString &from, const QString &to)
{
    if (from == to)
        return;
    Hold hold(*this);
    ++m_generation;
    m_yearBuckets->byName.clear();
    Statement update(*this, "UPDATE readings SET name = ? WHERE name = ?;");
    if (!update.ok())
        return;
    update.bind(1, to);
    update.bind(2, from);
    if (update.step() != SQLITE_DONE)
        return reportError();
    Diagnostics::log(LogArea::History,
                     QStringLiteral("Renamed '%1' → '%2' (%3 rows)")
                         .arg(from, to, QString::number(sqlite3_changes(m_db))));
}
