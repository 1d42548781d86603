#pragma once

#include "core/SensorReading.h"

// What the hub asks of the HomeKit bridge for its sensors.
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
};
