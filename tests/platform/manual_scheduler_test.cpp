/*
 * Checks the ManualScheduler fake that the timing tests use in place of the event loop. Time moves
 * only through advance. Timers run in due order with now() equal to their due time, work posted
 * from a callback runs before the clock moves on, and destroying a timer's handle stops the timer.
 */
#include "fakes/ManualScheduler.h"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;

// The virtual scheduler stands in for the event loop in every timing test, so
// its ordering has to be right.
TEST(ManualScheduler, TimersFireInTimeOrderWithTheClockAtTheirDueTime)
{
    ManualScheduler scheduler;
    const QDateTime start = scheduler.now();
    std::vector<std::pair<QString, qint64>> fired;
    auto every60 = scheduler.schedule(60s, true, [&] {
        fired.push_back({QStringLiteral("60"), start.msecsTo(scheduler.now()) / 1000});
    });
    auto once90 = scheduler.schedule(90s, false, [&] {
        fired.push_back({QStringLiteral("90"), start.msecsTo(scheduler.now()) / 1000});
        scheduler.post([&] {
            fired.push_back({QStringLiteral("posted"), start.msecsTo(scheduler.now()) / 1000});
        });
    });
    // Over 150 s the repeating timer fires at 60 and 120 and the one-shot fires at 90. The work it
    // posts also runs at 90, before the clock reaches 120.
    scheduler.advance(150s);
    const std::vector<std::pair<QString, qint64>> expected = {{QStringLiteral("60"), 60},
                                                              {QStringLiteral("90"), 90},
                                                              {QStringLiteral("posted"), 90},
                                                              {QStringLiteral("60"), 120}};
    EXPECT_EQ(fired, expected);
    EXPECT_EQ(start.secsTo(scheduler.now()), 150);
    EXPECT_FALSE(once90->isActive());
    EXPECT_TRUE(every60->isActive());

    every60.reset(); // destroying the handle stops the timer
    // Had destroying the handle not stopped it, another 600 s would have fired the repeating timer
    // ten more times.
    scheduler.advance(600s);
    EXPECT_EQ(fired.size(), expected.size());
}
