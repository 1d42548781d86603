/*
 * Implements a test clock under which posted tasks and timers run only when the test calls
 * runPending() or advance(). Each timer is an Entry shared between the due-time map and the
 * ManualTimer handle given to the caller. Cancelling only clears the entry's active flag, and
 * advance() drops inactive entries later. The mutex guards all state but is released before any
 * task runs, so a task may post, schedule or cancel without deadlocking on it.
 */
#include "fakes/ManualScheduler.h"

#include <QTimeZone>

#include <atomic>

// active is atomic so a handle can read or clear it without taking the scheduler's mutex.
struct ManualScheduler::Entry
{
    std::chrono::milliseconds interval;
    bool repeating;
    std::function<void()> task;
    std::atomic<bool> active{true};
};

class ManualTimer final : public ScheduledTimer
{
public:
    ManualTimer(std::shared_ptr<ManualScheduler::Entry> entry)
        : m_entry(std::move(entry))
    {
    }
    // Destroying the handle cancels the timer, so a timer fires only while its handle lives.
    ~ManualTimer() override { cancel(); }
    void cancel() override { m_entry->active = false; }
    bool isActive() const override { return m_entry->active; }

private:
    std::shared_ptr<ManualScheduler::Entry> m_entry;
};

ManualScheduler::ManualScheduler(QDateTime start)
    : m_now(std::move(start))
{
}

ManualScheduler::~ManualScheduler() = default;

QDateTime ManualScheduler::now() const
{
    std::lock_guard lock(m_mutex);
    return m_now;
}

std::chrono::milliseconds ManualScheduler::steadyNow() const
{
    std::lock_guard lock(m_mutex);
    return std::chrono::milliseconds(m_steadyMs);
}

void ManualScheduler::post(std::function<void()> task)
{
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
}

std::unique_ptr<ScheduledTimer> ManualScheduler::schedule(std::chrono::milliseconds interval, bool repeating,
                                                          std::function<void()> task)
{
    auto entry = std::make_shared<Entry>();
    entry->interval = interval;
    entry->repeating = repeating;
    entry->task = std::move(task);
    std::lock_guard lock(m_mutex);
    // The key is the wall-clock due time; equal keys keep insertion order in the multimap.
    m_timers.emplace(m_now.toMSecsSinceEpoch() + interval.count(), entry);
    return std::make_unique<ManualTimer>(entry);
}

// Each task is taken under the lock and run unlocked, so tasks it posts join the queue and run in
// this same call.
int ManualScheduler::runPending()
{
    int ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(m_mutex);
            if (m_tasks.empty())
                return ran;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
        ++ran;
    }
}

void ManualScheduler::advance(std::chrono::milliseconds by)
{
    // Tasks posted before the clock moves run at the old time.
    runPending();
    qint64 target;
    {
        std::lock_guard lock(m_mutex);
        target = m_now.toMSecsSinceEpoch() + by.count();
    }
    for (;;) {
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard lock(m_mutex);
            // Drop cancelled timers first so they never hold the clock back.
            for (auto it = m_timers.begin(); it != m_timers.end();)
                it = it->second->active ? std::next(it) : m_timers.erase(it);
            // A timer due exactly at target still fires; one due later waits.
            if (m_timers.empty() || m_timers.begin()->first > target)
                break;
            auto first = m_timers.begin();
            const qint64 due = first->first;
            entry = first->second;
            m_timers.erase(first);
            // Both clocks step to the due time before the task runs. Example: at 12:00,
            // advance(1500 ms) with a 1000 ms repeating timer fires it at 12:00:01, requeues it
            // for 12:00:02, past target, and the clock ends at 12:00:01.5.
            m_steadyMs += due - m_now.toMSecsSinceEpoch();
            m_now = QDateTime::fromMSecsSinceEpoch(due, m_now.timeZone());
            if (entry->repeating)
                m_timers.emplace(due + entry->interval.count(), entry);
            else
                entry->active = false;
        }
        // The local shared_ptr keeps the entry alive even if the task destroys its handle.
        entry->task();
        runPending();
    }
    std::lock_guard lock(m_mutex);
    // The clock reaches target even when no timer fired.
    m_steadyMs += target - m_now.toMSecsSinceEpoch();
    m_now = QDateTime::fromMSecsSinceEpoch(target, m_now.timeZone());
}

// Timers keep their absolute due times, so moving back delays them and moving forward makes them
// due at the next advance().
void ManualScheduler::setNow(const QDateTime &now)
{
    std::lock_guard lock(m_mutex);
    m_now = now;
}

void ManualScheduler::moveWallClock(std::chrono::milliseconds by)
{
    std::lock_guard lock(m_mutex);
    m_now = m_now.addMSecs(by.count());
    // Every due time shifts by the same amount, so a timer 300 ms from due stays 300 ms from due.
    std::multimap<qint64, std::shared_ptr<Entry>> moved;
    for (auto &[due, entry] : m_timers)
        moved.emplace(due + by.count(), std::move(entry));
    m_timers = std::move(moved);
}

int ManualScheduler::pendingTasks() const
{
    std::lock_guard lock(m_mutex);
    return int(m_tasks.size());
}

// Cancelled entries stay in the map until advance() removes them, so only live ones are counted.
int ManualScheduler::activeTimers() const
{
    std::lock_guard lock(m_mutex);
    int n = 0;
    for (const auto &[due, entry] : m_timers)
        n += entry->active ? 1 : 0;
    return n;
}
