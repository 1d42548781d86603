#pragma once

#include "platform/Preferences.h"
#include "platform/SettingsKeys.h"

#include <QDateTime>

#include <optional>

// Sunrise and sunset at the observer's position (NOAA's general solar
// position approximation) and the LED strip's automatic colour: pale blue by
// day, a fade to orange in the last three hours before sunset, warm orange by
// night. Pure functions of their arguments and the process's local time
// zone; safe from any thread.
namespace SolarCalculator {

// Where the sun is observed from, in degrees, north and east positive.
struct Observer
{
    double latitude = SettingsKeys::observerLatitude.defaultValue;
    double longitude = SettingsKeys::observerLongitude.defaultValue;

    bool operator==(const Observer &) const = default;
};

// The observer position stored in `preferences` (SettingsKeys::observerLatitude
// and observerLongitude). A missing key, or a value that is not a number
// within range, gives the default.
Observer observer(const Preferences &preferences);

struct SunTimes
{
    QDateTime sunrise;
    QDateTime sunset;

    bool operator==(const SunTimes &) const = default;
};

enum class Phase {
    day, // from sunrise until three hours before sunset; also when the sun never rises or sets
    transition, // the last three hours before sunset
    night, // before sunrise and from sunset on
};

struct PhaseProgress
{
    Phase phase = Phase::day;
    double progress = 0; // 0...1, used by `transition` only

    bool operator==(const PhaseProgress &) const = default;
};

struct Color
{
    quint8 r = 0;
    quint8 g = 0;
    quint8 b = 0;

    bool operator==(const Color &) const = default;
};

inline constexpr Color kDayColor{173, 216, 230};
inline constexpr Color kNightColor{255, 120, 32};

// Sunrise and sunset of the local day that contains `moment`; none when the
// sun does not rise or set that day at the observer's latitude.
std::optional<SunTimes> sunTimes(const QDateTime &moment, const Observer &observer);

// The phase of the day at `now`, judged against the sun times of the same
// local day.
PhaseProgress currentPhase(const QDateTime &now, const Observer &observer);

// The automatic colour for `now`.
Color currentColor(const QDateTime &now, const Observer &observer);

} // namespace SolarCalculator
