/*
 * Runs the client side of an SRP-6a password proof. create draws a 128-byte private key a, the
 * constructor computes A = g^a mod N once, and computeResponse later turns the server's B, salt
 * and secret block into four signed responses. computeResponse hashes A and B into u, hashes pool
 * name, user id, password and salt into x, builds the shared secret S, derives a 16-byte key from
 * it with HKDF-SHA256 and signs pool name, user id, secret block and timestamp with HMAC-SHA256.
 * The password bytes and derived keys are kept in Wiped holders, and the BigUInt intermediates are
 * wiped once the key is derived. computeResponse is const, so repeated calls reuse the same a.
 */
#include "integrations/mysa/CognitoSRPSession.h"

#include "integrations/mysa/CognitoSRP.h"
#include "platform/Diagnostics.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <QJsonValue>
#include <QTimeZone>

#include <array>
#include <climits>

using SrpBytes::bytesFromHexString;
using SrpBytes::hexString;
using SrpBytes::openSslError;
using SrpBytes::saltPad;
using SrpBytes::sha256Hex;

namespace {

using Digest = std::array<unsigned char, 32>;

// Wipes a byte string that held a secret.
struct Wiped
{
    // The held bytes; computeResponse writes into this member directly through hmacSha256.
    QByteArray bytes;
    explicit Wiped(QByteArray b)
        : bytes(std::move(b))
    {
    }
    ~Wiped()
    {
        // An empty array has no bytes to clear and is skipped.
        if (!bytes.isEmpty())
            OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    }
    // Copying is disabled, so each Wiped is the only holder that cleanses its buffer.
    Wiped(const Wiped &) = delete;
    Wiped &operator=(const Wiped &) = delete;
};

// Uses OpenSSL's one-shot HMAC into a stack buffer of EVP_MAX_MD_SIZE, copies only the `length`
// bytes written (32 for SHA-256) into mac and cleanses the stack buffer; on failure mac is left
// untouched and error holds the library's reason.
[[nodiscard]] bool hmacSha256(const QByteArray &key, const QByteArray &message, QByteArray *mac,
                              QString *error)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.constData(), int(key.size()),
              reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()), out,
              &length)) {
        *error = QStringLiteral("HMAC-SHA256 failed: ") + openSslError();
        return false;
    }
    *mac = QByteArray(reinterpret_cast<const char *>(out), int(length));
    OPENSSL_cleanse(out, sizeof out);
    return true;
}

// The reason stays in the diagnostics; the user sees the error's description.
CognitoSRPError cryptoFailed(const QString &why)
{
    // Every crypto failure goes through here, so each call site can return the result directly
    // while the detailed reason reaches only the log.
    Diagnostics::log(LogArea::Mysa, QStringLiteral("Sign-in stopped: ") + why);
    return CognitoSRPError::cryptoUnavailable;
}

// Standard base64 (RFC 4648) with its closing "=" characters; nothing is
// skipped, so blanks, line breaks, a missing "=" or the URL alphabet fail.
std::optional<QByteArray> decodeStrictBase64(const QString &text)
{
    // The length must be a multiple of four, so "QQ=" (3 characters) fails here.
    if (text.size() % 4 != 0)
        return std::nullopt;
    qsizetype padding = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || c == '+' || c == '/';
        if (c == '=') {
            // '=' may only fill the last two places: in "QQ==" the '=' at index 2 passes because 2
            // is not below 4 - 2, while "Q=Q=" fails at index 1.
            if (i < text.size() - 2)
                return std::nullopt;
            ++padding;
        } else if (!alphabet || padding > 0) {
            return std::nullopt;
        }
    }
    // The abort option makes Qt's decoder give nothing rather than partial bytes for anything the
    // checks above let through.
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

} // namespace

bool CognitoSRPSession::secureRandom(unsigned char *buffer, size_t length)
{
    // RAND_bytes takes an int count, so lengths above INT_MAX are refused rather than cut; only a
    // return value of 1 counts as success.
    return length <= size_t(INT_MAX) && RAND_bytes(buffer, int(length)) == 1;
}

