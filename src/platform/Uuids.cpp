/*
 * Formats, strictly parses and derives UUIDs. parse() checks every character before QUuid reads
 * the text. nameBased() hashes the UTF-8 bytes of a name under one fixed namespace.
 */
#include "platform/Uuids.h"

namespace {
// The namespace of every name-based identity this program derives.
const QUuid kNamespace(QStringLiteral("6A0E3F0C-5D7B-4B8E-9C52-4B8F1D0E7A21"));

bool isHex(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
        || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}
} // namespace

QString Uuids::text(const QUuid &uuid)
{
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}

std::optional<QUuid> Uuids::parse(const QString &text)
{
    if (text.size() != 36)
        return std::nullopt;
    for (int i = 0; i < 36; ++i) {
        // Positions 8, 13, 18 and 23 must be dashes and all others hex digits, so braces, spaces
        // or a moved dash are refused.
        const bool dash = (i == 8 || i == 13 || i == 18 || i == 23);
        if (dash ? text[i] != QLatin1Char('-') : !isHex(text[i]))
            return std::nullopt;
    }
    return QUuid::fromString(text);
}

QUuid Uuids::nameBased(const QString &name)
{
    return nameBased(name.toUtf8());
}

QUuid Uuids::nameBased(const QByteArray &name)
{
    return QUuid::createUuidV5(kNamespace, name);
}
