/*
 * Keeps secrets in a hash keyed by the (service, account) pair, with the mutex making each call
 * atomic across threads. Every read, write and remove first checks the two failure switches. When
 * both are set, locked decides the error text, and read also sets its locked flag.
 */
#pragma once

#include "platform/CredentialStore.h"

#include <QHash>
#include <QPair>

#include <mutex>

// A credential store in memory; `setAvailable(false)` makes every call fail
// the way an unreachable Secret Service does, `setLocked(true)` the way a
// locked keyring does.
class MemoryCredentialStore final : public CredentialStore
{
public:
    ReadResult read(const QString &service, const QString &account) override
    {
        std::lock_guard lock(m_mutex);
        ReadResult r;
        // Either switch fails the read; status keeps ReadResult's default and only error and
        // locked are set.
        if (!m_available || m_locked) {
            r.error = unavailable();
            r.locked = m_locked;
            return r;
        }
        auto it = m_entries.constFind({service, account});
        // A missing entry is NotFound with no error, unlike a failed store.
        if (it == m_entries.cend()) {
            r.status = Status::NotFound;
            return r;
        }
        r.status = Status::Ok;
        r.secret = *it;
        return r;
    }
    Status write(const QString &service, const QString &account, const QString &secret,
                 QString *error = nullptr) override
    {
        std::lock_guard lock(m_mutex);
        // A locked store also answers Unavailable; only the error text tells it from an
        // unreachable one.
        if (!m_available || m_locked) {
            if (error)
                *error = unavailable();
            return Status::Unavailable;
        }
        // insert replaces any secret already held for the same pair.
        m_entries.insert({service, account}, secret);
        return Status::Ok;
    }
    Status remove(const QString &service, const QString &account, QString *error = nullptr) override
    {
        std::lock_guard lock(m_mutex);
        if (!m_available || m_locked) {
            if (error)
                *error = unavailable();
            return Status::Unavailable;
        }
        // Removing a pair that is absent still returns Ok.
        m_entries.remove({service, account});
        return Status::Ok;
    }

    void setAvailable(bool available)
    {
        std::lock_guard lock(m_mutex);
        m_available = available;
    }
    void setLocked(bool locked)
    {
        std::lock_guard lock(m_mutex);
        m_locked = locked;
    }
    bool contains(const QString &service, const QString &account) const
    {
        std::lock_guard lock(m_mutex);
        return m_entries.contains({service, account});
    }
    int size() const
    {
        std::lock_guard lock(m_mutex);
        return int(m_entries.size());
    }

private:
    QString unavailable() const
    {
        // Checks locked first, so a store both unreachable and locked reports the keyring as
        // locked.
        return m_locked ? QStringLiteral("the keyring is locked") : QStringLiteral("no Secret Service");
    }

    mutable std::mutex m_mutex;
    bool m_available = true;
    bool m_locked = false;
    QHash<QPair<QString, QString>, QString> m_entries;
};
