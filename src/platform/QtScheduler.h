/*
 * Declares the Qt implementation of Scheduler. It overrides schedulePrecisely() rather than
 * inheriting the default, which falls back to schedule(), so precise timers really use Qt's
 * precise timer type.
 */
#pragma once

#include "platform/Scheduler.h"

// Scheduler over the Qt event loop of the thread that owns QCoreApplication.
class QtScheduler final : public Scheduler
{
public:
    QDateTime now() const override;
    std::chrono::milliseconds steadyNow() const override;
    void post(std::function<void()> task) override;
    std::unique_ptr<ScheduledTimer> schedule(std::chrono::milliseconds interval, bool repeating,
                                             std::function<void()> task) override;
    std::unique_ptr<ScheduledTimer> schedulePrecisely(std::chrono::milliseconds interval, bool repeating,
                                                      std::function<void()> task) override;
};
