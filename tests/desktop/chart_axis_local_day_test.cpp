// The chart's time axis on a day with two midnights.
#include "desktop/graphs/ChartCardTimeAxis.h"
#include "fakes/TimeZoneScope.h"

#include <gtest/gtest.h>

namespace {

QDateTime utc(int y, int m, int d, int h, int min = 0)
{
    return QDateTime(QDate(y, m, d), QTime(h, min), Qt::UTC);
}

// Havana, 1 November 2026: the clocks go back from 01:00 CDT to 00:00 CST,
// so the day starts at 04:00 UTC and reaches midnight again at 05:00 UTC.
TEST(ChartCardTimeAxis, DayMarksSitAtTheFirstMidnight)
{
    TimeZoneScope zone("America/Havana");
    using Range = ChartCardScale::TimeRange;
    const QDateTime firstMidnight = utc(2026, 11, 1, 4);

    // "Today" during its first hour: the day's start is a mark.
    const auto today = ChartCardTimeAxis::marks(Range::today, {firstMidnight, utc(2026, 11, 1, 4, 50)});
    EXPECT_EQ(today, QList<QDateTime>{firstMidnight});

    const auto month = ChartCardTimeAxis::marks(Range::month, {utc(2026, 10, 30, 12), utc(2026, 11, 3, 12)});
    EXPECT_TRUE(month.contains(firstMidnight));
    EXPECT_FALSE(month.contains(utc(2026, 11, 1, 5)));
}

} // namespace
