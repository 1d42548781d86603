/*
 * Tests sun times, the day's phases and colours, and the observer location from preferences. Sun
 * times are checked against PyEphem, run once through python3 for all cases. Each test sets a time
 * zone with TimeZoneScope first, because sunTimes, currentPhase and currentColor read and return
 * local QDateTimes. The phase cases walk every boundary of one Detroit summer day, each at the
 * boundary and 1 ms before it.
 */
#include "model/SolarCalculator.h"

#include "fakes/MemoryPreferences.h"
#include "fakes/TimeZoneScope.h"

#include <QProcess>

#include <gtest/gtest.h>

using namespace SolarCalculator;

namespace {

const Observer kDetroit{};

// Without a time spec, QDateTime takes local time, so the result depends on the zone set by the
// enclosing TimeZoneScope.
QDateTime localTime(int y, int m, int d, int h, int min = 0)
{
    return QDateTime(QDate(y, m, d), QTime(h, min));
}

// Sunrise and sunset from PyEphem, an independent astronomy library, for
// each (latitude, longitude, time zone, local date): the first rising and
// setting after local midnight, with the sun's centre 50' below the horizon
// and no atmosphere model (the same geometry as the zenith of 90.833°).
const char kEphemScript[] = R"(
import sys, datetime, zoneinfo, ephem
for line in sys.stdin:
    lat, lon, zone, day = line.split()
    start = datetime.datetime.fromisoformat(day).replace(tzinfo=zoneinfo.ZoneInfo(zone))
    o = ephem.Observer()
    o.lat, o.lon = lat, lon
    o.pressure = 0
    o.horizon = '-0:50'
    o.date = ephem.Date(start.astimezone(datetime.timezone.utc))
    sun = ephem.Sun()
    rise = o.next_rising(sun, use_center=True).datetime().replace(tzinfo=datetime.timezone.utc)
    sett = o.next_setting(sun, use_center=True).datetime().replace(tzinfo=datetime.timezone.utc)
    print(int(rise.timestamp()), int(sett.timestamp()))
)";

// The tolerance against PyEphem is 180 s. The hand-stated Detroit times, given to the minute, must
// match within 120 s.
TEST(SolarCalculator, SunTimesAgreeWithAnIndependentEphemeris)
{
    struct Case
    {
        const char *zone;
        Observer observer;
        QDate date;
        const char *sunrise; // local, as the calculator's own edge cases state them
        const char *sunset;
    };
    const Case cases[] = {
        {"America/Detroit", kDetroit, QDate(2026, 6, 21), "05:55", "21:12"},
        {"America/Detroit", kDetroit, QDate(2026, 12, 21), "07:58", "17:02"},
        {"Europe/Oslo", {59.91, 10.75}, QDate(2024, 12, 31), nullptr, nullptr},
        {"Australia/Sydney", {-33.87, 151.21}, QDate(2026, 2, 10), nullptr, nullptr},
    };

    // Writes one "lat lon zone date" line per case, in array order, so output line i belongs to
    // cases[i].
    QByteArray input;
    for (const Case &c : cases) {
        input += QByteArray::number(c.observer.latitude) + ' ' + QByteArray::number(c.observer.longitude)
            + ' ' + c.zone + ' ' + c.date.toString(Qt::ISODate).toLatin1() + '\n';
    }
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), QString::fromLatin1(kEphemScript)});
    ASSERT_TRUE(python.waitForStarted(10000));
    python.write(input);
    // Closing stdin ends the script's read loop; without it the script never exits and
    // waitForFinished times out.
    python.closeWriteChannel();
    ASSERT_TRUE(python.waitForFinished(30000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    // trimmed() drops the final newline, so the split gives exactly one entry per case and no
    // empty last one.
    const QList<QByteArray> lines = python.readAllStandardOutput().trimmed().split('\n');
    ASSERT_EQ(lines.size(), qsizetype(std::size(cases)));

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        // Set for each case, so the local times built in this loop and toLocalTime() below use
        // that case's zone.
        TimeZoneScope zone(c.zone);
        const QList<QByteArray> fields = lines[i].split(' ');
        ASSERT_EQ(fields.size(), 2);
        // Noon local keeps the requested date the same whatever the zone's offset.
        const auto times = sunTimes(QDateTime(c.date, QTime(12, 0)), c.observer);
        ASSERT_TRUE(times) << c.zone;
        EXPECT_NEAR(double(times->sunrise.toSecsSinceEpoch()), fields[0].toDouble(), 180) << c.zone;
        EXPECT_NEAR(double(times->sunset.toSecsSinceEpoch()), fields[1].toDouble(), 180) << c.zone;
        // Both events must fall on the asked local date, not the day before or after.
        EXPECT_EQ(times->sunrise.toLocalTime().date(), c.date);
        EXPECT_EQ(times->sunset.toLocalTime().date(), c.date);
        if (c.sunrise) {
            const QDateTime riseAt(
                c.date, QTime::fromString(QString::fromLatin1(c.sunrise), QStringLiteral("HH:mm")));
            const QDateTime setAt(c.date,
                                  QTime::fromString(QString::fromLatin1(c.sunset), QStringLiteral("HH:mm")));
            EXPECT_LE(std::abs(times->sunrise.secsTo(riseAt)), 120) << c.sunrise;
            EXPECT_LE(std::abs(times->sunset.secsTo(setAt)), 120) << c.sunset;
        }
    }
}

