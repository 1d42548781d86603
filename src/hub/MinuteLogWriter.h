#pragma once

#include "model/SensorReading.h"

#include <QList>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class SensorHistory;

// Writes the hub's minute logs to the history on a thread of its own, one
// minute at a time and in the order they were handed over, so the window's
// thread never waits for a read that holds the database. The history must
// outlive the writer; destroying the writer writes what is still queued and
// joins the thread.
class MinuteLogWriter
{
public:
    // `first`, when given, runs on the writer's thread before any minute is
    // written or any rename moves rows: for start-up work on the history,
    // which may wait for the file's migration, so the window's thread never does.
    explicit MinuteLogWriter(SensorHistory &history, std::function<void()> first = {});
    ~MinuteLogWriter();
    MinuteLogWriter(const MinuteLogWriter &) = delete;
    MinuteLogWriter &operator=(const MinuteLogWriter &) = delete;

    // Queues one minute's list, as it was when the minute came.
    void log(QList<SensorReading> sensors);

    // Renames `from` to `to` in the history through `move`, which says
    // whether it did, in order with the minutes: it waits only for a minute
    // whose write has already begun (its rows are then moved too), no minute
    // is written while it runs, and those still queued are written under the
    // new name when it did.
    [[nodiscard]] bool rename(const QString &from, const QString &to, const std::function<bool()> &move);

private:
    void run();

    SensorHistory &m_history;
    std::function<void()> m_first;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<QList<SensorReading>> m_queue;
    bool m_writing = true; // the first work, or a minute taken off the queue, is being written
    bool m_stopping = false;
    std::thread m_thread; // last: starts once the rest is in place
};
