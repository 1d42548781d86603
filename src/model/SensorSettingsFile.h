#pragma once

#include "model/DeviceConfig.h"
#include "model/SensorReading.h"

// What the hub asks of the per-sensor settings file (devices.json).
class SensorSettingsFile
{
public:
    virtual ~SensorSettingsFile() = default;

    // Rewrites the file from the whole live list. False when the file still
    // holds what it held before (a line says why).
    [[nodiscard]] virtual bool save(const QList<SensorReading> &sensors) = 0;

    // What the user's file holds now, read afresh: whether it is missing,
    // cannot be used (unreadable, not decodable, an entry left out), or read
    // whole into `saved`.
    struct Saved
    {
        enum class State { missing, unusable, read } state = State::unusable;
        DeviceConfigMap saved;
    };
    virtual Saved readSaved() const { return {}; }
};
