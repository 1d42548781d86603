#pragma once

// Tests wait for the condition they check, never for a length of time: the
// machines they run on are often busy. The limits are generous, and a caller
// whose wait runs out reports what it last saw.

#include "fakes/ManualScheduler.h"

#include <QDeadlineTimer>
#include <QThread>
#include <QtCore/qtestsupport_core.h> // QTest::qWaitFor, without the widget test headers

#include <chrono>
#include <functional>

// Runs this thread's event loop until `done` holds; false after `timeoutMs`.
// For what this thread's Qt objects bring about: child processes, D-Bus
// replies, sockets read through signals. With a `scheduler`, the work posted
// to it runs between turns too, for code that hands its results on through it.
inline bool waitFor(const std::function<bool()> &done, int timeoutMs = 20000,
                    ManualScheduler *scheduler = nullptr)
{
    return QTest::qWaitFor(
        [&] {
            if (done())
                return true;
            if (scheduler)
                scheduler->runPending();
            return false;
        },
        timeoutMs);
}

// Looks at `done` every `every` without running the event loop; false after
// `timeoutMs`. For what other threads bring about while this one reads its
// sockets with blocking calls, which events must not drain, and for
// conditions that are costly to look at (a child process each time).
inline bool pollFor(const std::function<bool()> &done, int timeoutMs = 20000,
                    std::chrono::milliseconds every = std::chrono::milliseconds(5))
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(every.count());
    }
    return true;
}
