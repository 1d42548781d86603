/*
 * Builds, serializes and parses TLV8 messages held as an ordered list of items. encode splits long
 * values into 255-byte fragments and decode joins consecutive full fragments of one type again;
 * value and byteValue look only at the first item of a type.
 */
#include "hap/Tlv8.h"

Tlv8 &Tlv8::add(quint8 type, const QByteArray &value)
{
    m_items.append({type, value});
    return *this;
}

Tlv8 &Tlv8::addByte(quint8 type, quint8 value)
{
    return add(type, QByteArray(1, char(value)));
}

Tlv8 &Tlv8::addSeparator()
{
    return add(HapTlvType::Separator, {});
}

QByteArray Tlv8::encode() const
{
    QByteArray out;
    for (const Item &item : m_items) {
        qsizetype offset = 0;
        // A do-while, so an empty value still writes one item of length 0, as a separator needs. A
        // 600-byte value becomes fragments of 255, 255 and 90 bytes.
        do {
            const qsizetype chunk = std::min<qsizetype>(255, item.value.size() - offset);
            out.append(char(item.type));
            out.append(char(chunk));
            out.append(item.value.constData() + offset, chunk);
            offset += chunk;
        } while (offset < item.value.size());
    }
    return out;
}

std::optional<Tlv8> Tlv8::decode(const QByteArray &bytes)
{
    // The cap applies to the whole input before any parsing.
    if (bytes.size() > maxEncodedSize)
        return std::nullopt;
    Tlv8 tlv;
    const auto *data = reinterpret_cast<const quint8 *>(bytes.constData());
    const qsizetype size = bytes.size();
    qsizetype at = 0;
    // A fragment continues the previous item only when that one was full.
    bool previousFull = false;
    while (at < size) {
        if (size - at < 2)
            return std::nullopt;
        const quint8 type = data[at];
        const quint8 length = data[at + 1];
        at += 2;
        if (size - at < length)
            return std::nullopt;
        const QByteArray value(bytes.constData() + at, length);
        at += length;
        if (previousFull && !tlv.m_items.isEmpty() && tlv.m_items.last().type == type)
            tlv.m_items.last().value.append(value);
        else
            tlv.m_items.append({type, value});
        // A value of exactly 255 bytes also sets this, so a following item of the same type is
        // merged into it.
        previousFull = length == 255;
    }
    return tlv;
}

std::optional<QByteArray> Tlv8::value(quint8 type) const
{
    for (const Item &item : m_items)
        if (item.type == type)
            return item.value;
    return std::nullopt;
}

std::optional<quint8> Tlv8::byteValue(quint8 type) const
{
    const auto found = value(type);
    // An empty or longer value counts as absent here.
    if (!found || found->size() != 1)
        return std::nullopt;
    return quint8(found->at(0));
}

QByteArray Tlv8::errorResponse(quint8 state, quint8 error)
{
    return Tlv8().addByte(HapTlvType::State, state).addByte(HapTlvType::Error, error).encode();
}
