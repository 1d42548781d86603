#pragma once

#include "model/SensorHistory.h"
#include "model/SensorSettingsFile.h"

// A history and a settings file that keep nothing, for tests whose hub never
// needs them.
struct NoHistory final : SensorHistory
{
    void log(const QList<SensorReading> &) override {}
    void rename(const QString &, const QString &) override {}
};

struct NoSettingsFile final : SensorSettingsFile
{
    bool save(const QList<SensorReading> &) override { return true; }
};
