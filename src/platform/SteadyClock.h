#pragma once

#include <chrono>
#include <functional>

// A monotonic clock handed to whatever keeps time limits (the accessory
// server's pair setups, deadlines and idle connections; the web server's
// timeouts and body rates), so tests move time instead of waiting for it.
// The servers read it on their own threads: it must be safe from any thread.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

inline SteadyClock systemSteadyClock()
{
    return [] { return std::chrono::steady_clock::now(); };
}
