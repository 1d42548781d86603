#pragma once

#include "model/SensorReading.h"

// What the hub asks of the per-sensor settings file (devices.json).
class SensorSettingsFile
{
public:
    virtual ~SensorSettingsFile() = default;

    // Rewrites the file from the whole live list. False when the file still
    // holds what it held before (a line says why).
    [[nodiscard]] virtual bool save(const QList<SensorReading> &sensors) = 0;
};
