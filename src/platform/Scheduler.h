#pragma once

#include <QDateTime>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

// A timer made by a Scheduler. It stops when cancelled or destroyed.
class ScheduledTimer
{
public:
    virtual ~ScheduledTimer() = default;
    virtual void cancel() = 0;
    virtual bool isActive() const = 0;
};

// The main thread's clock, executor and timers. Tests use a manual scheduler
// with a virtual clock (tests/fakes/ManualScheduler.h) so no test sleeps.
class Scheduler
{
public:
    virtual ~Scheduler() = default;

    // The wall clock.
    virtual QDateTime now() const = 0;

    // A clock that only moves forward, also while the computer sleeps, and
    // that no clock change (an NTP correction, the user) moves: for
    // measuring how long ago something happened. Its zero is arbitrary.
    virtual std::chrono::milliseconds steadyNow() const = 0;

    // Runs `task` on the main thread after the current work; callable from any
    // thread. Tasks posted from one thread run in the order they were posted.
    virtual void post(std::function<void()> task) = 0;

    // Runs `task` on the main thread after `interval`, once or repeatedly, until
    // the returned timer is cancelled or destroyed. Call on the main thread.
    virtual std::unique_ptr<ScheduledTimer> schedule(std::chrono::milliseconds interval, bool repeating,
                                                     std::function<void()> task) = 0;

    // As schedule(), for a timer that must keep its interval to the
    // millisecond (coarse timers may drift by up to 5 % of it).
    virtual std::unique_ptr<ScheduledTimer> schedulePrecisely(std::chrono::milliseconds interval,
                                                              bool repeating, std::function<void()> task)
    {
        return schedule(interval, repeating, std::move(task));
    }
};
