// The start of a local day where the clocks change across midnight, and the
// three users of it: the calendar ranges, the sun times and the chart axis
// (tests/desktop).
#include "fakes/TimeZoneScope.h"
#include "model/HistorySeries.h"
#include "model/LocalDay.h"
#include "model/SolarCalculator.h"

#include <gtest/gtest.h>

namespace {

QDateTime utc(int y, int m, int d, int h, int min = 0)
{
    return QDateTime(QDate(y, m, d), QTime(h, min), Qt::UTC);
}

// Qt (through the C library) settles a local time that occurs twice by the
// offset it used last: after a winter time it answers the later instant.
void settleOnWinterTime()
{
    QDateTime(QDate(2026, 12, 15), QTime(12, 0)).toMSecsSinceEpoch();
}

// Havana, 1 November 2026: at 01:00 CDT (UTC-4) the clocks go back to 00:00
// CST (UTC-5), so the day has two midnights: 04:00 and 05:00 UTC.
// 8 March 2026: at 00:00 CST the clocks go on to 01:00 CDT, skipping midnight.
TEST(LocalDay, FirstMomentIsTheEarliestMomentOfTheDay)
{
    struct Case
    {
        const char *zone;
        QDate day;
        QDateTime expected;
    };
    const QList<Case> cases = {
        {"America/Havana", QDate(2026, 11, 1), utc(2026, 11, 1, 4)},
        {"America/Havana", QDate(2026, 11, 2), utc(2026, 11, 2, 5)},
        {"America/Havana", QDate(2026, 3, 8), utc(2026, 3, 8, 5)}, // 01:00 CDT
        {"America/Detroit", QDate(2026, 11, 1), utc(2026, 11, 1, 4)}, // clocks go back at 02:00
        {"UTC", QDate(2026, 1, 1), utc(2026, 1, 1, 0)},
    };
    for (const Case &c : cases) {
        TimeZoneScope zone(c.zone);
        settleOnWinterTime();
        EXPECT_EQ(LocalDay::firstMoment(c.day), c.expected)
            << c.zone << " " << c.day.toString().toStdString();
    }
}

TEST(LocalDay, TodayAndYesterdayStartAtTheFirstMidnight)
{
    TimeZoneScope zone("America/Havana");
    using Range = TimeRange;
    const QDateTime firstMidnight = utc(2026, 11, 1, 4);
    // 00:30 before the clocks go back, then 00:30 after, then the next day.
    for (const QDateTime &now : {utc(2026, 11, 1, 4, 30), utc(2026, 11, 1, 5, 30)}) {
        settleOnWinterTime();
        const auto today = TimeRanges::calendarBounds(Range::today, now);
        ASSERT_TRUE(today);
        EXPECT_EQ(today->first, firstMidnight) << now.toString(Qt::ISODate).toStdString();
        EXPECT_LE(today->first, today->second);
        const auto yesterday = TimeRanges::calendarBounds(Range::yesterday, now);
        ASSERT_TRUE(yesterday);
        EXPECT_EQ(yesterday->second, firstMidnight);
        EXPECT_EQ(yesterday->first.secsTo(yesterday->second), 24 * 3600);
    }
    const auto longDay = TimeRanges::calendarBounds(Range::yesterday, utc(2026, 11, 2, 12));
    ASSERT_TRUE(longDay);
    EXPECT_EQ(longDay->first, firstMidnight);
    EXPECT_EQ(longDay->first.secsTo(longDay->second), 25 * 3600);
}

// Before the clocks go back the day runs on UTC-4, so the sun times of that
// hour are those of a zone fixed at UTC-4; with the second midnight they
// came out an hour late.
TEST(LocalDay, SunTimesOfTheFirstHourCountFromTheFirstMidnight)
{
    const QDateTime moment = utc(2026, 11, 1, 4, 30);
    // Read on the UTC time line while each zone holds: a local date-time
    // means another instant once the zone has changed.
    const auto inZone = [&](const char *name) {
        TimeZoneScope zone(name);
        settleOnWinterTime();
        const auto times = SolarCalculator::sunTimes(moment, SolarCalculator::Observer{});
        return times ? std::pair{times->sunrise.toUTC(), times->sunset.toUTC()}
                     : std::pair<QDateTime, QDateTime>{};
    };
    const auto fixed = inZone("<-04>4");
    const auto havana = inZone("America/Havana");
    ASSERT_TRUE(fixed.first.isValid());
    EXPECT_EQ(havana.first, fixed.first);
    EXPECT_EQ(havana.second, fixed.second);
}

} // namespace
