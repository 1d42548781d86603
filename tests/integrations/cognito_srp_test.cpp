/*
 * Tests the SRP client session against its group constants, against a crypto library made to fail,
 * and against malformed challenges. Each session takes its private value from a RandomSource;
 * fixedRandom makes that value fixed, so A and the signatures come out repeatable. computeResponse
 * turns a challenge object, password, pool id and clock into either a Responses map or a
 * CognitoSRPError, and errorOf reduces that result to just the error. The last test hands the same
 * inputs to a JavaScript reference client run under node and needs identical A and responses.
 */
#include "integrations/mysa/CognitoSRP.h"
#include "integrations/mysa/CognitoSRPSession.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QProcess>
#include <QTimeZone>

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using SrpBytes::hexString;
using SrpBytes::sha256Hex;

namespace {

const QString poolId = QStringLiteral("us-east-1_Tz4KpXw2q");
const QDateTime fixedNow(QDate(2026, 12, 5), QTime(9, 3, 7), QTimeZone::utc());

// A random source that hands out the given bytes (repeated as needed).
CognitoSRPSession::RandomSource fixedRandom(QByteArray bytes)
{
    // The bytes are repeated in a cycle, so a short pattern fills a buffer of any length. Three
    // bytes fill 128 as abcabc…. The source always reports success.
    return [bytes](unsigned char *buffer, size_t length) {
        for (size_t i = 0; i < length; ++i)
            buffer[i] = static_cast<unsigned char>(bytes[qsizetype(i % size_t(bytes.size()))]);
        return true;
    };
}

CognitoSRPSession session(const QByteArray &aBytes)
{
    // std::get throws if create returned an error, so this helper is only for inputs the caller
    // knows create accepts.
    auto made = CognitoSRPSession::create(fixedRandom(aBytes));
    return std::get<CognitoSRPSession>(std::move(made));
}

// The other three fields are fixed. Tests vary SRP_B and SALT, or overwrite one field afterwards.
QJsonObject challenge(const QString &srpB, const QString &salt = QStringLiteral("a1b2c3"))
{
    return QJsonObject{{"SRP_B", srpB},
                       {"SALT", salt},
                       {"SECRET_BLOCK", QStringLiteral("c2DzzjJ4MLOwc4UdMA==")},
                       {"USER_ID_FOR_SRP", QStringLiteral("2f1c9e4a-user")}};
}

std::optional<CognitoSRPError> errorOf(const CognitoSRPSession &s, const QJsonObject &params)
{
    // The password, pool id and clock are fixed, so only the session and the challenge decide the
    // result.
    const auto result = s.computeResponse(params, QStringLiteral("pw"), poolId, fixedNow);
    if (const auto *error = std::get_if<CognitoSRPError>(&result))
        return *error;
    return std::nullopt;
}

// While it lives, this thread's crypto library has no algorithms at all (only
// OpenSSL's "null" provider), so every hash and MAC fails.
class NoCryptoOnThisThread
{
public:
    // The members are initialized in declaration order. The null provider has to be loaded into
    // the new context before that context becomes this thread's default.
    NoCryptoOnThisThread()
        : m_context(OSSL_LIB_CTX_new())
        , m_null(OSSL_PROVIDER_load(m_context, "null"))
        , m_previous(OSSL_LIB_CTX_set0_default(m_context))
    {
    }
    // Tear-down runs in reverse order. The previous default comes back first, so the thread never
    // has a freed context as its default.
    ~NoCryptoOnThisThread()
    {
        OSSL_LIB_CTX_set0_default(m_previous);
        OSSL_PROVIDER_unload(m_null);
        OSSL_LIB_CTX_free(m_context);
    }
    // All three handles must be non-null, or the guard would not really have swapped the thread's
    // crypto library.
    bool ready() const { return m_context && m_null && m_previous; }

private:
    OSSL_LIB_CTX *m_context;
    OSSL_PROVIDER *m_null;
    OSSL_LIB_CTX *m_previous;
};

} // namespace

