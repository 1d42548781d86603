/*
 * Builds the fixed table of characteristic traits, one row per HapCharacteristicKind, and answers
 * lookups by kind from it. plain() makes rows without a range. ranged() makes rows with a minimum,
 * maximum and step, plus an optional unit and optional allowed values. Both give strings a maximum
 * length of 64. of() indexes the table by the enum's numeric value, so the rows must stay in the
 * enum's order and the array size must match the number of kinds. Two helpers give a format's text
 * for the database and tell integer formats apart.
 */
#include "hap/HapCharacteristicTraits.h"

#include <array>

namespace {

using K = HapCharacteristicKind;
using F = HapFormat;
// Short names for the permission bits, so that table rows read as R | W | E; each bit is distinct,
// so they combine with |.
constexpr unsigned R = HapPermission::PairedRead;
constexpr unsigned W = HapPermission::PairedWrite;
constexpr unsigned E = HapPermission::Events;

HapCharacteristicTraits plain(K kind, const char *type, F format, unsigned perms)
{
    // Aggregate order follows HapCharacteristicTraits: kind, type, format, permissions, hasRange
    // false, zero range and step, no unit, no valid values and a maximum length of 64.
    HapCharacteristicTraits s{kind, type, format, perms, false, 0, 0, 0, nullptr, {}, 64};
    return s;
}

HapCharacteristicTraits ranged(K kind, const char *type, F format, unsigned perms, double min, double max,
                               double step, const char *unit = nullptr, QList<int> valid = {})
{
    // hasRange is true here; the zero range, step, unit and value list are then overwritten by the
    // arguments.
    HapCharacteristicTraits s{kind, type, format, perms, true, 0, 0, 0, nullptr, {}, 64};
    s.minValue = min;
    s.maxValue = max;
    s.minStep = step;
    s.unit = unit;
    s.validValues = std::move(valid);
    return s;
}

// Row i belongs to the kind whose numeric value is i; for example, On is the eighth enumerator and
// the eighth row. The 29 must equal the number of kinds.
std::array<HapCharacteristicTraits, 29> makeTable()
{
    return {{
        plain(K::Identify, "14", F::Bool, W),
        plain(K::Manufacturer, "20", F::String, R),
        plain(K::Model, "21", F::String, R),
        plain(K::Name, "23", F::String, R),
        plain(K::SerialNumber, "30", F::String, R),
        plain(K::FirmwareRevision, "52", F::String, R),
        plain(K::Version, "37", F::String, R),
        plain(K::On, "25", F::Bool, R | W | E),
        ranged(K::Brightness, "8", F::Int, R | W | E, 0, 100, 1, "percentage"),
        ranged(K::Hue, "13", F::Float, R | W | E, 0, 360, 1, "arcdegrees"),
        ranged(K::Saturation, "2F", F::Float, R | W | E, 0, 100, 1, "percentage"),
        // The lower bound reaches absolute zero so a freezing sensor shows its
        // real reading instead of 0 °C.
        ranged(K::CurrentTemperature, "11", F::Float, R | E, -270, 100, 0.1, "celsius"),
        ranged(K::CurrentRelativeHumidity, "10", F::Float, R | E, 0, 100, 1, "percentage"),
        ranged(K::BatteryLevel, "68", F::UInt8, R | E, 0, 100, 1, "percentage"),
        ranged(K::ChargingState, "8F", F::UInt8, R | E, 0, 2, 1),
        ranged(K::StatusLowBattery, "79", F::UInt8, R | E, 0, 1, 1),
        ranged(K::Active, "B0", F::UInt8, R | W | E, 0, 1, 1),
        plain(K::ActiveIdentifier, "E7", F::UInt32, R | W | E),
        plain(K::ConfiguredName, "E3", F::String, R | W | E),
        ranged(K::SleepDiscoveryMode, "E8", F::UInt8, R | E, 0, 1, 1),
        ranged(K::RemoteKey, "E1", F::UInt8, W, 0, 16, 1, nullptr,
               {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 15}),
        plain(K::Mute, "11A", F::Bool, R | W | E),
        ranged(K::VolumeControlType, "E9", F::UInt8, R | E, 0, 3, 1),
        ranged(K::VolumeSelector, "EA", F::UInt8, W, 0, 1, 1),
        plain(K::Identifier, "E6", F::UInt32, R),
        ranged(K::InputSourceType, "DB", F::UInt8, R | E, 0, 10, 1),
        ranged(K::IsConfigured, "D6", F::UInt8, R | W | E, 0, 1, 1),
        ranged(K::CurrentVisibilityState, "135", F::UInt8, R | E, 0, 3, 1),
        plain(K::Reachable, "63", F::Bool, R | E),
    }};
}

} // namespace

const HapCharacteristicTraits &HapCharacteristicTraits::of(HapCharacteristicKind kind)
{
    // Built on first call; a function-local static is initialised once, even with concurrent first
    // callers.
    static const auto table = makeTable();
    // kind must be one of the declared enumerators, since the index itself goes unchecked.
    return table[size_t(kind)];
}

QString hapFormatName(HapFormat format)
{
    switch (format) {
    case HapFormat::Bool:
        return QStringLiteral("bool");
    case HapFormat::UInt8:
        return QStringLiteral("uint8");
    case HapFormat::UInt16:
        return QStringLiteral("uint16");
    case HapFormat::UInt32:
        return QStringLiteral("uint32");
    case HapFormat::Int:
        return QStringLiteral("int");
    case HapFormat::Float:
        return QStringLiteral("float");
    case HapFormat::String:
        return QStringLiteral("string");
    }
    // Reached only for a value outside the enumerators, which gives an empty string.
    return {};
}

bool hapFormatIsInteger(HapFormat format)
{
    // Bool, Float and String are the formats that count as non-integer.
    return format == HapFormat::UInt8 || format == HapFormat::UInt16 || format == HapFormat::UInt32
        || format == HapFormat::Int;
}
