#pragma once

#include <QString>
#include <QUuid>

#include <optional>

namespace BluetoothUuids {

// The Bluetooth base UUID 00000000-0000-1000-8000-00805F9B34FB with the
// given 16- or 32-bit value in its first 32 bits.
QUuid fromShort(quint32 value);

// A service or characteristic UUID as BlueZ or a user writes it: 4 or 8
// hexadecimal digits (expanded with the base UUID) or the full 36-character
// form, in either case. Nothing for anything else.
[[nodiscard]] std::optional<QUuid> parse(const QString &text);

} // namespace BluetoothUuids
