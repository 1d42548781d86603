/*
 * Checks that Tlv8 builds and parses type-length-value items. Items are encoded in the order they
 * are added. Values longer than 255 bytes are split into consecutive fragments of one type, and
 * decoding joins those fragments again. Truncated or oversized input is refused. The file also
 * covers the one-byte accessor and the error-response helper.
 */
#include "hap/Tlv8.h"

#include <gtest/gtest.h>

TEST(Tlv8, EncodesItemsInOrder)
{
    const QByteArray encoded = Tlv8()
                                   .addByte(HapTlvType::State, 2)
                                   .add(HapTlvType::Salt, QByteArray::fromHex("0102"))
                                   .add(HapTlvType::Identifier, {})
                                   .encode();
    // Each item is a type byte, a length byte and then the value, so the empty Identifier still
    // takes two bytes: its type and a zero length.
    EXPECT_EQ(encoded.toHex(),
              "060102"
              "02020102"
              "0100");
}

TEST(Tlv8, FragmentsLongValuesAndJoinsThemAgain)
{
    for (int size : {255, 256, 384, 510, 511, 1000}) {
        QByteArray value(size, '\0');
        for (int i = 0; i < size; ++i)
            value[i] = char(i * 7);
        const QByteArray encoded =
            Tlv8().add(HapTlvType::PublicKey, value).addByte(HapTlvType::State, 4).encode();
        // Every fragment but the last is full.
        const int fragments = (size + 254) / 255;
        // Worked: 510 bytes gives (510 + 254) / 255 = 2 fragments, so 510 + 2·2 header bytes + 3
        // for the State item = 517. 511 bytes needs 3 fragments, giving 520. Exactly 255 bytes
        // makes one fragment, with no empty fragment after it.
        ASSERT_EQ(encoded.size(), size + 2 * fragments + 3) << size;
        // The first fragment's length byte sits at index 1 and is full for every size tried, since
        // each size is at least 255.
        EXPECT_EQ(quint8(encoded[1]), 255) << size;
        const auto decoded = Tlv8::decode(encoded);
        ASSERT_TRUE(decoded) << size;
        // The fragments come back as a single PublicKey item, so together with State there are two
        // items.
        ASSERT_EQ(decoded->items().size(), 2) << size;
        EXPECT_EQ(decoded->value(HapTlvType::PublicKey), value) << size;
        EXPECT_EQ(decoded->byteValue(HapTlvType::State), 4) << size;
    }
}

TEST(Tlv8, KeepsItemsOfOneTypeApartAcrossSeparatorsAndShortItems)
{
    const QByteArray encoded = Tlv8()
                                   .add(HapTlvType::Identifier, "first")
                                   .addSeparator()
                                   .add(HapTlvType::Identifier, "second")
                                   .encode();
    const auto decoded = Tlv8::decode(encoded);
    ASSERT_TRUE(decoded);
    // The separator keeps the two Identifier items from being joined, and value() returns the
    // first item of a type.
    ASSERT_EQ(decoded->items().size(), 3);
    EXPECT_EQ(decoded->items()[0].value, "first");
    EXPECT_EQ(decoded->items()[1].type, HapTlvType::Separator);
    EXPECT_EQ(decoded->items()[2].value, "second");
    EXPECT_EQ(decoded->value(HapTlvType::Identifier), "first");

    // Only a full fragment is continued.
    const auto adjacent = Tlv8::decode(QByteArray::fromHex("010161"
                                                           "010162"));
    ASSERT_TRUE(adjacent);
    EXPECT_EQ(adjacent->items().size(), 2);
}

TEST(Tlv8, RefusesTruncatedAndOversizedInput)
{
    // The last case fails on its length alone, since it is one byte past maxEncodedSize.
    const QByteArray cases[] = {
        QByteArray::fromHex("06"), // type without length
        QByteArray::fromHex("0602"), // length without value
        QByteArray::fromHex("060201"), // value cut short
        QByteArray::fromHex("060102"
                            "05"), // a whole item, then a cut one
        QByteArray(Tlv8::maxEncodedSize + 1, '\0'),
    };
    for (const QByteArray &bytes : cases)
        EXPECT_FALSE(Tlv8::decode(bytes)) << bytes.left(8).toHex().constData();
    // Empty input is not an error: it decodes to an empty item list.
    const auto empty = Tlv8::decode({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->items().isEmpty());
}

TEST(Tlv8, ByteValueNeedsExactlyOneByte)
{
    const auto decoded = Tlv8::decode(QByteArray::fromHex("06020102"
                                                          "0000"
                                                          "0b0101"));
    ASSERT_TRUE(decoded);
    // Only the Permissions item holds exactly one byte. The two-byte value and the zero-length
    // item give no byte value, and value() of an absent type is empty.
    EXPECT_FALSE(decoded->byteValue(HapTlvType::State));
    EXPECT_FALSE(decoded->byteValue(HapTlvType::Method));
    EXPECT_EQ(decoded->byteValue(HapTlvType::Permissions), 1);
    EXPECT_FALSE(decoded->value(HapTlvType::Error));
}

TEST(Tlv8, ErrorResponseHoldsStateAndError)
{
    // The response is the State item followed by the Error item, each one byte long.
    EXPECT_EQ(Tlv8::errorResponse(4, HapTlvError::Authentication).toHex(),
              "060104"
              "070102");
    EXPECT_EQ(Tlv8::errorResponse(2, HapTlvError::Busy).toHex(),
              "060102"
              "070107");
}
