#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

// The accessory protocol's TLV types.
namespace HapTlvType {
enum : quint8 {
    Method = 0x00,
    Identifier = 0x01,
    Salt = 0x02,
    PublicKey = 0x03,
    Proof = 0x04,
    EncryptedData = 0x05,
    State = 0x06,
    Error = 0x07,
    RetryDelay = 0x08,
    Certificate = 0x09,
    Signature = 0x0A,
    Permissions = 0x0B,
    FragmentData = 0x0C,
    FragmentLast = 0x0D,
    Flags = 0x13,
    Separator = 0xFF,
};
}

// The accessory protocol's TLV error codes.
namespace HapTlvError {
enum : quint8 {
    Unknown = 0x01,
    Authentication = 0x02,
    Backoff = 0x03,
    MaxPeers = 0x04,
    MaxTries = 0x05,
    Unavailable = 0x06,
    Busy = 0x07,
};
}

// The accessory protocol's pairing methods (the Method TLV).
namespace HapPairingMethod {
enum : quint8 {
    PairSetup = 0,
    PairSetupWithAuth = 1,
    PairVerify = 2,
    AddPairing = 3,
    RemovePairing = 4,
    ListPairings = 5,
};
}

// TLV8: a sequence of (type, length, value) items with one-byte type and
// length. A value longer than 255 bytes is written as consecutive fragments of
// the same type, all but the last 255 bytes long; decoding joins an item to
// the previous one of the same type when that one was a full 255-byte
// fragment. Items of one type that must stay apart are divided by a Separator.
class Tlv8
{
public:
    struct Item
    {
        quint8 type = 0;
        QByteArray value;
    };

    // Hard cap on a decoded message; larger input is refused.
    static constexpr int maxEncodedSize = 64 * 1024;

    Tlv8 &add(quint8 type, const QByteArray &value);
    Tlv8 &addByte(quint8 type, quint8 value);
    Tlv8 &addSeparator();

    QByteArray encode() const;
    // nullopt when an item runs past the end or the input exceeds the cap.
    [[nodiscard]] static std::optional<Tlv8> decode(const QByteArray &bytes);

    const QList<Item> &items() const { return m_items; }
    // The first item of the type.
    std::optional<QByteArray> value(quint8 type) const;
    // The first item of the type when it is exactly one byte.
    std::optional<quint8> byteValue(quint8 type) const;

    // A response holding only State and Error.
    static QByteArray errorResponse(quint8 state, quint8 error);

private:
    QList<Item> m_items;
};
