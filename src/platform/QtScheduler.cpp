/*
 * Implements Scheduler with Qt. post() queues a task onto the thread of the QCoreApplication
 * object. Each timer is a QTimer wrapped in QtTimer, set to coarse or precise. steadyNow() reads
 * CLOCK_BOOTTIME.
 */
#include "platform/QtScheduler.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <time.h>

namespace {

class QtTimer final : public ScheduledTimer
{
public:
    QtTimer(std::chrono::milliseconds interval, bool repeating, Qt::TimerType type,
            std::function<void()> task)
    {
        m_timer.setSingleShot(!repeating);
        m_timer.setTimerType(type);
        // The lambda owns the task, and destroying the QtTimer destroys its QTimer, so no callback
        // fires after that.
        QObject::connect(&m_timer, &QTimer::timeout, [task = std::move(task)] { task(); });
        // The timer starts in its constructor, so it is already running when schedule() returns
        // it.
        m_timer.start(interval);
    }
    void cancel() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }

private:
    QTimer m_timer;
};

} // namespace

QDateTime QtScheduler::now() const
{
    return QDateTime::currentDateTime();
}

std::chrono::milliseconds QtScheduler::steadyNow() const
{
    // The boot-time clock counts a suspend, as the monotonic one does not: a
    // sensor silent through a night's sleep has been silent all night.
    timespec ts = {};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    // Nanoseconds are cut down to whole milliseconds: 5 s plus 999999 ns gives 5000 ms.
    return std::chrono::milliseconds(qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

void QtScheduler::post(std::function<void()> task)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return; // the application is gone: nothing can run any more
    // The invocation is queued, so the task runs from the event loop later, even when post() is
    // called on the main thread.
    QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

std::unique_ptr<ScheduledTimer> QtScheduler::schedule(std::chrono::milliseconds interval, bool repeating,
                                                      std::function<void()> task)
{
    // A coarse timer, which lets Qt drift its interval a little to save wake-ups.
    return std::make_unique<QtTimer>(interval, repeating, Qt::CoarseTimer, std::move(task));
}

std::unique_ptr<ScheduledTimer> QtScheduler::schedulePrecisely(std::chrono::milliseconds interval,
                                                               bool repeating, std::function<void()> task)
{
    return std::make_unique<QtTimer>(interval, repeating, Qt::PreciseTimer, std::move(task));
}
