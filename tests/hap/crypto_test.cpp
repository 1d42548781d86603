/*
 * Checks the crypto primitives the protocol uses: ChaCha20-Poly1305 sealing, X25519 and Ed25519
 * against published test vectors, SHA-512 against known digests, and HKDF-SHA512 against the
 * openssl command run as a child process. Besides the known answers, it checks that bad lengths,
 * low-order points, forged signatures and every kind of tampering are refused with an empty or
 * absent result. Last come random bytes and draws, the constant-time comparison and wipe. The
 * shared vector constants are built once at load time and are read only by the tests.
 */
#include "hap/HapCrypto.h"

#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <set>

namespace {

// Decodes hex text written in the tests into raw bytes.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// RFC 8439, appendix A.5: its nonce starts with four zero bytes, as the
// protocol's nonces do.
const QByteArray rfcKey = hex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
// Eight bytes long, the length counterNonce produces and the open cases below treat as the only
// valid one.
const QByteArray rfcNonce = hex("0102030405060708");
const QByteArray rfcAad = hex("f33388860000000000004e91");
const QByteArray rfcPlaintext =
    "Internet-Drafts are draft documents valid for a maximum of six months and may be updated, "
    "replaced, or obsoleted by other documents at any time. It is inappropriate to use "
    "Internet-Drafts as reference material or to cite them other than as /\xe2\x80\x9cwork in "
    "progress./\xe2\x80\x9d";
// The ciphertext followed by the 16-byte tag: the tampering cases flip its first byte as text and
// its last as tag.
const QByteArray rfcSealed =
    hex("64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e38"
        "2d26b0bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f9"
        "82b1ff37c8559797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d"
        "46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a0d072b04"
        "b3564eea1b422273f548271a0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a1049"
        "e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b"
        "eead9d67890cbb22392336fea1851f38");

} // namespace

TEST(HapCrypto, ChaChaPolySealsAndOpensTheRfc8439Vector)
{
    // Guards the literal: 265 bytes of plaintext give 281 sealed bytes, 265 plus the 16-byte tag.
    ASSERT_EQ(rfcPlaintext.size(), 265);
    EXPECT_EQ(HapCrypto::seal(rfcKey, rfcNonce, rfcPlaintext, rfcAad).toHex(), rfcSealed.toHex());
    const auto opened = HapCrypto::open(rfcKey, rfcNonce, rfcSealed, rfcAad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, rfcPlaintext);
}

TEST(HapCrypto, ChaChaPolyRefusesEveryTampering)
{
    struct Case
    {
        const char *what;
        QByteArray key, nonce, sealed, aad;
    };
    QByteArray flippedTag = rfcSealed;
    // Flips the lowest bit of the last byte, which lies in the tag.
    flippedTag[flippedTag.size() - 1] = char(flippedTag.back() ^ 0x01);
    QByteArray flippedText = rfcSealed;
    flippedText[0] = char(flippedText[0] ^ 0x80);
    QByteArray otherKey = rfcKey;
    otherKey[31] = char(otherKey[31] ^ 0x01);
    // Each case changes one input of a valid open (a bit, the key, the nonce, the additional data
    // or a length) and open must return nothing for each.
    const Case cases[] = {
        {"tag bit", rfcKey, rfcNonce, flippedTag, rfcAad},
        {"ciphertext bit", rfcKey, rfcNonce, flippedText, rfcAad},
        {"other key", otherKey, rfcNonce, rfcSealed, rfcAad},
        {"other nonce", rfcKey, HapCrypto::counterNonce(1), rfcSealed, rfcAad},
        {"other additional data", rfcKey, rfcNonce, rfcSealed, hex("f33388860000000000004e92")},
        {"additional data dropped", rfcKey, rfcNonce, rfcSealed, {}},
        {"truncated", rfcKey, rfcNonce, rfcSealed.left(rfcSealed.size() - 1), rfcAad},
        {"shorter than a tag", rfcKey, rfcNonce, rfcSealed.left(15), rfcAad},
        {"empty", rfcKey, rfcNonce, {}, rfcAad},
        {"short key", rfcKey.left(31), rfcNonce, rfcSealed, rfcAad},
        {"long nonce", rfcKey, rfcNonce + 'x', rfcSealed, rfcAad},
    };
    for (const Case &c : cases)
        EXPECT_FALSE(HapCrypto::open(c.key, c.nonce, c.sealed, c.aad)) << c.what;
}

