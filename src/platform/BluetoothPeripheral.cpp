/*
 * Keeps a peripheral's fixed identifier and key, and guards its changeable name with a mutex so
 * any thread may read or set it.
 */
#include "platform/BluetoothPeripheral.h"

BluetoothPeripheral::BluetoothPeripheral(const QUuid &identifier, const QString &key)
    : m_identifier(identifier)
    , m_key(key)
{
}

std::optional<QString> BluetoothPeripheral::name() const
{
    std::lock_guard lock(m_mutex);
    return m_name;
}

void BluetoothPeripheral::setName(const std::optional<QString> &name)
{
    std::lock_guard lock(m_mutex);
    m_name = name;
}