TEST(CognitoSRPTest, groupConstants)
{
    // 96 limbs of 32 bits is a 3072-bit modulus.
    EXPECT_EQ(srpN().limbs().size(), 96u);
    EXPECT_EQ(srpN().hexString().left(16), "FFFFFFFFFFFFFFFF");
    EXPECT_EQ(srpN().hexString().right(24), "A93AD2CAFFFFFFFFFFFFFFFF");
    EXPECT_EQ(srpG(), BigUInt(2u));
    // SHA-256 of 00 || N || 02, computed independently.
    EXPECT_EQ(srpK().hexString().toLower(),
              "538282c4354742d7cbbde2359fcf67f9f5b3a6b08791e5011b43b8a5b66d9ee6");
    QString k, error;
    // k is SHA-256 of the padded N followed by the padded g. BigUInt(0x02).padded() is the single
    // byte 02, and N's top bit makes its padded form start with 00.
    ASSERT_TRUE(sha256Hex(srpN().padded() + srpG().padded(), &k, &error)) << error.toStdString();
    EXPECT_EQ(BigUInt(QStringView(k)), srpK());
}

TEST(CognitoSRPTest, aFailingCryptoLibraryStopsTheSignInWithAReason)
{
    // Repeating 0x5a gives a fixed private value, so the same session serves both the passing call
    // and the failing one.
    const CognitoSRPSession s = session(QByteArray(128, '\x5a'));
    const QJsonObject params = challenge(QStringLiteral("1234abcd"));
    // A passing baseline shows that the later error comes only from the disabled crypto, not from
    // the challenge.
    ASSERT_EQ(errorOf(s, params), std::nullopt);

    NoCryptoOnThisThread noCrypto;
    ASSERT_TRUE(noCrypto.ready());
    QString digest, error;
    EXPECT_FALSE(sha256Hex("abc", &digest, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("SHA-256 failed: "))) << error.toStdString();
    // The session was created before crypto was disabled, so the failure surfaces in
    // computeResponse's hashing, not in create.
    EXPECT_EQ(errorOf(s, params), CognitoSRPError::cryptoUnavailable);
    EXPECT_EQ(describe(CognitoSRPError::cryptoUnavailable),
              QStringLiteral("The system's cryptography library failed"));
}

TEST(CognitoSRPTest, aSessionWorksInTheGroupItIsGiven)
{
    // The Mersenne prime 2^127 - 1 with the generator 3.
    const BigUInt n{QStringView(u"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF")};
    const BigUInt g(3u);
    QString k, error;
    ASSERT_TRUE(sha256Hex(n.padded() + g.padded(), &k, &error)) << error.toStdString();
    // SrpGroup takes N, g and k in that order. k is derived here the same way srpK is for the real
    // group.
    const SrpGroup small{n, g, BigUInt(QStringView(k))};

    const QByteArray a(128, '\x5a');
    auto made = CognitoSRPSession::create(fixedRandom(a), small);
    ASSERT_TRUE(std::holds_alternative<CognitoSRPSession>(made));
    const CognitoSRPSession &s = std::get<CognitoSRPSession>(made);
    // hexString(a) reads the 128 private bytes as a big-endian number, which confirms that A = g^a
    // mod n in the group given.
    EXPECT_EQ(s.srpAHex(), g.power(BigUInt(QStringView(hexString(a))), n).hexString());

    // B = n is 0 mod n, so the session checks B against its own group's modulus.
    EXPECT_EQ(errorOf(s, challenge(n.hexString())), CognitoSRPError::invalidChallenge);
    // The default group's N is refused only by its own group. Here it is not a multiple of 2^127 -
    // 1, so it passes.
    EXPECT_EQ(errorOf(s, challenge(srpN().hexString())), std::nullopt); // not 0 mod 2^127 - 1
}

TEST(CognitoSRPTest, sessionNeedsTheRandomSource)
{
    // A source that reports failure makes create return randomUnavailable instead of a session.
    const auto failing = [](unsigned char *, size_t) { return false; };
    auto noRandom = CognitoSRPSession::create(failing);
    ASSERT_TRUE(std::holds_alternative<CognitoSRPError>(noRandom));
    EXPECT_EQ(std::get<CognitoSRPError>(noRandom), CognitoSRPError::randomUnavailable);

    // create refuses a private key built only from zero bytes.
    auto zero = CognitoSRPSession::create(fixedRandom(QByteArray(1, '\0')));
    ASSERT_TRUE(std::holds_alternative<CognitoSRPError>(zero));

    auto real = CognitoSRPSession::create();
    ASSERT_TRUE(std::holds_alternative<CognitoSRPSession>(real));
    const QString a1 = std::get<CognitoSRPSession>(real).srpAHex();
    // A full-size 3072-bit A has up to 768 hex digits. More than 700 shows the value was not
    // reduced to something small.
    EXPECT_GT(a1.size(), 700);
    EXPECT_EQ(a1, a1.toUpper());
    // Two sessions drawn from the real random source are expected to differ.
    EXPECT_NE(a1, std::get<CognitoSRPSession>(CognitoSRPSession::create()).srpAHex());

    // a = 1 gives A = g.
    QByteArray one(128, '\0');
    // The bytes are read big-endian, so setting only the last byte gives a = 1 and A = g^1 = 2.
    one[127] = 1;
    EXPECT_EQ(session(one).srpAHex(), "2");
}

