#pragma once

#include <QString>

// What fills an accessory's accessory-information service.
struct HapInformation
{
    QString name;
    QString serialNumber;
    QString manufacturer;
    QString model;
    QString firmwareRevision;
};
