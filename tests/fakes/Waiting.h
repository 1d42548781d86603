#pragma once

// Tests wait for the condition they check, never for a length of time: the
// machines they run on are often busy. The limits are generous, and a caller
// whose wait runs out reports what it last saw.

#include <QDeadlineTimer>
#include <QThread>
#include <QtCore/qtestsupport_core.h> // QTest::qWaitFor, without the widget test headers

#include <functional>

// Runs this thread's event loop until `done` holds; false after `timeoutMs`.
// For what this thread's Qt objects bring about: child processes, D-Bus
// replies, sockets read through signals.
inline bool waitFor(const std::function<bool()> &done, int timeoutMs = 20000)
{
    return QTest::qWaitFor(done, timeoutMs);
}

// Looks at `done` every few milliseconds without running the event loop;
// false after `timeoutMs`. For what other threads bring about while this
// one reads its sockets with blocking calls, which events must not drain.
inline bool pollFor(const std::function<bool()> &done, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
    return true;
}
