#include "model/SensorDatabase.h"

#include "model/SensorDatabaseSeries.h"
#include "model/SensorDatabaseStatement.h"

#include "platform/Diagnostics.h"
#include "platform/KeptCopy.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

// The connection, its schema and recovery from a damaged file, and every
// write: the minute log, the history import and renames.

qint64 SensorDatabase::secondsOf(const QDateTime &moment)
{
    return moment.toMSecsSinceEpoch() / 1000;
}

SensorDatabase::SensorDatabase(const QString &path, Clock clock)
    : m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTime(); }))
    , m_path(path)
{
    if (path.isEmpty()) {
        Diagnostics::log(LogArea::History, QStringLiteral("Could not resolve database path"));
        return;
    }
    std::lock_guard lock(m_mutex);
    if (firstLayoutAt(path)) {
        // Rewriting years of rows takes minutes: not on the thread that
        // builds the hub, which is the window's.
        try {
            m_started = false;
            m_starter = std::thread([this] {
                std::lock_guard starting(m_mutex);
                (void)startLocked(true); // reported there
                m_started = true;
                m_startDone.notify_all();
            });
            return;
        } catch (const std::system_error &) {
            m_started = true; // started here instead
        }
    }
    (void)startLocked(true); // reported there; the first minute log tries again
}

SensorDatabase::~SensorDatabase()
{
    stopBackgroundWork();
    if (m_starter.joinable())
        m_starter.join();
    if (m_checker.joinable())
        m_checker.join();
    if (m_checkpointer.joinable())
        m_checkpointer.join();
    // The writer closes last: the last connection to close copies the
    // write-ahead log into the file and removes it, and a read-only one
    // cannot, which would leave the next start to read the log back in.
    closeIdleReaders();
    closeLocked();
}

void SensorDatabase::closeLocked()
{
    for (const auto &[sql, statement] : m_prepared)
        sqlite3_finalize(statement);
    m_prepared.clear();
    sqlite3_close(m_db);
    m_db = nullptr;
    m_readFrom.clear();
    m_readOnWriter = false;
}

sqlite3_stmt *SensorDatabase::preparedLocked(const char *sql) const
{
    // The statements of the minute log, prepared once for the connection:
    // preparing them for every row would cost more than running them.
    if (const auto found = m_prepared.find(sql); found != m_prepared.end())
        return found->second;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    m_prepared.emplace(sql, statement);
    return statement;
}

bool SensorDatabase::damaged(int rc)
{
    return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
}

