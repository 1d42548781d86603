#pragma once

#include <QList>
#include <QString>

// The characteristics this server offers, with the type, format, unit, range,
// step and permissions the HomeKit Accessory Protocol gives each of them.
enum class HapCharacteristicKind {
    // accessory information and protocol information
    Identify,
    Manufacturer,
    Model,
    Name,
    SerialNumber,
    FirmwareRevision,
    Version,
    // lightbulb
    On,
    Brightness,
    Hue,
    Saturation,
    // sensors and battery
    CurrentTemperature,
    CurrentRelativeHumidity,
    BatteryLevel,
    ChargingState,
    StatusLowBattery,
    // television, its speaker and its inputs
    Active,
    ActiveIdentifier,
    ConfiguredName,
    SleepDiscoveryMode,
    RemoteKey,
    Mute,
    VolumeControlType,
    VolumeSelector,
    Identifier,
    InputSourceType,
    IsConfigured,
    CurrentVisibilityState,
    // bridging state
    Reachable,
};

enum class HapFormat { Bool, UInt8, UInt16, UInt32, Int, Float, String };

namespace HapPermission {
enum : unsigned {
    PairedRead = 1,
    PairedWrite = 2,
    Events = 4,
};
}

struct HapCharacteristicTraits
{
    HapCharacteristicKind kind;
    const char *type; // short form of the HomeKit UUID, upper-case hexadecimal
    HapFormat format;
    unsigned permissions;
    bool hasRange = false;
    double minValue = 0;
    double maxValue = 0;
    double minStep = 0;
    const char *unit = nullptr; // "percentage", "arcdegrees", "celsius" or none
    QList<int> validValues; // empty: every value in range
    int maxLength = 64; // strings only

    static const HapCharacteristicTraits &of(HapCharacteristicKind kind);
};

// Text of a format as the accessory database writes it ("bool", "uint8" ...).
QString hapFormatName(HapFormat format);
bool hapFormatIsInteger(HapFormat format);