TEST(HapCrypto, ChaChaPolyHandlesEmptyPlaintextAndTextNonces)
{
    const QByteArray key(32, '\x42');
    // A text of eight characters serves as the nonce, the same length as a counter nonce.
    const QByteArray sealed = HapCrypto::seal(key, "PS-Msg06", {});
    // An empty plaintext seals to the tag alone.
    ASSERT_EQ(sealed.size(), 16);
    const auto opened = HapCrypto::open(key, "PS-Msg06", sealed);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->isEmpty());
    EXPECT_FALSE(HapCrypto::open(key, "PS-Msg05", sealed));
    // Sealing with a 16-byte key yields nothing instead of a result.
    EXPECT_TRUE(HapCrypto::seal(key.left(16), "PS-Msg06", "x").isEmpty());
}

TEST(HapCrypto, CounterNonceIsLittleEndian)
{
    EXPECT_EQ(HapCrypto::counterNonce(0).toHex(), "0000000000000000");
    EXPECT_EQ(HapCrypto::counterNonce(1).toHex(), "0100000000000000");
    // The lowest byte comes first: 0x0102030405060708 becomes 08 07 06 05 04 03 02 01.
    EXPECT_EQ(HapCrypto::counterNonce(0x0102030405060708ull).toHex(), "0807060504030201");
}