void SensorDatabase::prepareConnection(sqlite3 *db, bool reads)
{
    // Reads and writes alike: another program's hold of the file (a backup,
    // the sqlite3 shell) is waited for rather than failed on.
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (reads)
        sqlite3_exec(db, kReadCachePragma, nullptr, nullptr, nullptr);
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
    // A database in memory has no file that another connection could open.
    const char *file = sqlite3_db_filename(m_db, "main");
    m_readOnWriter = !file || !*file;
    m_readFrom = m_readOnWriter ? QByteArray() : QUrl::fromLocalFile(m_path).toEncoded();
    prepareConnection(m_db, m_readOnWriter);
    // Readers and the writer do not wait for each other with a write-ahead
    // log, and a commit costs one sync of the log instead of several of the
    // file and a journal; synchronous=NORMAL is what the log makes safe (a
    // power cut may lose the last commits, never the file). A file that
    // cannot switch (read-only folder) keeps its journal.
    // Only a new file takes the page size.
    sqlite3_exec(m_db, kPageSizePragma, nullptr, nullptr, nullptr);
    sqlite3_exec(m_db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(m_db, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    // In place of SQLite's copy of the log into the file inside the commit
    // that makes it long enough (a file in memory has no log).
    if (!m_readOnWriter)
        sqlite3_wal_hook(
            m_db,
            [](void *self, sqlite3 *, const char *, int frames) {
                static_cast<SensorDatabase *>(self)->logGrownLocked(frames);
                return SQLITE_OK;
            },
            this);
    return true;
}

bool SensorDatabase::startLocked(bool report)
{
    bool check = false;
    bool started = false;
    {
        FileSwap swap(*this);
        started = openFileLocked(report, &check);
    }
    // Once the file is there for reads: the check is one of them.
    if (check)
        startCheckLocked();
    return started;
}

bool SensorDatabase::openFileLocked(bool report, bool *check)
{
    // The folder may be missing, or on a drive that is not there yet.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    const bool existing = QFileInfo(m_path).size() > 0;
    m_openFailed = !openLocked(report);
    if (m_openFailed)
        return false;
    QString message;
    int rc = createSchemaLocked(&message);
    if (rc == SQLITE_INTERRUPT)
        return true; // the program is ending
    if ((rc & 0xff) == SQLITE_CANTOPEN && !QFileInfo(QFileInfo(m_path).absolutePath()).isWritable()) {
        // A file with a write-ahead log is read through a shared-memory file
        // beside it, which a read-only folder cannot hold: nothing can change
        // the file there, so it is read as it stands.
        sqlite3 *db = nullptr;
        const QByteArray uri = QUrl::fromLocalFile(m_path).toEncoded() + "?immutable=1";
        if (sqlite3_open_v2(uri.constData(), &db,
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, nullptr)
            == SQLITE_OK) {
            closeLocked();
            m_db = db;
            m_readFrom = uri;
            rc = createSchemaLocked(&message);
        } else {
            sqlite3_close(db);
        }
    }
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
    *check = existing;
    return true;
}

void SensorDatabase::schemaReadyLocked()
{
    m_schemaReady = true;
    Diagnostics::log(LogArea::History, QStringLiteral("Opened at ") + m_path);
}

bool SensorDatabase::setAsideLocked(const QString &reason)
{
    FileSwap swap(*this);
    closeLocked();
    m_schemaReady = false;
    m_damage.reset();
    ++m_fileGeneration;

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
    if (!startLocked(true) || !m_schemaReady)
        return false;
    const qint64 carried = salvageLocked(kept);
    Diagnostics::log(LogArea::History,
                     QStringLiteral("Carried the %1 readings that could still be read from %2 "
                                    "into the new history")
                         .arg(carried)
                         .arg(kept));
    return true;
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

void SensorDatabase::stopBackgroundWork()
{
    m_closing = true;
    // The check reads the whole file inside one step of its statement, where
    // no progress handler is called: only an interrupt ends it early. One
    // that comes before the statement runs is lost, and the progress handler
    // sees the closing flag instead.
    std::lock_guard lock(m_locks->check);
    if (sqlite3 *db = m_checkDb.load())
        sqlite3_interrupt(db);
}

void SensorDatabase::startCheckLocked()
{
    if (m_checker.joinable())
        m_checker.join(); // an earlier check, over
    try {
        m_checker = std::thread([this, file = m_fileGeneration] { checkFile(file); });
    } catch (const std::system_error &) {
        // Damage is then found by the statement that meets it.
    }
}

void SensorDatabase::checkFile(quint64 file)
{
    // Damage in the middle of the file shows no sign when it is opened: only
    // a read of the damaged page fails, perhaps months later, while every
    // minute goes on writing into the file. The quick check reads every page
    // once (the cost of one pass over the file) without comparing the index
    // with the table. It reads on a connection of its own, from one snapshot
    // of the write-ahead log, so neither reads nor the minute log wait for
    // it; the end of the program stops it (stopBackgroundWork).
    sqlite3 *db = nullptr;
    bool damagedFile = false;
    if (sqlite3_open_v2(QFile::encodeName(m_path).constData(), &db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr)
        == SQLITE_OK) {
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        sqlite3_progress_handler(
            db, 1, [](void *closing) { return int(static_cast<std::atomic<bool> *>(closing)->load()); },
            &m_closing);
        {
            std::lock_guard lock(m_locks->check);
            m_checkDb = db;
        }
        Statement check(db, "PRAGMA quick_check;");
        const int rc = check.ok() ? check.step() : sqlite3_errcode(db);
        damagedFile = (rc == SQLITE_ROW && check.text(0) != QStringLiteral("ok")) || damaged(rc);
        check.finalize();
        std::lock_guard lock(m_locks->check);
        m_checkDb = nullptr;
    }
    sqlite3_close(db);
    if (!damagedFile || m_closing)
        return;
    Hold hold(*this);
    // Only the file that was checked; one found damaged since is replaced.
    if (file == m_fileGeneration)
        damageFoundLocked(QString::fromUtf8(sqlite3_errstr(SQLITE_CORRUPT)));
}

void SensorDatabase::logGrownLocked(int frames)
{
    if (frames < kCheckpointFrames || m_checkpointing || m_closing)
        return;
    if (m_checkpointer.joinable())
        m_checkpointer.join(); // an earlier copy, over
    m_checkpointing = true;
    try {
        m_checkpointer = std::thread([this] { checkpoint(); });
    } catch (const std::system_error &) {
        m_checkpointing = false;
        sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
}

void SensorDatabase::checkpoint()
{
    {
        // Held as a read holds it: the file is not moved or replaced under
        // the copy.
        const std::shared_lock file = shareFile();
        sqlite3 *db = nullptr;
        // A passive copy takes what no read still needs and waits for
        // nothing; the writer goes on appending meanwhile, and once the log
        // is copied whole its next commit starts it again from the front. A
        // new connection finds the log at its first read.
        if (!m_readFrom.isEmpty() && !m_closing
            && sqlite3_open_v2(QFile::encodeName(m_path).constData(), &db,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr)
                == SQLITE_OK
            && sqlite3_exec(db, "PRAGMA schema_version;", nullptr, nullptr, nullptr) == SQLITE_OK)
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        sqlite3_close(db);
    }
    m_checkpointing = false;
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

void SensorDatabase::log(const QList<SensorReading> &sensors)
{
    Hold hold(*this);
    changedLocked();
    if (sensors.isEmpty())
        return;
    // A folder that was not there at the start (a drive mounted later).
    if (!m_db && (!m_openFailed || !startLocked(false)))
        return;
    QString message;
    if (!m_schemaReady) {
        // Set up at the first minute that can, e.g. once a full disk has room;
        // until then the reason is the schema's, not the missing table's.
        FileSwap swap(*this);
        const int rc = createSchemaLocked(&message);
        if (damaged(rc) && !setAsideLocked(message))
            return;
        if (rc == SQLITE_OK)
            schemaReadyLocked();
        else if (rc == SQLITE_INTERRUPT)
            return; // the program is ending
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
    // The minute's rows commit together: one sync instead of several a row.
    // A row that fails does not stop the others.
    return transactionLocked(
        [&](QString *failure) {
            int result = SQLITE_OK;
            for (const SensorReading &sensor : sensors) {
                QString rowFailure;
                const int rc = insertRowLocked(sensor.displayName(), timestamp, sensor.tempF, sensor.humidity,
                                               &rowFailure);
                if (rc != SQLITE_OK && result == SQLITE_OK) {
                    result = rc;
                    *failure = rowFailure;
                }
            }
            // Stored rows are committed even when one failed; the failure is
            // still what the caller hears.
            if (result != SQLITE_OK && !damaged(result)) {
                const int rc = commitLocked();
                return rc == SQLITE_OK ? result : rc;
            }
            return result;
        },
        message);
}

int SensorDatabase::commitLocked()
{
    m_commits.fetch_add(1);
    const int rc = sqlite3_exec(m_db, "COMMIT;", nullptr, nullptr, nullptr);
    m_commits.fetch_add(1);
    return rc;
}

int SensorDatabase::transactionLocked(const std::function<int(QString *message)> &work, QString *message)
{
    const auto failed = [this, message] {
        const int rc = sqlite3_errcode(m_db);
        *message = QString::fromUtf8(sqlite3_errmsg(m_db));
        if (damaged(rc))
            damageFoundLocked(*message);
        return rc;
    };
    if (sqlite3_exec(m_db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK)
        return failed();
    int rc = work(message);
    if (rc == SQLITE_OK && commitLocked() != SQLITE_OK)
        rc = failed();
    // Gives the connection back as it was, whatever failed.
    if (!sqlite3_get_autocommit(m_db))
        sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
    return rc;
}

bool SensorDatabase::importHistory(const QString &name, const QList<GoveeHistoryRecord> &records,
                                   QString *error)
{
    Hold hold(*this);
    changedLocked();
    QString message = QStringLiteral("no database");
    const auto answer = [&](int rc) {
        if (rc != SQLITE_OK && error)
            *error = message;
        return rc == SQLITE_OK;
    };
    if (!m_db)
        return answer(SQLITE_CANTOPEN);

    QList<GoveeHistoryRecord> stored;
    stored.reserve(records.size());
    for (const GoveeHistoryRecord &record : records) {
        if (record.timestamp.isValid() && std::isfinite(record.tempF) && std::isfinite(record.humidity))
            stored.append(record);
    }
    if (stored.isEmpty())
        return true;
    int rc = importLocked(name, stored, &message);
    if (damaged(rc) && setAsideLocked(message))
        rc = importLocked(name, stored, &message);
    return answer(rc);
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

    const int rc = transactionLocked(
        [&](QString *failure) {
            // Reports the failure; the transaction is rolled back.
            const auto fail = [this, failure](int code) {
                *failure = QString::fromUtf8(sqlite3_errmsg(m_db));
                reportError();
                return code == SQLITE_OK || code == SQLITE_DONE ? sqlite3_errcode(m_db) : code;
            };
            const std::optional<qint64> sensor = sensorIdLocked(name, true);
            if (!sensor)
                return fail(SQLITE_OK);
            Statement remove(*this,
                             "DELETE FROM samples WHERE sensor = ? AND timestamp >= ? AND timestamp < ?;");
            if (!remove.ok())
                return fail(SQLITE_OK);
            for (const auto &[from, to] : runs) {
                remove.bind(1, *sensor);
                remove.bind(2, from);
                remove.bind(3, to);
                if (const int code = remove.step(); code != SQLITE_DONE)
                    return fail(code);
                remove.reset();
            }
            Statement insert(*this, kInsertSample);
            if (!insert.ok())
                return fail(SQLITE_OK);
            for (const GoveeHistoryRecord &record : records) {
                insert.bind(1, *sensor);
                insert.bind(2, secondsOf(record.timestamp));
                insert.bind(3, record.tempF);
                insert.bind(4, record.humidity);
                if (const int code = insert.step(); code != SQLITE_DONE)
                    return fail(code);
                insert.reset();
            }
            // Every bucket the runs reach is summed again from its rows.
            for (const qint64 size : keptBuckets) {
                qint64 done = std::numeric_limits<qint64>::min();
                for (const auto &[from, to] : runs) {
                    for (qint64 start = std::max(SeriesBuilder::bucketStart(from, size), done);
                         start <= SeriesBuilder::bucketStart(to - 1, size); start += size) {
                        if (const int code = resumBucketLocked(*sensor, size, start); code != SQLITE_OK)
                            return fail(code);
                        done = start + size;
                    }
                }
            }
            return SQLITE_OK;
        },
        message);
    return rc;
}

int SensorDatabase::insertRowLocked(const QString &name, qint64 timestamp, double temperature,
                                    double humidity, QString *message)
{
    const std::optional<qint64> sensor = sensorIdLocked(name, true);
    if (!sensor)
        return failedLocked(message);
    Statement insert(*this, kInsertSample, Statement::kept);
    if (!insert.ok())
        return failedLocked(message);
    insert.bind(1, *sensor);
    insert.bind(2, timestamp);
    insert.bind(3, temperature);
    insert.bind(4, humidity);
    if (insert.step() != SQLITE_DONE)
        return failedLocked(message);
    const int rc = keepSumsLocked(*sensor, timestamp, temperature, humidity);
    return rc == SQLITE_OK ? rc : failedLocked(message);
}

bool SensorDatabase::hasHistory(const QString &name) const
{
    Read read(*this);
    return read.ok() && hasRowsLocked(read.link(), name);
}

void SensorDatabase::rename(const QString &from, const QString &to)
{
    QString error;
    (void)rename(from, to, &error); // reported there
}

bool SensorDatabase::rename(const QString &from, const QString &to, QString *error)
{
    if (from == to)
        return true;
    Hold hold(*this);
    changedLocked();
    QString message = QStringLiteral("no database");
    qint64 moved = 0;
    const int rc = m_db ? transactionLocked(
                       [&](QString *failure) {
                           if (hasRowsLocked(writerLink(), to)) {
                               *failure = QStringLiteral("'%1' already has a history of its own").arg(to);
                               return SQLITE_CONSTRAINT;
                           }
                           const int code = moveRowsLocked(from, to, &moved, failure);
                           return code == SQLITE_OK ? recordRenameLocked(from, to, failure) : code;
                       },
                       &message)
                        : SQLITE_CANTOPEN;
    if (rc != SQLITE_OK) {
        if (rc != SQLITE_CONSTRAINT && rc != SQLITE_CANTOPEN)
            Diagnostics::log(LogArea::History, QStringLiteral("Error: ") + message);
        if (error)
            *error = message;
        return false;
    }
    Diagnostics::log(LogArea::History,
                     QStringLiteral("Renamed '%1' → '%2' (%3 rows)").arg(from, to, QString::number(moved)));
    return true;
}

int SensorDatabase::failedLocked(QString *message) const
{
    *message = QString::fromUtf8(sqlite3_errmsg(m_db));
    const int rc = sqlite3_errcode(m_db);
    return rc == SQLITE_OK ? SQLITE_ERROR : rc;
}

bool SensorDatabase::hasRowsLocked(const Link &link, const QString &name) const
{
    Statement query(link,
                    "SELECT EXISTS (SELECT 1 FROM samples WHERE sensor ="
                    " (SELECT id FROM sensors WHERE name = ?));");
    if (!query.ok())
        return false;
    query.bind(1, name);
    return query.step() == SQLITE_ROW && sqlite3_column_int(query.get(), 0) != 0;
}

int SensorDatabase::moveRowsLocked(const QString &from, const QString &to, qint64 *moved, QString *message)
{
    // A rename is a new name for the sensor's row; its rows and sums stay.
    *moved = 0;
    const std::optional<qint64> source = sensorIdLocked(from, false);
    if (!source)
        return SQLITE_OK;
    const auto run = [&](const char *sql, qint64 first, std::optional<qint64> second = std::nullopt) {
        Statement statement(*this, sql);
        if (!statement.ok())
            return false;
        statement.bind(1, first);
        if (second)
            statement.bind(2, *second);
        const int rc = statement.step();
        if (rc == SQLITE_ROW)
            *moved = sqlite3_column_int64(statement.get(), 0);
        return rc == SQLITE_ROW || rc == SQLITE_DONE;
    };
    if (!run("SELECT count(*) FROM samples WHERE sensor = ?;", *source))
        return failedLocked(message);
    if (const std::optional<qint64> target = sensorIdLocked(to, false)) {
        const qint64 rows = *moved;
        if (hasRowsLocked(writerLink(), to)) {
            // Back onto a name that has rows again: the two series join, the
            // moved rows after the others of the same second.
            if (!run("UPDATE samples SET sensor = ?1, seq = seq + (SELECT coalesce(max(seq) + 1, 0)"
                     " FROM samples WHERE sensor = ?1) WHERE sensor = ?2;",
                     *target, *source)
                || !run("UPDATE sensors SET loose = max(loose, (SELECT loose FROM sensors WHERE id = ?2))"
                        " WHERE id = ?1;",
                        *target, *source)
                || !run("DELETE FROM sensors WHERE id = ?;", *source))
                return failedLocked(message);
            *moved = rows;
            const int rc = resumAllLocked(*target);
            return rc == SQLITE_OK ? rc : failedLocked(message);
        }
        if (!run("DELETE FROM bucket_sums WHERE sensor = ?;", *target)
            || !run("DELETE FROM sensors WHERE id = ?;", *target))
            return failedLocked(message);
        *moved = rows;
    }
    Statement update(*this, "UPDATE sensors SET name = ? WHERE id = ?;");
    if (!update.ok())
        return failedLocked(message);
    update.bind(1, to);
    update.bind(2, *source);
    return update.step() == SQLITE_DONE ? SQLITE_OK : failedLocked(message);
}

int SensorDatabase::renameNoteLocked(const char *sql, const QString &from, const QString &to,
                                     QString *message)
{
    Statement note(*this, sql);
    if (!note.ok())
        return failedLocked(message);
    note.bind(1, from);
    note.bind(2, to);
    return note.step() == SQLITE_DONE ? SQLITE_OK : failedLocked(message);
}

int SensorDatabase::recordRenameLocked(const QString &from, const QString &to, QString *message)
{
    return renameNoteLocked("INSERT INTO pending_renames (old_name, new_name) VALUES (?, ?);", from, to,
                            message);
}

int SensorDatabase::clearRenameLocked(const QString &from, const QString &to, QString *message)
{
    return renameNoteLocked("DELETE FROM pending_renames WHERE old_name = ? AND new_name = ?;", from, to,
                            message);
}

QList<std::pair<QString, QString>> SensorDatabase::pendingRenames() const
{
    Hold hold(*this);
    QList<std::pair<QString, QString>> pending;
    // A file whose move was given up as the program ends is left as it is.
    if (m_closing && !m_schemaReady)
        return pending;
    Statement query(*this, "SELECT old_name, new_name FROM pending_renames ORDER BY rowid;");
    if (!query.ok())
        return pending;
    while (query.step() == SQLITE_ROW)
        pending.append({query.text(0).value_or(QString()), query.text(1).value_or(QString())});
    return pending;
}

bool SensorDatabase::finishRename(const QString &from, const QString &to, QString *error)
{
    Hold hold(*this);
    QString message = QStringLiteral("no database");
    const int rc = m_db
        ? transactionLocked([&](QString *failure) { return clearRenameLocked(from, to, failure); }, &message)
        : SQLITE_CANTOPEN;
    if (rc != SQLITE_OK && error)
        *error = message;
    return rc == SQLITE_OK;
}

bool SensorDatabase::revertRename(const QString &from, const QString &to, QString *error)
{
    Hold hold(*this);
    changedLocked();
    QString message = QStringLiteral("no database");
    qint64 moved = 0;
    const int rc = m_db ? transactionLocked(
                       [&](QString *failure) {
                           const int code = moveRowsLocked(to, from, &moved, failure);
                           return code == SQLITE_OK ? clearRenameLocked(from, to, failure) : code;
                       },
                       &message)
                        : SQLITE_CANTOPEN;
    if (rc != SQLITE_OK) {
        if (error)
            *error = message;
        return false;
    }
    Diagnostics::log(LogArea::History,
                     QStringLiteral("Renamed '%1' → '%2' (%3 rows)").arg(to, from, QString::number(moved)));
    return true;
}