std::variant<CognitoSRPSession, CognitoSRPError> CognitoSRPSession::create(const RandomSource &random,
                                                                           const SrpGroup &group)
{
    // a is drawn as 128 bytes, so it has at most 1024 bits.
    std::array<unsigned char, 128> bytes{};
    // A null random source counts as a failure.
    const bool ok = random && random(bytes.data(), bytes.size());
    // The bytes are copied into a Wiped holder before the check, so both the stack array and the
    // copy are cleansed on every return path.
    Wiped raw(QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size())));
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!ok)
        return CognitoSRPError::randomUnavailable;
    // a is built by way of hexadecimal text because BigUInt parses hex: 128 bytes give 256 digits,
    // i.e. 32 limbs. The text is overwritten with '0' straight after.
    QString hex = hexString(raw.bytes);
    BigUInt a{QStringView(hex)};
    hex.fill(QLatin1Char('0'));
    // All-zero random bytes give a = 0, which would make A = 1; this is treated like a failed
    // random source.
    if (a.isZero())
        return CognitoSRPError::randomUnavailable;
    return CognitoSRPSession(std::move(a), group);
}

CognitoSRPSession::CognitoSRPSession(BigUInt a, const SrpGroup &group)
    : m_group(group)
    , m_a(std::make_unique<BigUInt>(std::move(a)))
{
    // A is computed once here, so srpAHex is ready before any challenge arrives and
    // computeResponse reuses m_A when forming u.
    m_A = m_group.g.power(*m_a, m_group.N);
    m_srpAHex = m_A.hexString();
}

CognitoSRPSession::~CognitoSRPSession()
{
    // A moved-from session has a null m_a, so only the session that still owns the key wipes it.
    if (m_a)
        m_a->wipe();
}

QString CognitoSRPSession::timestamp(const QDateTime &now)
{
    // Fixed English names stand in for locale formatting. dayOfWeek runs from 1 (Monday) to 7 and
    // month from 1 to 12, hence the - 1 when indexing.
    static const char *const weekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Converted to UTC first, so a local 02:30 at UTC+2 is written as 00:30.
    const QDateTime utc = now.toTimeZone(QTimeZone::utc());
    const QDate d = utc.date();
    const QTime t = utc.time();
    // The day is not padded; hour, minute and second are padded to two digits (9 becomes "09") and
    // the year to four.
    return QStringLiteral("%1 %2 %3 %4:%5:%6 UTC %7")
        .arg(QLatin1String(weekdays[d.dayOfWeek() - 1]), QLatin1String(months[d.month() - 1]))
        .arg(d.day())
        .arg(t.hour(), 2, 10, QLatin1Char('0'))
        .arg(t.minute(), 2, 10, QLatin1Char('0'))
        .arg(t.second(), 2, 10, QLatin1Char('0'))
        .arg(d.year(), 4, 10, QLatin1Char('0'));
}

