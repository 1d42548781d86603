/*
 * Turns a moment and an observer position into that local day's sunrise and sunset, then into a
 * phase of day and an LED colour. currentColor calls currentPhase, which calls sunTimes, and each
 * judges `now` against the same local date. observer() reads the stored position and falls back to
 * the key defaults. No state is kept between calls.
 */
#include "model/SolarCalculator.h"

#include "model/LocalDay.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

constexpr double kZenithDegrees = 90.833;
// The transition opens three hours (10800 s) before sunset. Its progress climbs over the first
// 5400 s (kFadeMs) and then holds at 1 until sunset.
constexpr qint64 kTransitionMs = 10800 * 1000;
constexpr qint64 kFadeMs = 5400 * 1000;

double radians(double degrees)
{
    return degrees * std::numbers::pi / 180.0;
}

// The stored coordinate when it is a number within [-limit, limit], else the fallback.
double coordinate(const Preferences &preferences, const SettingsKeys::Key<double> &key, double limit)
{
    const double fallback = key.defaultValue;
    const QVariant value = preferences.value(key);
    if (!value.isValid())
        return fallback;
    bool ok = false;
    const double degrees = value.toDouble(&ok);
    // Rejects text that is not a number, NaN, infinity and out-of-range degrees alike, so a bad
    // stored value never reaches the trigonometry.
    if (!ok || !std::isfinite(degrees) || std::abs(degrees) > limit)
        return fallback;
    return degrees;
}

// One colour component, truncated toward zero and kept within 0...255.
quint8 component(double value)
{
    if (!std::isfinite(value))
        return 0;
    return quint8(std::clamp(std::trunc(value), 0.0, 255.0));
}

} // namespace

namespace SolarCalculator {

Observer observer(const Preferences &preferences)
{
    return {coordinate(preferences, SettingsKeys::observerLatitude, 90),
            coordinate(preferences, SettingsKeys::observerLongitude, 180)};
}

std::optional<SunTimes> sunTimes(const QDateTime &moment, const Observer &observer)
{
    const QDateTime local = moment.toLocalTime();
    const QDate date = local.date();
    int n = date.dayOfYear();
    // QDate::dayOfYear() gives 0 for an invalid date, so it is read as January 1.
    if (n <= 0)
        n = 1;
    const double daysInYear = QDate::isLeapYear(date.year()) ? 366 : 365;
    const double gamma = 2 * std::numbers::pi / daysInYear * (n - 1);

    const double declination = 0.006918 - 0.399912 * std::cos(gamma) + 0.070257 * std::sin(gamma)
        - 0.006758 * std::cos(2 * gamma) + 0.000907 * std::sin(2 * gamma) - 0.002697 * std::cos(3 * gamma)
        + 0.00148 * std::sin(3 * gamma);

    const double phi = radians(observer.latitude);
    // This is the cosine of the sunrise hour angle; outside [-1, 1] there is no crossing that day.
    const double x = std::cos(radians(kZenithDegrees)) / (std::cos(phi) * std::cos(declination))
        - std::tan(phi) * std::tan(declination);
    // Written so that a NaN also means the sun neither rises nor sets.
    if (!(std::abs(x) <= 1))
        return std::nullopt;
    const double hourAngle = std::acos(x) * 180.0 / std::numbers::pi;

    const double eqtime = 229.18
        * (0.000075 + 0.001868 * std::cos(gamma) - 0.032077 * std::sin(gamma) - 0.014615 * std::cos(2 * gamma)
           - 0.040849 * std::sin(2 * gamma));

    const double offset = local.offsetFromUtc();
    // Counted on the epoch time line: Qt's local-time arithmetic may settle
    // an hour that occurs twice on either of its two instants.
    const qint64 midnight = LocalDay::firstMoment(date).toMSecsSinceEpoch();
    // Adds the UTC offset in seconds to reach the local clock. At UTC-5 (offset -18000), 660 UTC
    // minutes gives 39600 - 18000 = 21600 s, which is 06:00 after local midnight.
    const auto at = [&](double minutesAfterUtcMidnight) {
        return QDateTime::fromMSecsSinceEpoch(midnight
                                              + std::llround((minutesAfterUtcMidnight * 60 + offset) * 1000));
    };
    // At longitude 0 with a 90° hour angle and eqtime 0, sunrise falls at 360 and sunset at 1080
    // UTC minutes.
    return SunTimes{at(720 - 4 * (observer.longitude + hourAngle) - eqtime),
                    at(720 - 4 * (observer.longitude - hourAngle) - eqtime)};
}

PhaseProgress currentPhase(const QDateTime &now, const Observer &observer)
{
    const auto times = sunTimes(now, observer);
    if (!times)
        return {Phase::day, 0};
    if (now < times->sunrise || now >= times->sunset)
        return {Phase::night, 0};
    const QDateTime transitionStart = times->sunset.addMSecs(-kTransitionMs);
    if (now < transitionStart)
        return {Phase::day, 0};
    if (now < times->sunset.addMSecs(-kFadeMs)) {
        // Progress is measured over kFadeMs from the transition start; 45 minutes in gives 2700 /
        // 5400 = 0.5.
        const double progress = double(transitionStart.msecsTo(now)) / double(kFadeMs);
        return {Phase::transition, std::clamp(progress, 0.0, 1.0)};
    }
    return {Phase::transition, 1};
}

Color currentColor(const QDateTime &now, const Observer &observer)
{
    const PhaseProgress phase = currentPhase(now, observer);
    switch (phase.phase) {
    case Phase::day:
        return kDayColor;
    case Phase::night:
        return kNightColor;
    case Phase::transition:
        break;
    }
    const double p = std::isfinite(phase.progress) ? std::clamp(phase.progress, 0.0, 1.0) : 0.0;
    // p = 0 reproduces kDayColor; p = 0.5 gives (214, 156, 115); p = 1 gives (255, 96, 0).
    return {component(173 + 82 * p), component(216 - 120 * p), component(230 - 230 * p)};
}

} // namespace SolarCalculator
