#pragma once

#include "model/SensorReading.h"

#include <QList>
#include <QString>

// What the hub asks of the reading-history database.
class SensorHistory
{
public:
    virtual ~SensorHistory() = default;

    // Writes one row per listed sensor under its display name, all with the
    // current second (the hub's logging tick).
    virtual void log(const QList<SensorReading> &sensors) = 0;

    // Moves every stored row of display name `from` to `to`.
    virtual void rename(const QString &from, const QString &to) = 0;
};
