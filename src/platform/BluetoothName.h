#pragma once

#include <QByteArray>
#include <QString>

namespace BluetoothName {

// A device name as it came over the radio, made safe to show and store:
// cut at the first NUL, at most 248 bytes (the longest name the radio can
// carry), invalid UTF-8 replaced by U+FFFD.
QString fromRadio(const QByteArray &bytes);
QString fromRadio(const QString &text);

} // namespace BluetoothName
