#pragma once

#include <QtGlobal>

#include <functional>
#include <mutex>
#include <unordered_map>

// The memory the web server may hold for answers across all its
// connections. A request reserves room before it is handled; a rendered
// answer that cannot leave at once is held, counted once per buffer (many
// clients of one kept answer share its bytes), until the socket took it.
// When nothing is held any more after a burst, the freed memory is handed
// back to the system. Safe from any thread.
class WebServerMemoryBudget
{
public:
    explicit WebServerMemoryBudget(qint64 limit)
        : m_limit(limit)
    {
    }

    qint64 limit() const { return m_limit; }
    // Bytes reserved and held now.
    qint64 used() const;

    // Room for one request's answer; false (and nothing reserved) when it
    // does not fit now.
    bool tryReserve(qint64 bytes);
    void unreserve(qint64 bytes);

    // An answer buffer (identified by its data) held until sent.
    void hold(const void *buffer, qint64 bytes);
    void release(const void *buffer);

    // Memory freed outside the budget (a large request body), counted
    // towards handing memory back once nothing is held.
    void freedElsewhere(qint64 bytes);

    // Called (on the freeing thread, without the lock) whenever room was
    // given back, so that requests waiting for it can go on.
    void setFreedHandler(std::function<void()> handler) { m_onFreed = std::move(handler); }

private:
    void freed(std::unique_lock<std::mutex> &lock, qint64 bytes);

    const qint64 m_limit;
    mutable std::mutex m_mutex;
    qint64 m_reserved = 0;
    qint64 m_held = 0;
    qint64 m_freedSinceTrim = 0;
    struct Holding
    {
        qint64 bytes = 0;
        int holders = 0;
    };
    std::unordered_map<const void *, Holding> m_buffers;
    std::function<void()> m_onFreed;
};
