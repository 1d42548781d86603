#pragma once

#include "hap/HapClock.h"

#include <atomic>
#include <chrono>
#include <memory>

// A monotonic clock for the accessory server that moves only when a test
// says so; safe to read from the server's thread while the test moves it.
class ManualHapClock
{
public:
    HapClock clock() const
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
