#pragma once

#include "platform/Scheduler.h"

#include <QDateTime>

#include <deque>
#include <map>
#include <memory>
#include <mutex>

// A scheduler for tests: a virtual clock that only moves when told, posted
// tasks that run when drained, and timers that fire as the clock passes them.
class ManualScheduler final : public Scheduler
{
public:
    explicit ManualScheduler(QDateTime start = QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC));
    ~ManualScheduler() override;

    QDateTime now() const override;
    // Moves with advance() only: setNow() and moveWallClock() change the
    // wall clock alone, as a clock change does.
    std::chrono::milliseconds steadyNow() const override;
    void post(std::function<void()> task) override;
    std::unique_ptr<ScheduledTimer> schedule(std::chrono::milliseconds interval, bool repeating,
                                             std::function<void()> task) override;

    // Runs posted tasks (also those they post) until none is left; returns how many ran.
    int runPending();
    // Moves the clock forward, firing due timers in time order and draining
    // posted tasks after each.
    void advance(std::chrono::milliseconds by);
    void setNow(const QDateTime &now);
    // Moves the wall clock alone, as a suspend of that length or a clock
    // change does: timers count on a clock that stood still (Qt's timers
    // stop while the computer sleeps), so each keeps the time it had left.
    void moveWallClock(std::chrono::milliseconds by);
    int pendingTasks() const;
    int activeTimers() const;

private:
    struct Entry;
    friend class ManualTimer;
    mutable std::mutex m_mutex;
    QDateTime m_now;
    qint64 m_steadyMs = 0;
    std::deque<std::function<void()>> m_tasks;
    std::multimap<qint64, std::shared_ptr<Entry>> m_timers; // due time (ms since epoch) -> timer
};