TEST(HapCrypto, X25519MatchesRfc7748)
{
    const QByteArray alicePrivate = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const QByteArray bobPrivate = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const QByteArray alicePublic = HapCrypto::x25519PublicKey(alicePrivate);
    const QByteArray bobPublic = HapCrypto::x25519PublicKey(bobPrivate);
    EXPECT_EQ(alicePublic.toHex(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(bobPublic.toHex(), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const QByteArray shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // Each side combines its private key with the other's public key, and both must arrive at the
    // same secret.
    EXPECT_EQ(HapCrypto::x25519SharedSecret(alicePrivate, bobPublic).toHex(), shared);
    EXPECT_EQ(HapCrypto::x25519SharedSecret(bobPrivate, alicePublic).toHex(), shared);
}

TEST(HapCrypto, X25519RefusesLowOrderPointsAndBadLengths)
{
    const HapCrypto::KeyPair own = HapCrypto::x25519Generate();
    ASSERT_EQ(own.privateKey.size(), 32);
    ASSERT_EQ(own.publicKey.size(), 32);
    // A generated private key must derive back to its own public key.
    EXPECT_EQ(HapCrypto::x25519PublicKey(own.privateKey), own.publicKey);
    const QByteArray cases[] = {
        QByteArray(32, '\0'), // zero point
        hex("0100000000000000000000000000000000000000000000000000000000000000"), // order 1
        hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"), // order 8
        QByteArray(31, '\x09'),
        QByteArray(33, '\x09'),
    };
    // Every low-order point and every wrong length must yield an empty secret rather than a usable
    // key.
    for (const QByteArray &peer : cases)
        EXPECT_TRUE(HapCrypto::x25519SharedSecret(own.privateKey, peer).isEmpty())
            << peer.toHex().constData();
}

TEST(HapCrypto, Ed25519MatchesRfc8032)
{
    struct Case
    {
        const char *secret, *publicKey, *message, *signature;
    };
    const Case cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
         "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
         "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
         "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const Case &c : cases) {
        const QByteArray secret = hex(c.secret), message = hex(c.message);
        EXPECT_EQ(HapCrypto::ed25519PublicKey(secret).toHex(), c.publicKey);
        // Ed25519 signatures are deterministic, so each must equal the vector byte for byte.
        EXPECT_EQ(HapCrypto::ed25519Sign(secret, message).toHex(), c.signature);
        EXPECT_TRUE(HapCrypto::ed25519Verify(hex(c.publicKey), message, hex(c.signature)));
    }
}

TEST(HapCrypto, Ed25519VerifyRefusesForgeries)
{
    const HapCrypto::KeyPair keys = HapCrypto::ed25519Generate();
    ASSERT_EQ(HapCrypto::ed25519PublicKey(keys.privateKey), keys.publicKey);
    const QByteArray message = "accessory info";
    const QByteArray signature = HapCrypto::ed25519Sign(keys.privateKey, message);
    ASSERT_TRUE(HapCrypto::ed25519Verify(keys.publicKey, message, signature));
    QByteArray flipped = signature;
    flipped[10] = char(flipped[10] ^ 0x04);
    const HapCrypto::KeyPair other = HapCrypto::ed25519Generate();
    // A changed message, a flipped signature bit and another signer's key must each fail
    // verification.
    EXPECT_FALSE(HapCrypto::ed25519Verify(keys.publicKey, message + "!", signature));
    EXPECT_FALSE(HapCrypto::ed25519Verify(keys.publicKey, message, flipped));
    EXPECT_FALSE(HapCrypto::ed25519Verify(other.publicKey, message, signature));
    // Signatures and public keys one byte short are refused rather than read as valid.
    EXPECT_FALSE(HapCrypto::ed25519Verify(keys.publicKey, message, signature.left(63)));
    EXPECT_FALSE(HapCrypto::ed25519Verify(keys.publicKey.left(31), message, signature));
    // A private key one byte short cannot sign and yields an empty signature.
    EXPECT_TRUE(HapCrypto::ed25519Sign(keys.privateKey.left(31), message).isEmpty());
}

TEST(HapCrypto, Sha512MatchesKnownDigests)
{
    EXPECT_EQ(HapCrypto::sha512("abc").toHex(),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    EXPECT_EQ(HapCrypto::sha512({}).toHex(),
              "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
              "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
}

// The command-line tool is an independent HKDF; each case is derived by both.
TEST(HapCrypto, HkdfSha512AgreesWithTheOpensslCommand)
{
    const QString openssl = QStandardPaths::findExecutable("openssl");
    ASSERT_FALSE(openssl.isEmpty()) << "the openssl command is needed";
    struct Case
    {
        QByteArray key, salt, info;
        int length;
    };
    const Case cases[] = {
        {hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), hex("000102030405060708090a0b0c"),
         hex("f0f1f2f3f4f5f6f7f8f9"), 42},
        {QByteArray(384, '\x5a'), "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info", 32},
        {QByteArray(32, '\x01'), "Control-Salt", "Control-Read-Encryption-Key", 32},
        {QByteArray(64, '\x7f'), "Pair-Setup-Controller-Sign-Salt", "Pair-Setup-Controller-Sign-Info", 32},
        {QByteArray(20, '\x33'), hex("00"), hex("01"), 200},
    };
    for (const Case &c : cases) {
        QProcess process;
        process.start(openssl,
                      {"kdf", "-keylen", QString::number(c.length), "-kdfopt", "digest:SHA512", "-kdfopt",
                       "hexkey:" + c.key.toHex(), "-kdfopt", "hexsalt:" + c.salt.toHex(), "-kdfopt",
                       "hexinfo:" + c.info.toHex(), "HKDF"});
        ASSERT_TRUE(process.waitForFinished(10000));
        ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().constData();
        // openssl prints the derived bytes as colon-separated hex, so the colons are stripped
        // before decoding.
        const QByteArray expected =
            QByteArray::fromHex(process.readAllStandardOutput().trimmed().replace(':', ""));
        // Checks the parse: a wrong size means the command's output was not read correctly.
        ASSERT_EQ(expected.size(), c.length);
        EXPECT_EQ(HapCrypto::hkdfSha512(c.key, c.salt, c.info, c.length).toHex(), expected.toHex())
            << c.info.constData();
    }
    // Neither zero bytes nor 255 * 64 + 1 = 16321 bytes, one more than 255 blocks of 64, can be
    // derived; both yield an empty result.
    EXPECT_TRUE(HapCrypto::hkdfSha512("k", "s", "i", 0).isEmpty());
    EXPECT_TRUE(HapCrypto::hkdfSha512("k", "s", "i", 255 * 64 + 1).isEmpty());
}

TEST(HapCrypto, RandomBytesAndDrawsAreFreshAndInRange)
{
    EXPECT_EQ(HapCrypto::randomBytes(32).size(), 32);
    // Two draws of 32 bytes match only if the source repeats itself.
    EXPECT_NE(HapCrypto::randomBytes(32), HapCrypto::randomBytes(32));
    EXPECT_TRUE(HapCrypto::randomBytes(0).isEmpty());
    std::set<quint64> seen;
    for (int i = 0; i < 2000; ++i) {
        // Every draw must be below the bound; over 2000 draws the chance that one of the six
        // values never shows is about 6 * (5/6)^2000, far too small to matter.
        const quint64 draw = HapCrypto::randomBelow(6);
        ASSERT_LT(draw, 6u);
        seen.insert(draw);
    }
    EXPECT_EQ(seen.size(), 6u);
    // With a bound of one, zero is the only possible draw.
    EXPECT_EQ(HapCrypto::randomBelow(1), 0u);
}

TEST(HapCrypto, ConstantTimeEqualsAndWipe)
{
    EXPECT_TRUE(HapCrypto::constantTimeEquals("proof", "proof"));
    EXPECT_TRUE(HapCrypto::constantTimeEquals({}, {}));
    EXPECT_FALSE(HapCrypto::constantTimeEquals("proof", "prooF"));
    // Arrays of different length are unequal even when one is a prefix of the other.
    EXPECT_FALSE(HapCrypto::constantTimeEquals("proof", "proo"));
    QByteArray secret(48, '\x11');
    HapCrypto::wipe(secret);
    // After wipe the array is empty.
    EXPECT_TRUE(secret.isEmpty());
}
