/*
 * Tests for BigUInt and the SrpBytes helpers. Hand-picked cases pin down hex parsing, hex output,
 * padding, division and the fatal errors. A seeded random sweep then compares every arithmetic
 * result with OpenSSL's BIGNUM, so a wrong answer shows up as a hex mismatch. The two sides meet
 * only as uppercase hex text: toBn reads BigUInt::hexString into a BIGNUM, and bnHex writes a
 * BIGNUM back in that same form.
 */
#include "integrations/mysa/BigUInt.h"

#include <openssl/bn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

using SrpBytes::bytesFromHexString;
using SrpBytes::hexString;
using SrpBytes::saltPad;
using SrpBytes::sha256Hex;

namespace {

// Builds a BigUInt by going through the QString constructor, so the tests exercise the same parser
// the production code uses.
BigUInt hex(const char *text)
{
    return BigUInt(QString::fromLatin1(text));
}

// Qt's fromHex skips characters that are not hex digits, so this helper suits only well-formed
// literals.
QByteArray bytes(const char *hexText)
{
    return QByteArray::fromHex(hexText);
}

// --- OpenSSL BIGNUM as the independent reference -------------------------

struct BnFree
{
    void operator()(BIGNUM *bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct CtxFree
{
    void operator()(BN_CTX *ctx) const { BN_CTX_free(ctx); }
};

// The conversion relies on BigUInt::hexString being right. The round-trip assert in the random
// sweep checks it before any result is compared.
Bn toBn(const BigUInt &value)
{
    BIGNUM *bn = nullptr;
    const QByteArray text = value.hexString().toLatin1();
    BN_hex2bn(&bn, text.constData());
    return Bn(bn);
}

// BN_bn2hex writes whole bytes, so an odd number of nibbles comes out with a leading '0'. That
// zero is stripped here to match hexString, which has none, such as "ABC" instead of "0ABC". Zero
// is handled first so that it stays "0".
QString bnHex(const BIGNUM *bn)
{
    if (BN_is_zero(bn))
        return QStringLiteral("0");
    char *text = BN_bn2hex(bn);
    QString out = QString::fromLatin1(text);
    OPENSSL_free(text);
    while (out.size() > 1 && out.startsWith(QLatin1Char('0')))
        out.remove(0, 1);
    return out;
}

// Numbers made of the limbs where carries and borrows go wrong: 0, 1,
// FFFFFFFF, 80000000, mixed with random limbs.
BigUInt randomNumber(std::mt19937_64 &rng, size_t maxLimbs)
{
    // These four limb values are where carry and borrow handling is exercised.
    static const std::uint32_t patterns[] = {0u, 1u, 0xFFFFFFFFu, 0x80000000u};
    // Gives 1 to maxLimbs limbs, so a single-limb value always occurs.
    const size_t count = 1 + rng() % maxLimbs;
    std::vector<std::uint32_t> limbs(count);
    // Style 0 uses only the special limbs, style 1 mixes them about half and half with random
    // ones, and style 2 uses only random limbs.
    const int style = int(rng() % 3);
    for (auto &limb : limbs) {
        if (style == 0 || (style == 1 && rng() % 2))
            limb = patterns[rng() % 4];
        else
            limb = std::uint32_t(rng());
    }
    // fromLimbs takes the limbs least significant first. Top zero limbs come out as the normal
    // form, as the writesHexText cases show.
    return BigUInt::fromLimbs(std::move(limbs));
}

} // namespace

// The text is read in 8-digit chunks from the right, one chunk per 32-bit limb. A chunk holding
// any non-hex character reads as 0, while the other chunks are still read.
TEST(BigUIntTest, readsHexText)
{
    struct Case
    {
        const char *text;
        std::vector<std::uint32_t> limbs;
    };
    // "123456789" splits into "23456789" and "1", giving {0x23456789, 1}. In "0x10", "+1" and " 1"
    // the only chunk holds a non-hex character, so each reads as zero.
    const Case cases[] = {
        {"", {0}},         {"000", {0}},      {"0000000000000001", {1}},      {"123456789", {0x23456789u, 1}},
        {"abc", {0xABCu}}, {"ABC", {0xABCu}}, {"XYZ12345678", {0x12345678u}}, // the chunk XYZ counts as 0
        {"0x10", {0}}, // no "0x" prefix
        {"+1", {0}}, // no sign
        {" 1", {0}}, // no blank
    };
    for (const Case &c : cases)
        EXPECT_EQ(hex(c.text).limbs(), c.limbs) << c.text;
    // A chunk with a blank counts as 0 while the other chunks are still read.
    EXPECT_EQ(hex("1 2345678").limbs(), std::vector<std::uint32_t>({0u, 1u}));
    EXPECT_EQ(hex("1-2345678").limbs(), std::vector<std::uint32_t>({0u, 1u}));
    EXPECT_EQ(hex("7 12345678").limbs(), std::vector<std::uint32_t>({0x12345678u}));
}

TEST(BigUIntTest, writesHexText)
{
    EXPECT_EQ(BigUInt().hexString(), "0");
    // Every limb below the top one is written with all 8 digits, so {0, 1} prints as 1 followed by
    // eight zeros.
    EXPECT_EQ(BigUInt::fromLimbs({0, 1}).hexString(), "100000000");
    EXPECT_EQ(BigUInt(0xABCDu).hexString(), "ABCD");
    // A zero top limb adds nothing to the text, and the A in the low limb is zero-filled to 8
    // digits.
    EXPECT_EQ(BigUInt::fromLimbs({0xA, 0xB, 0}).hexString(), "B0000000A");
}

TEST(BigUIntTest, paddedFollowsThePadRule)
{
    struct Case
    {
        BigUInt value;
        QByteArray bytes;
    };
    // padded is the minimal big-endian bytes, with 00 in front when the first byte's top bit is
    // set. Zero gives a single 00 byte: 0x80 becomes 00 80, while 0x800 is just 08 00.
    const Case cases[] = {
        {BigUInt(), bytes("00")},
        {BigUInt(0x7Fu), bytes("7f")},
        {BigUInt(0x80u), bytes("0080")},
        {BigUInt(0x800u), bytes("0800")},
        {BigUInt(0xFF00u), bytes("00ff00")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.value.padded().toHex(), c.bytes.toHex()) << c.value.hexString().toStdString();

    // 2^3071 + 1 needs 384 bytes with first byte 0x80. Because that byte's top bit is set, padding
    // adds a 00 and the total is 385.
    const BigUInt big = BigUInt::one().shl(3071) + BigUInt::one();
    const QByteArray p = big.padded();
    ASSERT_EQ(p.size(), 385);
    EXPECT_EQ(p.left(2).toHex(), "0080");
    EXPECT_EQ(p.right(1).toHex(), "01");
}

TEST(BigUIntTest, byteConversions)
{
    EXPECT_EQ(hexString(bytes("00ab10ff")), "00ab10ff");
    // An odd-length hex string is zero-filled on the left to whole bytes. The empty string gives
    // empty bytes rather than a failure.
    EXPECT_EQ(bytesFromHexString(u"ABC")->toHex(), "0abc");
    EXPECT_EQ(bytesFromHexString(u""), QByteArray());
    // bytesFromHexString returns an empty optional for any character outside 0-9 and a-f/A-F,
    // including signs, prefixes and blanks.
    EXPECT_FALSE(bytesFromHexString(u"0G"));
    EXPECT_FALSE(bytesFromHexString(u"+1"));
    EXPECT_FALSE(bytesFromHexString(u"0x12"));
    EXPECT_FALSE(bytesFromHexString(u" 1"));

    struct Case
    {
        const char16_t *salt;
        QByteArray bytes;
    };
    // saltPad parses the salt as a number and then pads it the way padded does. So "0012" loses
    // its leading zero byte, "a1b2" gains one, and "1b2" becomes 01 b2. Unparseable salts give
    // empty bytes.
    const Case salts[] = {
        {u"a1b2", bytes("00a1b2")}, {u"1b2", bytes("01b2")}, {u"00ab", bytes("00ab")},
        {u"0012", bytes("12")}, // padded from the number, like the identity provider
        {u"000a1b", bytes("0a1b")}, {u"00", bytes("00")},    {u"zz", QByteArray()},
        {u"0 12", QByteArray()},
    };
    for (const Case &c : salts)
        EXPECT_EQ(saltPad(c.salt).toHex(), c.bytes.toHex()) << QStringView(c.salt).toString().toStdString();

    QString digest, error;
    ASSERT_TRUE(sha256Hex("abc", &digest, &error)) << error.toStdString();
    EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(BigUIntTest, subtractionWrapsBelowZero)
{
    // Subtraction wraps modulo 2^32 per limb of the left operand: 5 - 7 gives 0xFFFFFFFE in one
    // limb. It does not grow a sign.
    EXPECT_EQ((BigUInt(5u) - BigUInt(7u)).limbs(), std::vector<std::uint32_t>({0xFFFFFFFEu}));
    // The borrow runs across a limb boundary and the zero top limb is trimmed.
    EXPECT_EQ((BigUInt::fromLimbs({0, 1}) - BigUInt::one()).limbs(),
              std::vector<std::uint32_t>({0xFFFFFFFFu}));
    const BigUInt x = hex("123456789ABCDEF0123");
    EXPECT_TRUE((x - x).isZero());
}

TEST(BigUIntTest, divisionCases)
{
    struct Case
    {
        BigUInt a, d;
    };
    // Each case drives a different branch of the long division. A one-limb divisor takes the short
    // path. A divisor whose top limb already has its high bit set needs no normalizing shift. The
    // last pair makes the first quotient-digit estimate one too high, so the add-back step has to
    // undo it.
    const Case cases[] = {
        {BigUInt(3u), BigUInt(7u)}, // a < d
        {hex("123456789ABCDEF"), hex("123456789ABCDEF")}, // a = d
        {hex("FFFFFFFFFFFFFFFFFFFFFFFF"), BigUInt(0xFFFFFFFFu)}, // one-limb path
        {hex("FFFFFFFFFFFFFFFFFFFFFFFF"), hex("80000000FFFFFFFF")}, // s = 0
        {BigUInt::fromLimbs({0, 0, 0x80000000u, 0x7FFFu}), // needs the add-back step
         BigUInt::fromLimbs({1, 0, 0x80000000u})},
    };
    for (const Case &c : cases) {
        const auto [q, r] = BigUInt::divmod(c.a, c.d);
        // The identity q·d + r = a together with r < d fixes q and r exactly, whatever the case.
        EXPECT_EQ(q * c.d + r, c.a) << c.a.hexString().toStdString();
        EXPECT_TRUE(r < c.d);
    }
    EXPECT_TRUE(BigUInt::divmod(BigUInt(3u), BigUInt(7u)).q.isZero());
    EXPECT_EQ(BigUInt::divmod(hex("ABCDEF0123456789"), hex("ABCDEF0123456789")).q, BigUInt::one());

    // The add-back vector, checked against exact values.
    const auto addBack = BigUInt::divmod(BigUInt::fromLimbs({0, 0, 0x80000000u, 0x7FFFu}),
                                         BigUInt::fromLimbs({1, 0, 0x80000000u}));
    // The exact quotient and remainder show that the add-back corrected the estimated digit rather
    // than leaving it off by one.
    EXPECT_EQ(addBack.q.hexString(), "FFFE");
    EXPECT_EQ(addBack.r.hexString(), "7FFFFFFFFFFFFFFFFFFF0002");
}

TEST(BigUIntTest, powerCases)
{
    // Any number modulo 1 is 0, even a nonzero power.
    EXPECT_TRUE(BigUInt(5u).power(BigUInt(3u), BigUInt::one()).isZero());
    // x^0 is 1 for a modulus above 1.
    EXPECT_EQ(BigUInt(5u).power(BigUInt(), BigUInt(7u)), BigUInt::one());
    // 2^10 = 1024, and 1024 mod 1000 = 24.
    EXPECT_EQ(BigUInt(2u).power(BigUInt(10u), BigUInt(1000u)), BigUInt(24u));
    // An exponent of 1 still reduces the base: 1234 mod 1000 = 234.
    EXPECT_EQ(BigUInt(1234u).power(BigUInt(1u), BigUInt(1000u)), BigUInt(234u));
}

TEST(BigUIntTest, shifts)
{
    const BigUInt x = hex("89ABCDEF0123456789");
    // Shifting right by the full bit width of the limbs, or by more, gives zero rather than
    // wrapping the shift count.
    EXPECT_TRUE(x.shr(32 * int(x.limbs().size())).isZero());
    EXPECT_TRUE(x.shr(1000).isZero());
    EXPECT_EQ(x.shl(0), x);
    EXPECT_EQ(x.shr(0), x);
    // A 64-bit left shift appends two zero limbs, which is sixteen hex zeros.
    EXPECT_EQ(x.shl(64).hexString(), "89ABCDEF01234567890000000000000000");
    EXPECT_EQ(x.shr(32).hexString(), "89ABCDEF01");
    // A 4-bit shift moves the value by exactly one hex digit in each direction, which covers
    // carries between limbs inside a single shift.
    EXPECT_EQ(x.shl(4).hexString(), "89ABCDEF01234567890");
    EXPECT_EQ(x.shr(4).hexString(), "89ABCDEF012345678");
}

TEST(BigUIntDeathTest, stopsOnWhatHasNoMeaning)
{
    // The threadsafe style re-executes the test binary for each death test, which is needed when
    // threads may already be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)BigUInt::divmod(BigUInt(5u), BigUInt()), "division by zero");
    EXPECT_DEATH((void)BigUInt(5u).power(BigUInt(2u), BigUInt()), "zero modulus");
    EXPECT_DEATH((void)BigUInt(5u).shl(-1), "negative shift count");
    EXPECT_DEATH((void)BigUInt(5u).shr(-1), "negative shift count");
}

TEST(BigUIntTest, agreesWithOpenSslOnRandomNumbers)
{
    // The seed is new on each run and is printed through SCOPED_TRACE, so a failing run can be
    // replayed by fixing the seed.
    const auto seed = std::random_device()();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    Bn expected(BN_new()), rem(BN_new());

    for (int round = 0; round < 1500; ++round) {
        const BigUInt a = randomNumber(rng, 14);
        const BigUInt b = randomNumber(rng, 14);
        const Bn ba = toBn(a), bb = toBn(b);
        // Checks the bridge first. A mismatch here would mean the hex conversion, not the
        // arithmetic, is wrong.
        ASSERT_EQ(bnHex(ba.get()), a.hexString());

        BN_add(expected.get(), ba.get(), bb.get());
        ASSERT_EQ((a + b).hexString(), bnHex(expected.get()));
        BN_mul(expected.get(), ba.get(), bb.get(), ctx.get());
        ASSERT_EQ((a * b).hexString(), bnHex(expected.get()));
        // Subtraction is compared only when a >= b. Below that BigUInt wraps while BN_sub goes
        // negative.
        if (!(a < b)) {
            BN_sub(expected.get(), ba.get(), bb.get());
            ASSERT_EQ((a - b).hexString(), bnHex(expected.get()));
        }
        ASSERT_EQ(a < b, BN_cmp(ba.get(), bb.get()) < 0);

        // Dividends up to twice the divisor's length, so Algorithm D runs
        // with every shift and plenty of correction steps.
        const BigUInt wide = a * b + randomNumber(rng, 4);
        // A zero divisor would abort the test, as the death test shows, so those rounds skip
        // division.
        if (!b.isZero()) {
            const Bn bw = toBn(wide);
            BN_div(expected.get(), rem.get(), bw.get(), bb.get(), ctx.get());
            const auto [q, r] = BigUInt::divmod(wide, b);
            ASSERT_EQ(q.hexString(), bnHex(expected.get()))
                << wide.hexString().toStdString() << " / " << b.hexString().toStdString();
            ASSERT_EQ(r.hexString(), bnHex(rem.get()));
        }

        // Shift counts range from 0 to 199 bits, which covers whole-limb moves and shifts past the
        // top of the number.
        const int bits = int(rng() % 200);
        BN_lshift(expected.get(), ba.get(), bits);
        ASSERT_EQ(a.shl(bits).hexString(), bnHex(expected.get()));
        BN_rshift(expected.get(), ba.get(), bits);
        ASSERT_EQ(a.shr(bits).hexString(), bnHex(expected.get()));
        // The padded form reads back as the same number, with a leading 00
        // byte exactly when the top bit of the first byte would be set.
        const QByteArray p = a.padded();
        const Bn back(
            BN_bin2bn(reinterpret_cast<const unsigned char *>(p.constData()), int(p.size()), nullptr));
        ASSERT_EQ(bnHex(back.get()), a.hexString());
        // BN_num_bytes is 0 for zero, so the floor of 1 matches padded's single 00 byte.
        const int minimal = std::max(1, BN_num_bytes(ba.get()));
        // A bit count that is a multiple of 8 means the first byte's top bit is set, and then
        // exactly one 00 byte is expected in front.
        ASSERT_EQ(p.size(), minimal + ((BN_num_bits(ba.get()) % 8 == 0 && !a.isZero()) ? 1 : 0));
    }

    for (int round = 0; round < 40; ++round) {
        const BigUInt base = randomNumber(rng, 8);
        const BigUInt exponent = randomNumber(rng, 4);
        BigUInt modulus = randomNumber(rng, 8);
        // A zero modulus aborts in power, so it is replaced by 3 to keep the round meaningful.
        if (modulus.isZero())
            modulus = BigUInt(3u);
        const Bn bb = toBn(base), be = toBn(exponent), bm = toBn(modulus);
        BN_mod_exp(expected.get(), bb.get(), be.get(), bm.get(), ctx.get());
        const BigUInt got = base.power(exponent, modulus);
        ASSERT_EQ(got.hexString(), bnHex(expected.get()));
        ASSERT_TRUE(got < modulus);
    }
}
