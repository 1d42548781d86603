#pragma once

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QUuid>

// Where a sensor's readings come from.
enum class SensorSource {
    govee, // a Bluetooth thermo-hygrometer heard through its advertisements
    mysa, // a thermostat read from the thermostat cloud
    homepod, // a HomeKit accessory that reports a current temperature
};

// One entry of the live sensor list.
struct SensorReading
{
    QUuid id;
    QString name; // the source's own name
    QString alias; // the user's name; empty for none
    double tempF = 0;
    double humidity = 0;
    qint64 battery = -1; // percent; -1 for sources without a battery
    qint64 rssi = 0; // dBm; 0 for sources not heard over the radio
    QDateTime lastSeen;
    bool homekit = false;
    SensorSource source = SensorSource::govee;

    // The alias when there is one, else the name: the history, the graphs,
    // the web interface and HomeKit all show this.
    QString displayName() const { return alias.isEmpty() ? name : alias; }

    bool operator==(const SensorReading &) const = default;
};

// One entry of the list of other Bluetooth devices (the LED strip).
struct DeviceReading
{
    QUuid id;
    QString name;
    qint64 rssi = 0;
    QDateTime lastSeen;

    bool operator==(const DeviceReading &) const = default;
};

Q_DECLARE_METATYPE(SensorReading)
