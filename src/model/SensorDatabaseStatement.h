#pragma once

#include "model/SensorDatabase.h"

#include <QByteArray>
#include <QString>

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

// One prepared statement, finalised when it goes out of scope. A damaged
// file found while preparing or stepping is noted where its connection's
// link says: on the writer's connection the database sets the file aside
// once the operation ends, a read hands it over to the writer's side.
class SensorDatabase::Statement
{
public:
    // Taken from the statements kept prepared on the database's connection,
    // and given back reset.
    enum Kept { kept };
    Statement(const SensorDatabase &owner, const char *sql, Kept)
        : m_db(owner.m_db)
        , m_damage(&owner.m_damage)
        , m_stmt(owner.m_db ? owner.preparedLocked(sql) : nullptr)
        , m_kept(true)
    {
        if (owner.m_db && !m_stmt)
            noted(sqlite3_errcode(owner.m_db));
    }
    Statement(const SensorDatabase &owner, const QByteArray &sql)
        : Statement(owner.writerLink(), sql)
    {
    }
    Statement(const Link &link, const QByteArray &sql)
        : Statement(link.db, sql, link.damage)
    {
    }
    // On a connection of its own (the check, a migration, a salvage), where
    // damage is seen by what the statement returns.
    Statement(sqlite3 *db, const QByteArray &sql, std::optional<QString> *damage = nullptr)
        : m_db(db)
        , m_damage(damage)
    {
        if (!db)
            return;
        const int rc = sqlite3_prepare_v2(db, sql.constData(), int(sql.size()), &m_stmt, nullptr);
        if (rc != SQLITE_OK) {
            noted(rc);
            sqlite3_finalize(m_stmt);
            m_stmt = nullptr;
        }
    }
    ~Statement() { finalize(); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool ok() const { return m_stmt != nullptr; }
    sqlite3_stmt *get() const { return m_stmt; }

    void bind(int index, qint64 value) { sqlite3_bind_int64(m_stmt, index, value); }
    void bind(int index, double value) { sqlite3_bind_double(m_stmt, index, value); }
    void bind(int index, const QString &text)
    {
        const QByteArray utf8 = text.toUtf8();
        sqlite3_bind_text(m_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    }
    int step() { return noted(sqlite3_step(m_stmt)); }
    void reset() { sqlite3_reset(m_stmt); }
    void finalize()
    {
        if (!m_stmt)
            return;
        if (m_kept) {
            sqlite3_reset(m_stmt);
            sqlite3_clear_bindings(m_stmt);
        } else {
            sqlite3_finalize(m_stmt);
        }
        m_stmt = nullptr;
    }

    // Column `index` of the current row as text; none when it holds NULL.
    std::optional<QString> text(int index) const
    {
        const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, index));
        if (!bytes)
            return std::nullopt;
        return QString::fromUtf8(bytes, sqlite3_column_bytes(m_stmt, index));
    }

private:
    int noted(int rc) const
    {
        if (m_damage && !*m_damage && damaged(rc))
            *m_damage = QString::fromUtf8(sqlite3_errmsg(m_db));
        return rc;
    }

    sqlite3 *m_db;
    std::optional<QString> *m_damage;
    sqlite3_stmt *m_stmt = nullptr;
    bool m_kept = false;
};

// The writer's lock for the whole of one write (or of a read on the writer's
// connection). When it ends, a file a statement found damaged is set aside:
// every statement of the operation is finalised by then.
class SensorDatabase::Hold
{
public:
    explicit Hold(const SensorDatabase &database)
        : m_database(database)
        , m_lock(database.m_mutex)
    {
        database.m_startDone.wait(m_lock, [&database] { return database.m_started.load(); });
    }
    ~Hold() { m_database.recoverLocked(); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

private:
    const SensorDatabase &m_database;
    std::unique_lock<std::mutex> m_lock;
};

// A read connection of the pool, and what it saw at its last read.
struct SensorDatabase::Reader
{
    sqlite3 *db = nullptr;
    // Kept prepared: asked at the start of every read.
    sqlite3_stmt *dataVersion = nullptr;
    // SQLite's data version of the file at its last read (-1: unknown), and
    // the writer's commit count then.
    qint64 seenVersion = -1;
    quint64 seenCommits = 0;

    Reader() = default;
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    ~Reader()
    {
        sqlite3_finalize(dataVersion);
        sqlite3_close(db);
    }
};

// One read: the file held shared, a connection of the pool inside one read
// transaction, and the generation of what that transaction sees. When it
// ends, damage a statement of it met is handed to the writer's side, which
// sets the file aside.
class SensorDatabase::Read
{
public:
    // `atOnce`: takes nothing that is not free at once (for generationIfFree).
    enum Mode { waiting, atOnce };
    explicit Read(const SensorDatabase &database, Mode mode = waiting);
    ~Read();
    Read(const Read &) = delete;
    Read &operator=(const Read &) = delete;

    // Whether the file and a connection could be had at once (atOnce only).
    bool free() const { return m_free; }
    // Whether there is a connection to read from.
    bool ok() const { return m_onWriter ? m_database.m_db != nullptr : m_reader != nullptr; }
    Link link()
    {
        if (m_onWriter)
            return m_database.writerLink();
        return {m_reader ? m_reader->db : nullptr, &m_damage};
    }
    quint64 generation() const { return m_generation; }

private:
    void begin();
    void end();

    const SensorDatabase &m_database;
    Mode m_mode;
    std::shared_lock<std::shared_mutex> m_file;
    std::unique_ptr<Reader> m_reader;
    // A file no other connection can open (one in memory) is read on the
    // writer's connection, under its lock.
    std::optional<Hold> m_onWriter;
    std::optional<QString> m_damage;
    quint64 m_fileGeneration = 0;
    quint64 m_generation = 0;
    bool m_free = true;
};

// The writer holds the file whole while it opens, replaces or moves it:
// reads in progress end first, new ones wait, and the read connections are
// closed, to be opened again on the file that is there afterwards.
class SensorDatabase::FileSwap
{
public:
    explicit FileSwap(SensorDatabase &database);
    ~FileSwap();
    FileSwap(const FileSwap &) = delete;
    FileSwap &operator=(const FileSwap &) = delete;

private:
    SensorDatabase &m_database;
};
