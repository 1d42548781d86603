#pragma once

#include "platform/BluetoothCharacteristic.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <memory>

// One GATT service of a connected peripheral, with the characteristics the
// central has found in it.
struct BluetoothService
{
    QUuid uuid;
    QString key; // the backend's own reference (its D-Bus path)
    QList<std::shared_ptr<BluetoothCharacteristic>> characteristics;
};
