#pragma once

#include <QString>
#include <QUuid>

#include <mutex>
#include <optional>

// The handle of one remote Bluetooth LE device. A central hands out one
// handle per device, so handles compare by identity. The identifier is
// stable across runs; the name follows what the device reports and may be
// read from any thread.
class BluetoothPeripheral
{
public:
    // `key` is the backend's own reference to the device (its D-Bus path).
    BluetoothPeripheral(const QUuid &identifier, const QString &key);
    BluetoothPeripheral(const BluetoothPeripheral &) = delete;
    BluetoothPeripheral &operator=(const BluetoothPeripheral &) = delete;

    QUuid identifier() const { return m_identifier; }
    QString key() const { return m_key; }

    std::optional<QString> name() const;
    void setName(const std::optional<QString> &name);

private:
    const QUuid m_identifier;
    const QString m_key;
    mutable std::mutex m_mutex;
    std::optional<QString> m_name;
};
