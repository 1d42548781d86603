#pragma once

#include "model/SensorDatabase.h"

#include <QByteArray>
#include <QString>

#include <sqlite3.h>

#include <mutex>
#include <optional>

// One prepared statement, finalised when it goes out of scope. On the
// database's own connection a damaged file found while preparing or stepping
// is reported to the database, which sets the file aside once the operation
// ends.
class SensorDatabase::Statement
{
public:
    // Taken from the statements kept prepared on the database's connection,
    // and given back reset.
    enum Kept { kept };
    Statement(const SensorDatabase &owner, const char *sql, Kept)
        : m_db(owner.m_db)
        , m_owner(&owner)
        , m_stmt(owner.m_db ? owner.preparedLocked(sql) : nullptr)
        , m_kept(true)
    {
        if (owner.m_db && !m_stmt)
            noted(sqlite3_errcode(owner.m_db));
    }
    Statement(const SensorDatabase &owner, const QByteArray &sql)
        : Statement(owner.m_db, sql, &owner)
    {
    }
    // On a connection of its own (a thread of the year scan).
    Statement(sqlite3 *db, const QByteArray &sql, const SensorDatabase *owner = nullptr)
        : m_db(db)
        , m_owner(owner)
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
        if (m_owner && damaged(rc))
            m_owner->damageFoundLocked(QString::fromUtf8(sqlite3_errmsg(m_db)));
        return rc;
    }

    sqlite3 *m_db;
    const SensorDatabase *m_owner;
    sqlite3_stmt *m_stmt = nullptr;
    bool m_kept = false;
};

// The lock for the whole of one public operation. When it ends, a file a
// statement found damaged is set aside: every statement of the operation is
// finalised by then.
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
