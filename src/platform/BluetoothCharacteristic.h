#pragma once

#include <QString>
#include <QUuid>

// One GATT characteristic of a connected peripheral. UUID, properties and key
// are fixed; the handle itself may travel to other threads (a writer keeps
// it), but only the Bluetooth queue reads or changes the notifying state.
class BluetoothCharacteristic
{
public:
    // The characteristic property bits that Bluetooth GATT defines.
    enum Property : quint8 {
        Broadcast = 0x01,
        Read = 0x02,
        WriteWithoutResponse = 0x04,
        Write = 0x08,
        Notify = 0x10,
        Indicate = 0x20,
    };

    BluetoothCharacteristic(const QUuid &uuid, quint8 properties, const QString &key)
        : m_uuid(uuid)
        , m_properties(properties)
        , m_key(key)
    {
    }
    BluetoothCharacteristic(const BluetoothCharacteristic &) = delete;
    BluetoothCharacteristic &operator=(const BluetoothCharacteristic &) = delete;

    QUuid uuid() const { return m_uuid; }
    quint8 properties() const { return m_properties; }
    bool has(Property property) const { return (m_properties & property) != 0; }
    QString key() const { return m_key; }

    // Bluetooth queue only.
    bool isNotifying() const { return m_notifying; }
    void setNotifying(bool notifying) { m_notifying = notifying; }

private:
    const QUuid m_uuid;
    const quint8 m_properties;
    const QString m_key;
    bool m_notifying = false;
};