TEST(CognitoSRPTest, refusesBadChallenges)
{
    // The three-byte pattern is repeated across the whole private value.
    const CognitoSRPSession s = session(QByteArray("\x5a\x17\xc3"));
    const QString n = srpN().hexString();
    // 2N is also 0 mod N, so the check is a modulus test and not just equality with N.
    const QString twoN = (srpN() + srpN()).hexString();

    QJsonObject noSalt = challenge(QStringLiteral("ABCDEF"));
    noSalt.remove("SALT");
    QJsonObject numericB = challenge(QStringLiteral("ABCDEF"));
    numericB["SRP_B"] = 12345;
    QJsonObject nullUser = challenge(QStringLiteral("ABCDEF"));
    nullUser["USER_ID_FOR_SRP"] = QJsonValue::Null;

    struct Case
    {
        const char *name;
        QJsonObject params;
        std::optional<CognitoSRPError> expected;
    };
    const auto withBlock = [](const QString &block) {
        QJsonObject o = challenge(QStringLiteral("ABCDEF"));
        o["SECRET_BLOCK"] = block;
        return o;
    };
    // Missing fields, fields of the wrong JSON type and malformed secret blocks give
    // missingChallenge. B ≡ 0 mod N gives invalidChallenge. The secret block must be standard
    // base64 with its padding and no line breaks. An empty block is accepted.
    const Case cases[] = {
        {"no SALT", noSalt, CognitoSRPError::missingChallenge},
        {"SRP_B as a number", numericB, CognitoSRPError::missingChallenge},
        {"USER_ID null", nullUser, CognitoSRPError::missingChallenge},
        {"B = 0", challenge(QStringLiteral("0")), CognitoSRPError::invalidChallenge},
        {"B = 000", challenge(QStringLiteral("000")), CognitoSRPError::invalidChallenge},
        {"B = N", challenge(n), CognitoSRPError::invalidChallenge},
        {"B = n", challenge(n.toLower()), CognitoSRPError::invalidChallenge},
        {"B = 2N", challenge(twoN), CognitoSRPError::invalidChallenge},
        {"B = N + 1", challenge((srpN() + BigUInt::one()).hexString()), std::nullopt},
        {"secret block not base64", withBlock(QStringLiteral("not base64!")),
         CognitoSRPError::missingChallenge},
        {"secret block without its =", withBlock(QStringLiteral("c2HlnqP1GGMuk3SpVP")),
         CognitoSRPError::missingChallenge},
        {"secret block with a line break", withBlock(QStringLiteral("c2Dz\nzjJ4MLOwc4UdMA==")),
         CognitoSRPError::missingChallenge},
        {"secret block URL alphabet", withBlock(QStringLiteral("c2V_cmV0IGJsb2NrIQ==")),
         CognitoSRPError::missingChallenge},
        // B is checked before the secret block.
        {"both bad",
         [] {
             QJsonObject o = challenge(QStringLiteral("0"));
             o["SECRET_BLOCK"] = "???";
             return o;
         }(),
         CognitoSRPError::invalidChallenge},
        {"empty secret block", withBlock(QString()), std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(errorOf(s, c.params), c.expected) << c.name;

    EXPECT_EQ(describe(CognitoSRPError::missingChallenge), "Missing SRP challenge parameters");
    const QByteArray invalid = describe(CognitoSRPError::invalidChallenge).toUtf8();
    // The literal is split after \xa1 because otherwise the following 0 would be read as part of
    // that hex escape.
    EXPECT_EQ(invalid,
              QByteArray("Invalid SRP challenge (B=0 or B\xe2\x89\xa1"
                         "0 mod N)"));
    // The sign ≡ takes 3 bytes in UTF-8, so the 40-character message is 42 bytes.
    EXPECT_EQ(invalid.size(), 42);
}

TEST(CognitoSRPTest, timestampIsEnglishUtc)
{
    // The default locale is saved so the German default set next can be undone at the end. EXPECT
    // failures do not return early, so that restore line is always reached.
    const QLocale saved;
    // A non-English default locale checks that day and month names do not follow the locale.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    struct Case
    {
        QDateTime when;
        const char *text;
    };
    const Case cases[] = {
        {fixedNow, "Sat Dec 5 09:03:07 UTC 2026"},
        {QDateTime(QDate(2027, 3, 14), QTime(0, 7, 0), QTimeZone::utc()), "Sun Mar 14 00:07:00 UTC 2027"},
        {QDateTime(QDate(2026, 6, 1), QTime(23, 59, 59), QTimeZone::utc()), "Mon Jun 1 23:59:59 UTC 2026"},
        // A local time is written in UTC.
        {QDateTime(QDate(2026, 1, 1), QTime(1, 30, 0), QTimeZone(3600)), "Thu Jan 1 00:30:00 UTC 2026"},
    };
    // Day of month is not zero-padded while the time fields are. A +01:00 time of 01:30 is written
    // as 00:30 UTC.
    for (const Case &c : cases)
        EXPECT_EQ(CognitoSRPSession::timestamp(c.when), c.text);
    QLocale::setDefault(saved);
}

TEST(CognitoSRPTest, responsesAreDeterministicAndCarryTheChallenge)
{
    // Fixed random bytes and a fixed clock make two separate sessions produce identical responses.
    const QByteArray a = QByteArray::fromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    const QJsonObject params = challenge(QStringLiteral("00ABCDEF0123456789"));
    const auto first = session(a).computeResponse(params, QStringLiteral("pw"), poolId, fixedNow);
    const auto second = session(a).computeResponse(params, QStringLiteral("pw"), poolId, fixedNow);
    ASSERT_TRUE(std::holds_alternative<CognitoSRPSession::Responses>(first));
    const auto &r = std::get<CognitoSRPSession::Responses>(first);
    EXPECT_EQ(r, std::get<CognitoSRPSession::Responses>(second));
    // Only these four keys are returned. USERNAME comes from USER_ID_FOR_SRP and the secret block
    // is passed through unchanged.
    EXPECT_EQ(
        r.keys(),
        QStringList({"PASSWORD_CLAIM_SECRET_BLOCK", "PASSWORD_CLAIM_SIGNATURE", "TIMESTAMP", "USERNAME"}));
    EXPECT_EQ(r["USERNAME"], "2f1c9e4a-user");
    EXPECT_EQ(r["PASSWORD_CLAIM_SECRET_BLOCK"], "c2DzzjJ4MLOwc4UdMA==");
    EXPECT_EQ(r["TIMESTAMP"], "Sat Dec 5 09:03:07 UTC 2026");
    // 44 characters is the base64 length of a 32-byte value.
    EXPECT_EQ(r["PASSWORD_CLAIM_SIGNATURE"].size(), 44);

    // Changing only the password has to change the signature, so the password enters the
    // signature.
    const auto otherPassword = session(a).computeResponse(params, QStringLiteral("pw2"), poolId, fixedNow);
    EXPECT_NE(std::get<CognitoSRPSession::Responses>(otherPassword)["PASSWORD_CLAIM_SIGNATURE"],
              r["PASSWORD_CLAIM_SIGNATURE"]);
}

// The public reference client, given the same private key, challenge and
// clock, must send the same A and the same signature.
TEST(CognitoSRPTest, matchesTheReferenceClient)
{
    // The test needs the directory holding the reference script and fails outright rather than
    // skipping when it is not set.
    const QByteArray peers = qgetenv("KESTRUNE_PEERS_DIR");
    ASSERT_FALSE(peers.isEmpty()) << "KESTRUNE_PEERS_DIR is not set";

    const auto seed = std::random_device()();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    // All random inputs come from the seeded generator, so a failing seed reproduces every case.
    const auto randomBytes = [&rng](int count) {
        QByteArray out(count, '\0');
        for (auto &c : out)
            c = char(rng());
        return out;
    };

    // The salts cover a leading zero byte, leading zeros before a low digit, top bits set and
    // clear, odd length, mixed case, and random values. Each one exercises how the salt is padded
    // before hashing.
    const QStringList salts = {
        QStringLiteral("0012ab34cd56ef7890"), // leading zero byte, then a digit below 8
        QStringLiteral("00000f1e2d3c"),
        QStringLiteral("00ab"),
        QStringLiteral("7f3a9b"),
        QStringLiteral("80aa"),
        QStringLiteral("abc"), // odd length
        QStringLiteral("FFee0011"),
        hexString(randomBytes(16)),
        QStringLiteral("0") + hexString(randomBytes(16)).mid(1),
    };
    // The passwords cover non-ASCII text and the empty string, which checks how each side encodes
    // the password.
    const QStringList passwords = {QStringLiteral("correct horse"), QStringLiteral("pässwörd ☃"), QString()};

    QJsonArray cases;
    struct Ours
    {
        QString srpA;
        CognitoSRPSession::Responses responses;
    };
    std::vector<Ours> ours;
    for (int i = 0; i < salts.size(); ++i) {
        const QByteArray a = randomBytes(128);
        // 380 random bytes keep B below N in most rounds. Every third case gets a leading "00" to
        // test how leading zeros in B's text are handled.
        QString b = hexString(randomBytes(380));
        if (i % 3 == 0)
            b.prepend(QStringLiteral("00"));
        // Adding N keeps B ≡ the same value mod N but makes it larger than N. Both clients must
        // use it unreduced when hashing u.
        if (i % 4 == 1) // above N: B is used unreduced in u
            b = (srpN() + BigUInt(QStringView(b))).hexString();
        const QJsonObject params{{"SRP_B", b},
                                 {"SALT", salts[i % salts.size()]},
                                 {"SECRET_BLOCK", QString::fromLatin1(randomBytes(64 + i).toBase64())},
                                 {"USER_ID_FOR_SRP", QStringLiteral("user-%1").arg(i)}};
        const QString password = passwords[i % passwords.size()];
        // Random offsets of up to 400 million seconds vary the weekday, the month and whether the
        // day has one or two digits.
        const QDateTime when = fixedNow.addSecs(qint64(rng() % 400'000'000));

        const CognitoSRPSession s = session(a);
        auto result = s.computeResponse(params, password, poolId, when);
        ASSERT_TRUE(std::holds_alternative<CognitoSRPSession::Responses>(result));
        ours.push_back({s.srpAHex(), std::get<CognitoSRPSession::Responses>(result)});

        // The reference client gets the private value as hex together with the exact timestamp
        // text, so it can rebuild the same session.
        cases.append(QJsonObject{{"aHex", hexString(a)},
                                 {"poolId", poolId},
                                 {"clientId", "k7wq2n5v9x3c8r4t6y1p0m2z5b"},
                                 {"email", "someone@example.com"},
                                 {"password", password},
                                 {"challenge", params},
                                 {"timestamp", CognitoSRPSession::timestamp(when)}});
    }

    QProcess node;
    // The script reads a JSON array of cases on stdin and writes one result object per case, in
    // the same order, on stdout.
    node.start(QStringLiteral("node"),
               {QString::fromLocal8Bit(peers) + QStringLiteral("/cloud/srp-reference.js")});
    ASSERT_TRUE(node.waitForStarted(10'000));
    node.write(QJsonDocument(cases).toJson(QJsonDocument::Compact));
    // Closing stdin signals the end of input. Without it the script would wait for more and
    // waitForFinished would time out.
    node.closeWriteChannel();
    ASSERT_TRUE(node.waitForFinished(60'000));
    ASSERT_EQ(node.exitCode(), 0) << node.readAllStandardError().toStdString();
    const QJsonArray theirs = QJsonDocument::fromJson(node.readAllStandardOutput()).array();
    ASSERT_EQ(theirs.size(), cases.size());

    for (qsizetype i = 0; i < theirs.size(); ++i) {
        const QJsonObject t = theirs[i].toObject();
        ASSERT_FALSE(t.contains("error")) << t["error"].toString().toStdString();
        const QJsonObject responses = t["responses"].toObject();
        const Ours &o = ours[size_t(i)];
        SCOPED_TRACE(testing::Message()
                     << "case " << i << " salt "
                     << cases[i].toObject()["challenge"].toObject()["SALT"].toString().toStdString());
        // The reference's A is compared uppercased, because srpAHex is uppercase.
        EXPECT_EQ(o.srpA, t["srpA"].toString().toUpper());
        for (const char *key :
             {"USERNAME", "PASSWORD_CLAIM_SECRET_BLOCK", "TIMESTAMP", "PASSWORD_CLAIM_SIGNATURE"})
            EXPECT_EQ(o.responses[QLatin1String(key)], responses[QLatin1String(key)].toString()) << key;
    }
}
