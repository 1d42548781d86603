#pragma once

#include <QString>
#include <QUuid>

// One thermostat as the cloud reports it.
struct MysaDeviceState
{
    QUuid id; // derived from deviceId
    QString deviceId;
    QString name;
    double tempF = 0;
    double humidity = 0;

    bool operator==(const MysaDeviceState &) const = default;
};
