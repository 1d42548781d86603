#pragma once

#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

// The nested maps of BlueZ's interfaces, as the proxies generated from the
// XML beside this file pass them.

// Interface name -> its properties (a{sa{sv}}).
using BlueZInterfaces = QMap<QString, QVariantMap>;
// Object path -> its interfaces (a{oa{sa{sv}}}), GetManagedObjects' answer.
using BlueZManagedObjects = QMap<QDBusObjectPath, BlueZInterfaces>;
// Company identifier -> payload (a{qv}), a device's ManufacturerData.
using BlueZManufacturerData = QMap<quint16, QDBusVariant>;

// Makes the maps above known to Qt D-Bus; call before the first proxy is
// used. Safe to call again and from any thread.
void registerBlueZTypes();

// The keys of Adapter1.SetDiscoveryFilter's argument and of
// GattCharacteristic1.WriteValue's options, as BlueZ's API documents them.
namespace BlueZOption {
inline const QString transport = QStringLiteral("Transport");
inline const QString duplicateData = QStringLiteral("DuplicateData");
inline const QString writeType = QStringLiteral("type");
} // namespace BlueZOption
