#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>

#include <memory>

class HapAccessory;
class HapCharacteristic;
class HapDevice;

// The accessory database of GET /accessories.
namespace HapAccessoryDatabase {

QByteArray json(const HapDevice &device);
QJsonObject accessoryJson(const HapAccessory &accessory);
// "format", "unit", "minValue", "maxValue", "minStep", "maxLen" and
// "valid-values" as the characteristic has them.
void addMetadata(QJsonObject &object, const HapCharacteristic &characteristic);
// "pr", "pw", "ev".
QJsonArray permissions(const HapCharacteristic &characteristic);

} // namespace HapAccessoryDatabase
