#pragma once

#include <chrono>
#include <functional>

// The accessory server's monotonic clock. Every time limit of the server
// (a pair setup's release, request deadlines, idle connections, the pace of
// pair steps, the log's summaries) reads it, so tests move time instead of
// waiting for it.
using HapClock = std::function<std::chrono::steady_clock::time_point()>;

inline HapClock steadyHapClock()
{
    return [] { return std::chrono::steady_clock::now(); };
}
