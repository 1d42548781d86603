#pragma once

#include <QHash>
#include <QString>
#include <QUuid>

// The saved settings of one sensor, keyed by the sensor's advertised name in
// devices.json.
struct DeviceConfig
{
    QUuid uuid;
    QString alias; // empty for none
    bool homekit = false;

    bool operator==(const DeviceConfig &) const = default;
};

using DeviceConfigMap = QHash<QString, DeviceConfig>;
