#pragma once

#include <QString>

// What the hub asks of the reading-history database.
class SensorHistory
{
public:
    virtual ~SensorHistory() = default;

    // Moves every stored row of display name `from` to `to`.
    virtual void rename(const QString &from, const QString &to) = 0;
};
