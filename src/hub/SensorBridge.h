#pragma once

#include "model/SensorReading.h"

#include <QString>

#include <memory>

class RokuController;
struct RokuDeviceInfo;

// What the hub asks of the HomeKit bridge: its sensors, the televisions and
// the lamp's look. Main thread only.
class SensorBridge
{
public:
    virtual ~SensorBridge() = default;

    // Creates the sensor's accessory with the entry's values; nothing when it exists.
    virtual void addSensor(const SensorReading &sensor) = 0;
    // Marks the accessory reachable and gives it the entry's values; nothing for an unknown id.
    virtual void updateSensor(const SensorReading &sensor) = 0;
    virtual void removeSensor(const QUuid &id) = 0;
    virtual void markUnreachable(const QUuid &id) = 0;

    // The televisions and the lamp; stand-ins that only follow sensors may
    // leave these as they are.

    // Publishes a television unless its serial number is already published.
    virtual void addTV(const RokuDeviceInfo &info, std::shared_ptr<RokuController> controller)
    {
        (void)info;
        (void)controller;
    }
    // Sets a published television's power state and marks it reachable.
    virtual void updateTV(const QString &serial, bool powerOn)
    {
        (void)serial;
        (void)powerOn;
    }
    // Shows the lamp as on in HomeKit; sends nothing to the strip.
    virtual void notifyLEDPowerOn() {}
};