std::variant<CognitoSRPSession::Responses, CognitoSRPError> CognitoSRPSession::computeResponse(
    const QJsonObject &challengeParams, const QString &password, const QString &poolId,
    const QDateTime &now) const
{
    QString text[4];
    const char *const keys[] = {"SRP_B", "SALT", "SECRET_BLOCK", "USER_ID_FOR_SRP"};
    // All four parameters must be JSON strings before anything is computed; an absent key or a
    // number gives missingChallenge.
    for (int i = 0; i < 4; ++i) {
        const QJsonValue v = challengeParams.value(QLatin1String(keys[i]));
        if (!v.isString())
            return CognitoSRPError::missingChallenge;
        text[i] = v.toString();
    }
    const QString &srpB = text[0], &salt = text[1], &secretBlock = text[2], &userId = text[3];

    const BigUInt &N = m_group.N;
    const BigUInt B{QStringView(srpB)};
    // SRP-6a requires the client to stop when B mod N is 0; non-hex text in SRP_B reads as limb
    // zeros and can land here too.
    if (B.isZero() || BigUInt::divmod(B, N).r.isZero())
        return CognitoSRPError::invalidChallenge;

    QString digest, error;
    // u = H(pad(A) || pad(B)) read as a number. A u of 0 would drop x from the exponent, so the
    // password would not matter; hence invalidChallenge.
    if (!sha256Hex(m_A.padded() + B.padded(), &digest, &error))
        return cryptoFailed(error);
    BigUInt u{QStringView(digest)};
    if (u.isZero())
        return CognitoSRPError::invalidChallenge;

    // Only the part after the last '_' is used, so "region_Abc" gives "Abc"; an id without '_' is
    // used whole.
    const QString poolName = poolId.split(QLatin1Char('_')).last();

    // The inner hash covers poolName, userId, ':' and the password as UTF-8; these bytes hold the
    // password and are cleansed when identity leaves scope.
    Wiped identity((poolName + userId + QLatin1Char(':') + password).toUtf8());
    QString innerHex;
    if (!sha256Hex(identity.bytes, &innerHex, &error))
        return cryptoFailed(error);
    // sha256Hex always yields 64 hex digits on success, so the conversion has a value; the hex
    // copy is then overwritten.
    Wiped inner(*bytesFromHexString(innerHex));
    innerHex.fill(QLatin1Char('0'));
    // x = H(saltPad(salt) || inner). The salt enters in its numeric SRP byte form, so "0012" and
    // "12" give the same x.
    if (!sha256Hex(saltPad(salt) + inner.bytes, &digest, &error))
        return cryptoFailed(error);
    BigUInt x{QStringView(digest)};
    digest.fill(QLatin1Char('0'));

    // S = (B - k g^x)^(a + u x) mod N, kept non-negative by adding N.
    BigUInt gx = m_group.g.power(x, N);
    // t = k·g^x mod N. Both t and b1 are below N, so one addition of N makes b1 ≥ t and keeps the
    // subtraction exact: with N = 23, B mod N = 5 and t = 9, b1 becomes 28 and base 19, which
    // equals (5 - 9) mod 23.
    BigUInt t = BigUInt::divmod(m_group.k * gx, N).r;
    BigUInt b1 = BigUInt::divmod(B, N).r;
    if (b1 < t)
        b1 = N + b1;
    BigUInt base = b1 - t;
    // a + u·x is passed whole to power, without reducing it first.
    BigUInt exponent = *m_a + u * x;
    BigUInt S = base.power(exponent, N);

    // HKDF-SHA256: extract with salt pad(u), one expand block.
    Wiped prk{QByteArray()}, block{QByteArray()};
    // prk = HMAC(key pad(u), message pad(S)) is the extract step. block = HMAC(prk, the fixed info
    // text followed by byte 01) is the first expand block, and its first 16 bytes become the key.
    const bool derived = hmacSha256(u.padded(), S.padded(), &prk.bytes, &error)
        && hmacSha256(prk.bytes, QByteArrayLiteral("Caldera Derived Key\x01"), &block.bytes, &error);
    // The big intermediates are wiped before the failure check, so a failed HMAC still clears
    // them; u is wiped only after its last use as the HMAC key.
    for (BigUInt *secret : {&x, &gx, &t, &b1, &base, &exponent, &S, &u})
        secret->wipe();
    if (!derived)
        return cryptoFailed(error);
    Wiped key(block.bytes.left(16));

    const QString stamp = timestamp(now);
    // The secret block is decoded only after key derivation; if it is not strict base64, the
    // derived key is still cleansed by its Wiped holder before missingChallenge returns.
    const auto secretBytes = decodeStrictBase64(secretBlock);
    if (!secretBytes)
        return CognitoSRPError::missingChallenge;

    // The signed message is pool name, user id, the decoded secret block bytes and the timestamp
    // text, joined without separators.
    const QByteArray message = poolName.toUtf8() + userId.toUtf8() + *secretBytes + stamp.toUtf8();
    QByteArray mac;
    if (!hmacSha256(key.bytes, message, &mac, &error))
        return cryptoFailed(error);
    // The signature is the standard base64 of the 32-byte MAC. The same stamp goes into TIMESTAMP,
    // so the server can rebuild the signed message.
    const QByteArray signature = mac.toBase64();

    Responses responses;
    responses.insert(QStringLiteral("USERNAME"), userId);
    // The secret block is echoed as the received text, not re-encoded from the decoded bytes.
    responses.insert(QStringLiteral("PASSWORD_CLAIM_SECRET_BLOCK"), secretBlock);
    responses.insert(QStringLiteral("TIMESTAMP"), stamp);
    responses.insert(QStringLiteral("PASSWORD_CLAIM_SIGNATURE"), QString::fromLatin1(signature));
    return responses;
}
