/*
 * Redirects diagnostic lines into a list for the life of one object. The constructor installs a
 * sink that appends under a mutex, because lines may arrive from other threads. The destructor
 * puts back whichever sink was there before, so captures can nest.
 */
#pragma once

#include "platform/Diagnostics.h"

#include <QStringList>

#include <mutex>

// Collects the diagnostic lines written while it lives.
class CapturedDiagnostics
{
public:
    CapturedDiagnostics()
    {
        m_previous = Diagnostics::setSink([this](const QString &line) {
            std::lock_guard lock(m_mutex);
            m_lines.append(line);
        });
    }
    ~CapturedDiagnostics() { Diagnostics::setSink(std::move(m_previous)); }
    CapturedDiagnostics(const CapturedDiagnostics &) = delete;
    CapturedDiagnostics &operator=(const CapturedDiagnostics &) = delete;

    QStringList lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    bool contains(const QString &line) const { return lines().contains(line); }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_lines;
    Diagnostics::Sink m_previous;
};