// The transition starts 10800 s (3 h) before sunset. The fade runs for 5400 s, from 10800 s to
// 5400 s before sunset. So 8100 s before sunset is 2700 of 5400 s into the fade, which is progress
// 0.5. From the fade's end until sunset, progress stays at 1. Sunrise itself already counts as
// day, and sunset itself as night.
TEST(SolarCalculator, PhaseAndColourAtTheBoundaries)
{
    TimeZoneScope zone("America/Detroit");
    const auto times = sunTimes(localTime(2026, 6, 21, 12), kDetroit);
    ASSERT_TRUE(times);
    const QDateTime sunset = times->sunset;
    const QDateTime sunrise = times->sunrise;
    struct Case
    {
        const char *what;
        QDateTime now;
        PhaseProgress phase;
        Color color;
    };
    const Case cases[] = {
        {"midnight", localTime(2026, 6, 21, 0), {Phase::night, 0}, kNightColor},
        {"just before sunrise", sunrise.addMSecs(-1), {Phase::night, 0}, kNightColor},
        {"sunrise", sunrise, {Phase::day, 0}, kDayColor},
        {"just before the transition", sunset.addSecs(-10800).addMSecs(-1), {Phase::day, 0}, kDayColor},
        {"transition starts", sunset.addSecs(-10800), {Phase::transition, 0}, kDayColor},
        {"half way through the fade", sunset.addSecs(-8100), {Phase::transition, 0.5}, {214, 156, 115}},
        {"fade ends", sunset.addSecs(-5400), {Phase::transition, 1}, {255, 96, 0}},
        {"just before sunset", sunset.addMSecs(-1), {Phase::transition, 1}, {255, 96, 0}},
        {"sunset", sunset, {Phase::night, 0}, kNightColor},
        {"late evening", localTime(2026, 6, 21, 23, 59), {Phase::night, 0}, kNightColor},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(currentPhase(c.now, kDetroit), c.phase) << c.what;
        EXPECT_EQ(currentColor(c.now, kDetroit), c.color) << c.what;
    }
}

// At 80° N in late June the sun never sets, so with no sun times the whole day counts as day.
TEST(SolarCalculator, WithoutSunriseOrSunsetItIsDay)
{
    TimeZoneScope zone("Europe/Oslo");
    const Observer arctic{80, 15};
    for (const QDateTime &now : {localTime(2026, 6, 25, 0), localTime(2026, 6, 25, 23)}) {
        EXPECT_FALSE(sunTimes(now, arctic));
        EXPECT_EQ(currentPhase(now, arctic), (PhaseProgress{Phase::day, 0}));
        EXPECT_EQ(currentColor(now, arctic), kDayColor);
    }
    // A latitude that is not a number gives no sun times rather than garbage.
    EXPECT_FALSE(sunTimes(localTime(2026, 6, 25, 12), {std::nan(""), 0}));
}

// Both calls fall on the same date. At 01:00 the clock is on EST and at noon on EDT, and the test
// expects their results to differ by exactly the one hour the clocks moved.
TEST(SolarCalculator, OnADaylightSavingDayTheMomentsOffsetPlacesBothTimes)
{
    TimeZoneScope zone("America/Detroit");
    // 8 March 2026: clocks go from 02:00 EST to 03:00 EDT.
    const auto before = sunTimes(localTime(2026, 3, 8, 1), kDetroit);
    const auto after = sunTimes(localTime(2026, 3, 8, 12), kDetroit);
    ASSERT_TRUE(before && after);
    EXPECT_EQ(before->sunrise.secsTo(after->sunrise), 3600);
    EXPECT_EQ(before->sunset.secsTo(after->sunset), 3600);
}

// With no keys set, the observer is {42.33, -83.05}. A number or a numeric string is accepted.
// Text, out-of-range values (91, 181), NaN and infinity all give back the full default.
TEST(SolarCalculator, ObserverComesFromPreferencesWithDefaults)
{
    MemoryPreferences preferences;
    EXPECT_EQ(observer(preferences), (Observer{42.33, -83.05}));

    preferences.setValue(SettingsKeys::observerLatitude, 51.5);
    preferences.setValue(SettingsKeys::observerLongitude, QStringLiteral("-0.13"));
    EXPECT_EQ(observer(preferences), (Observer{51.5, -0.13}));

    struct Case
    {
        QVariant latitude;
        QVariant longitude;
    };
    const Case unusable[] = {
        {QStringLiteral("north"), QVariant()},
        {91.0, 181.0},
        {std::nan(""), -std::numeric_limits<double>::infinity()},
    };
    for (const Case &c : unusable) {
        // The latitude is overwritten on each pass. The longitude is set, or removed when the
        // case's QVariant is invalid, so no earlier value is carried over.
        preferences.setValue(SettingsKeys::observerLatitude, c.latitude);
        if (c.longitude.isValid())
            preferences.setValue(SettingsKeys::observerLongitude, c.longitude);
        else
            preferences.remove(SettingsKeys::observerLongitude);
        EXPECT_EQ(observer(preferences), (Observer{42.33, -83.05})) << c.latitude.toString().toStdString();
    }
}

} // namespace
