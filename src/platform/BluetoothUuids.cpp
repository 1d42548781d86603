#include "platform/BluetoothUuids.h"

#include "platform/Uuids.h"

QUuid BluetoothUuids::fromShort(quint32 value)
{
    return QUuid(value, 0x0000, 0x1000, 0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb);
}

std::optional<QUuid> BluetoothUuids::parse(const QString &text)
{
    if (text.size() == 4 || text.size() == 8) {
        bool ok = false;
        const uint value = text.toUInt(&ok, 16);
        // toUInt accepts a sign or "0x"; only plain digits are a short UUID.
        for (QChar c : text) {
            if (!isxdigit(c.toLatin1()))
                return std::nullopt;
        }
        if (!ok)
            return std::nullopt;
        return fromShort(value);
    }
    return Uuids::parse(text);
}
