#pragma once

#include <QString>

// What discovery learns of one television from its device information.
struct RokuDeviceInfo
{
    QString name; // the friendly name
    QString serial; // the television's identity everywhere in the program
    QString ip; // the address it was reached at
    bool powerOn = false;

    bool operator==(const RokuDeviceInfo &) const = default;
};
