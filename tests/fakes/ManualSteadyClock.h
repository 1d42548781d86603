#pragma once

#include "platform/SteadyClock.h"

#include <atomic>
#include <chrono>
#include <memory>

// A monotonic clock that moves only when a test says so; safe to read from
// a server's threads while the test moves it.
class ManualSteadyClock
{
public:
    std::chrono::steady_clock::time_point now() const
    {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(m_now->load()));
    }
    SteadyClock clock() const
    {
        return [now = m_now] {
            return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now->load()));
        };
    }
    void advance(std::chrono::nanoseconds by) { *m_now += by.count(); }

private:
    // Starts well away from zero, as a real clock does.
    std::shared_ptr<std::atomic<qint64>> m_now =
        std::make_shared<std::atomic<qint64>>(std::chrono::nanoseconds(std::chrono::hours(1)).count());
};
