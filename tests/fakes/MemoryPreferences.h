/*
 * Stores preference values in a mutex-guarded hash. Every setValue and remove succeeds and counts
 * as a write, even when the value is unchanged or the key absent.
 */
#pragma once

#include "platform/Preferences.h"

#include <QHash>

#include <mutex>

// Preferences held in memory.
class MemoryPreferences final : public Preferences
{
public:
    QVariant value(const QString &key) const override
    {
        std::lock_guard lock(m_mutex);
        // A missing key gives an invalid QVariant.
        return m_values.value(key);
    }
    bool setValue(const QString &key, const QVariant &value) override
    {
        std::lock_guard lock(m_mutex);
        m_values.insert(key, value);
        ++m_writes;
        return true;
    }
    bool remove(const QString &key) override
    {
        std::lock_guard lock(m_mutex);
        m_values.remove(key);
        ++m_writes;
        return true;
    }
    bool contains(const QString &key) const override
    {
        std::lock_guard lock(m_mutex);
        return m_values.contains(key);
    }
    // Counts calls, not changes: setting the same value twice counts two.
    int writes() const
    {
        std::lock_guard lock(m_mutex);
        return m_writes;
    }

private:
    mutable std::mutex m_mutex;
    QHash<QString, QVariant> m_values;
    int m_writes = 0;
};
