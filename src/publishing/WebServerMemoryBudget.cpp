#include "publishing/WebServerMemoryBudget.h"

#include <malloc.h>

namespace {
// Worth a trim once this much was given back since the last one.
constexpr qint64 trimAfter = 4 * 1024 * 1024;
} // namespace

qint64 WebServerMemoryBudget::used() const
{
    std::lock_guard lock(m_mutex);
    return m_reserved + m_held;
}

bool WebServerMemoryBudget::tryReserve(qint64 bytes)
{
    std::lock_guard lock(m_mutex);
    if (m_reserved + m_held + bytes > m_limit)
        return false;
    m_reserved += bytes;
    return true;
}

void WebServerMemoryBudget::unreserve(qint64 bytes)
{
    std::unique_lock lock(m_mutex);
    m_reserved -= bytes;
    freed(lock, 0);
}

void WebServerMemoryBudget::hold(const void *buffer, qint64 bytes)
{
    std::lock_guard lock(m_mutex);
    Holding &holding = m_buffers[buffer];
    if (holding.holders++ == 0) {
        holding.bytes = bytes;
        m_held += bytes;
    }
}

void WebServerMemoryBudget::release(const void *buffer)
{
    std::unique_lock lock(m_mutex);
    const auto found = m_buffers.find(buffer);
    if (found == m_buffers.end())
        return;
    if (--found->second.holders > 0)
        return;
    const qint64 bytes = found->second.bytes;
    m_held -= bytes;
    m_buffers.erase(found);
    freed(lock, bytes);
}

void WebServerMemoryBudget::freedElsewhere(qint64 bytes)
{
    std::unique_lock lock(m_mutex);
    freed(lock, bytes);
}

void WebServerMemoryBudget::freed(std::unique_lock<std::mutex> &lock, qint64 bytes)
{
    m_freedSinceTrim += bytes;
    // The answers of a burst were built on pool threads; glibc keeps what
    // they freed in its arenas unless asked to give it back.
    const bool trim = m_reserved + m_held == 0 && m_freedSinceTrim >= trimAfter;
    if (trim)
        m_freedSinceTrim = 0;
    lock.unlock();
    if (trim)
        ::malloc_trim(0);
    if (m_onFreed)
        m_onFreed();
}
