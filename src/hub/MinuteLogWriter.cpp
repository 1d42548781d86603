#include "hub/MinuteLogWriter.h"

#include "model/SensorHistory.h"

MinuteLogWriter::MinuteLogWriter(SensorHistory &history, std::function<void()> first)
    : m_history(history)
    , m_first(std::move(first))
    , m_thread([this] { run(); })
{
}

MinuteLogWriter::~MinuteLogWriter()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void MinuteLogWriter::log(QList<SensorReading> sensors)
{
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(sensors));
    }
    m_changed.notify_all();
}

bool MinuteLogWriter::rename(const QString &from, const QString &to, const std::function<bool()> &move)
{
    std::unique_lock lock(m_mutex);
    // A minute already being written keeps the names it had; the rename
    // must come after it to move its rows as well. Held until the rename is
    // done, so no queued minute is written under either name meanwhile.
    m_changed.wait(lock, [this] { return !m_writing; });
    if (!move())
        return false;
    for (QList<SensorReading> &minute : m_queue) {
        for (SensorReading &reading : minute) {
            if (reading.displayName() == from)
                reading.alias = to;
        }
    }
    return true;
}

void MinuteLogWriter::run()
{
    if (m_first)
        m_first();
    std::unique_lock lock(m_mutex);
    m_writing = false;
    m_changed.notify_all();
    for (;;) {
        m_changed.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty())
            return; // stopping, with every minute written
        QList<SensorReading> minute = std::move(m_queue.front());
        m_queue.pop_front();
        m_writing = true;
        lock.unlock();
        m_history.log(minute);
        lock.lock();
        m_writing = false;
        m_changed.notify_all();
    }
}
