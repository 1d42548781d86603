/*
 * Implements arbitrary-size unsigned integers as little-endian 32-bit limbs, always keeping at
 * least one limb and no zero high limbs above the first, together with the hex and hashing helpers
 * SRP byte handling uses. Hex text is read in 8-digit chunks from the right, and every arithmetic
 * routine returns through fromLimbs, which restores the limb invariant. Division takes a
 * single-limb path or normalised long division with estimated quotient digits. power() is
 * square-and-multiply with a reduction after each product. A negative shift, a zero divisor or a
 * zero modulus stops the process.
 */
#include "integrations/mysa/BigUInt.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <QtGlobal>

#include <algorithm>
#include <bit>

namespace {

// 2^32, the bound a quotient digit estimate in divmod must stay below.
constexpr std::uint64_t limbBase = std::uint64_t(1) << 32;

// Returns −1 for anything but 0-9, a-f and A-F, which callers use to reject the text.
int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// One chunk of at most 8 digits; anything but hexadecimal digits gives 0.
std::uint32_t readChunk(QStringView chunk)
{
    // Eight hex digits fill exactly 32 bits; one bad digit turns the whole chunk into 0 rather
    // than an error, so "1G" reads as 0.
    std::uint32_t value = 0;
    for (QChar c : chunk) {
        const int d = hexDigit(c);
        if (d < 0)
            return 0;
        value = (value << 4) | std::uint32_t(d);
    }
    return value;
}

// The pad rule on hexadecimal text: odd length gets a "0" in front; even
// length starting with 8-F gets "00" in front; text that is not hexadecimal
// gives no bytes.
QByteArray padRule(const QString &hex)
{
    // "ABC" becomes "0ABC", bytes 0A BC; "8F" becomes "008F", bytes 00 8F; "7F" stays as one byte
    // 7F; empty text gives no bytes.
    QString text = hex;
    if (text.size() % 2 != 0)
        text.prepend(QLatin1Char('0'));
    else if (!text.isEmpty() && hexDigit(text.front()) >= 8)
        text.prepend(QLatin1String("00"));
    return SrpBytes::bytesFromHexString(text).value_or(QByteArray());
}

// A broken precondition is a fault in the caller, not an outcome to handle:
// stop with the reason rather than compute with a meaningless value.
[[noreturn]] void contractBroken(const char *what)
{
    // qFatal ends the process, so no caller sees a return.
    qFatal("BigUInt: %s", what);
}

void checkShift(int bits)
{
    if (bits < 0)
        contractBroken("negative shift count");
}

} // namespace

BigUInt::BigUInt()
    : m_limbs{0}
{
}

BigUInt::BigUInt(std::uint32_t value)
    : m_limbs{value}
{
}

BigUInt::BigUInt(QStringView hex)
{
    qsizetype start = 0;
    // Leading zeros are stripped but one digit is always kept, so "0000" reads as "0"; digits is
    // empty only for empty input.
    while (hex.size() - start > 1 && hex[start] == QLatin1Char('0'))
        ++start;
    const QStringView digits = hex.mid(start);
    if (digits.isEmpty()) {
        m_limbs = {0};
        return;
    }
    m_limbs.reserve(size_t(digits.size() / 8 + 1));
    // Chunks run from the right end: "123456789" gives limbs 0x23456789 then 0x1.
    for (qsizetype end = digits.size(); end > 0; end -= 8) {
        const qsizetype begin = std::max<qsizetype>(0, end - 8);
        m_limbs.push_back(readChunk(digits.mid(begin, end - begin)));
    }
    normalise();
}

BigUInt BigUInt::fromLimbs(std::vector<std::uint32_t> limbs)
{
    BigUInt result;
    result.m_limbs = std::move(limbs);
    // An empty vector becomes zero, so the at-least-one-limb rule holds for every result.
    if (result.m_limbs.empty())
        result.m_limbs.push_back(0);
    result.normalise();
    return result;
}

const BigUInt &BigUInt::zero()
{
    // Built once on first use and shared by every caller.
    static const BigUInt value(0u);
    return value;
}

const BigUInt &BigUInt::one()
{
    static const BigUInt value(1u);
    return value;
}

void BigUInt::normalise()
{
    // Stops at one limb, so zero stays as the single limb 0 and sizes compare as magnitudes.
    while (m_limbs.size() > 1 && m_limbs.back() == 0)
        m_limbs.pop_back();
}

void BigUInt::wipe()
{
    // OPENSSL_cleanse overwrites the limbs in a way the compiler may not drop; the value is then
    // zero.
    OPENSSL_cleanse(m_limbs.data(), m_limbs.size() * sizeof(std::uint32_t));
    m_limbs.assign(1, 0);
}

QString BigUInt::hexString() const
{
    if (isZero())
        return QStringLiteral("0");
    // The top limb is written without leading zeros and each lower one as exactly 8 digits: limbs
    // 0xAB, 0x1 give "1000000AB".
    QString text = QString::number(m_limbs.back(), 16).toUpper();
    text.reserve(qsizetype(m_limbs.size() * 8));
    for (size_t i = m_limbs.size() - 1; i-- > 0;)
        text += QStringLiteral("%1").arg(m_limbs[i], 8, 16, QLatin1Char('0')).toUpper();
    return text;
}

QByteArray BigUInt::padded() const
{
    return padRule(hexString());
}

BigUInt BigUInt::shr(int bits) const
{
    checkShift(bits);
    const size_t w = size_t(bits) / 32;
    const unsigned s = unsigned(bits) % 32;
    // A shift that moves every limb out gives zero.
    if (w >= m_limbs.size())
        return zero();
    std::vector<std::uint32_t> out(m_limbs.size() - w);
    for (size_t i = 0; i < out.size(); ++i) {
        std::uint32_t limb = m_limbs[w + i] >> s;
        // The neighbour's bits are only merged when s is nonzero, since shifting a 32-bit value by
        // 32 is undefined.
        if (s != 0 && w + i + 1 < m_limbs.size())
            limb |= m_limbs[w + i + 1] << (32 - s);
        out[i] = limb;
    }
    return fromLimbs(std::move(out));
}

BigUInt BigUInt::shl(int bits) const
{
    checkShift(bits);
    const size_t w = size_t(bits) / 32;
    const unsigned s = unsigned(bits) % 32;
    // The extra limb takes the bits pushed out of the top; fromLimbs trims it when it stays zero.
    std::vector<std::uint32_t> out(m_limbs.size() + w + 1, 0);
    for (size_t i = 0; i < m_limbs.size(); ++i) {
        out[w + i] |= m_limbs[i] << s;
        if (s != 0)
            out[w + i + 1] |= m_limbs[i] >> (32 - s);
    }
    return fromLimbs(std::move(out));
}

bool operator<(const BigUInt &a, const BigUInt &b)
{
    // Relies on normalised limbs: with no zero high limbs, more limbs always means a larger value.
    if (a.m_limbs.size() != b.m_limbs.size())
        return a.m_limbs.size() < b.m_limbs.size();
    for (size_t i = a.m_limbs.size(); i-- > 0;) {
        if (a.m_limbs[i] != b.m_limbs[i])
            return a.m_limbs[i] < b.m_limbs[i];
    }
    return false;
}

BigUInt operator+(const BigUInt &a, const BigUInt &b)
{
    const size_t n = std::max(a.m_limbs.size(), b.m_limbs.size());
    // One limb more than the longer operand holds the final carry.
    std::vector<std::uint32_t> out(n + 1, 0);
    std::uint64_t carry = 0;
    for (size_t i = 0; i < n; ++i) {
        const std::uint64_t sum = std::uint64_t(i < a.m_limbs.size() ? a.m_limbs[i] : 0)
            + (i < b.m_limbs.size() ? b.m_limbs[i] : 0) + carry;
        out[i] = std::uint32_t(sum);
        carry = sum >> 32;
    }
    out[n] = std::uint32_t(carry);
    return BigUInt::fromLimbs(std::move(out));
}

BigUInt operator-(const BigUInt &a, const BigUInt &b)
{
    // The difference wraps modulo 2^32 per limb, and the borrow is 1 whenever a's limb is below
    // b's limb plus the incoming borrow.
    std::vector<std::uint32_t> out(a.m_limbs.size());
    std::uint64_t borrow = 0;
    for (size_t i = 0; i < a.m_limbs.size(); ++i) {
        const std::uint64_t ai = a.m_limbs[i];
        const std::uint64_t bi = (i < b.m_limbs.size() ? b.m_limbs[i] : 0) + borrow;
        out[i] = std::uint32_t(ai - bi);
        borrow = ai < bi ? 1 : 0;
    }
    return BigUInt::fromLimbs(std::move(out));
}

BigUInt operator*(const BigUInt &a, const BigUInt &b)
{
    const size_t na = a.m_limbs.size(), nb = b.m_limbs.size();
    // Schoolbook product: each accumulator keeps only its low 32 bits, and the high half moves on
    // as the carry.
    std::vector<std::uint64_t> accumulators(na + nb, 0);
    std::uint64_t *acc = accumulators.data();
    const std::uint32_t *bl = b.m_limbs.data();
    for (size_t i = 0; i < na; ++i) {
        std::uint64_t c = 0;
        const std::uint64_t ai = a.m_limbs[i];
        std::uint64_t *row = acc + i;
        for (size_t j = 0; j < nb; ++j) {
            // At most (2^32-1)^2 + 2 (2^32-1) = 2^64 - 1: no overflow.
            const std::uint64_t t = ai * bl[j] + row[j] + c;
            row[j] = t & 0xFFFFFFFFu;
            c = t >> 32;
        }
        // Whatever carry is left after a row ripples into the higher accumulators until it is used
        // up.
        for (size_t k = i + nb; c != 0 && k < accumulators.size(); ++k) {
            const std::uint64_t t = acc[k] + c;
            acc[k] = t & 0xFFFFFFFFu;
            c = t >> 32;
        }
    }
    std::vector<std::uint32_t> out(accumulators.size());
    for (size_t k = 0; k < out.size(); ++k)
        out[k] = std::uint32_t(acc[k]);
    return BigUInt::fromLimbs(std::move(out));
}

BigUInt::DivMod BigUInt::divmod(const BigUInt &a, const BigUInt &d)
{
    if (d.isZero())
        contractBroken("division by zero");
    // A dividend smaller than the divisor gives quotient 0 and the dividend itself as remainder.
    if (a < d)
        return {zero(), a};

    // With one divisor limb the running remainder stays below 2^32, so (r << 32) | limb fits in 64
    // bits.
    if (d.m_limbs.size() == 1) {
        const std::uint64_t v = d.m_limbs[0];
        std::vector<std::uint32_t> q(a.m_limbs.size());
        std::uint64_t r = 0;
        for (size_t i = a.m_limbs.size(); i-- > 0;) {
            const std::uint64_t t = (r << 32) | a.m_limbs[i];
            q[i] = std::uint32_t(t / v);
            r = t % v;
        }
        return {fromLimbs(std::move(q)), BigUInt(std::uint32_t(r))};
    }

    const size_t n = d.m_limbs.size();
    const size_t m = a.m_limbs.size() - n;
    // Shifting both operands so that the divisor's top bit is set keeps each quotient estimate at
    // most two too large.
    const int s = std::countl_zero(d.m_limbs.back());
    std::vector<std::uint32_t> vLimbs = d.shl(s).m_limbs;
    std::vector<std::uint32_t> uLimbs = a.shl(s).m_limbs;
    // shl may add a top limb that fromLimbs drops; fixed sizes give u one spare top limb for each
    // window.
    vLimbs.resize(n, 0);
    uLimbs.resize(m + n + 1, 0);
    std::vector<std::uint32_t> q(m + 1, 0);
    const std::uint32_t *v = vLimbs.data();
    std::uint32_t *u = uLimbs.data();

    for (size_t j = m + 1; j-- > 0;) {
        // The estimate divides the window's top two limbs by the divisor's top limb.
        const std::uint64_t top = (std::uint64_t(u[j + n]) << 32) | u[j + n - 1];
        std::uint64_t qhat = top / v[n - 1];
        std::uint64_t rhat = top % v[n - 1];
        // qhat < 2^32 is tested first, so the product below cannot overflow.
        while (qhat >= limbBase || qhat * v[n - 2] > ((rhat << 32) | u[j + n - 2])) {
            --qhat;
            rhat += v[n - 1];
            if (rhat >= limbBase)
                break;
        }

        // Subtracts qhat times the divisor from the window u[j...j+n]; k carries both the
        // product's high half and the borrow.
        std::uint64_t k = 0;
        for (size_t i = 0; i < n; ++i) {
            const std::uint64_t p = qhat * v[i] + k;
            const std::uint64_t low = p & 0xFFFFFFFFu;
            const std::uint64_t t = u[j + i];
            u[j + i] = std::uint32_t(t - low);
            k = (p >> 32) + (low > t ? 1 : 0);
        }
        const std::uint64_t t = u[j + n];
        u[j + n] = std::uint32_t(t - k);

        // A final borrow means the window went negative.
        if (t < k) {
            // The estimate was one too large: add the divisor back.
            --qhat;
            std::uint64_t c = 0;
            for (size_t i = 0; i < n; ++i) {
                const std::uint64_t w = std::uint64_t(v[i]) + u[j + i] + c;
                u[j + i] = std::uint32_t(w);
                c = w >> 32;
            }
            u[j + n] = std::uint32_t(u[j + n] + c);
        }
        q[j] = std::uint32_t(qhat);
    }

    // The remainder is the low n limbs of u, shifted back right by s.
    uLimbs.resize(n);
    return {fromLimbs(std::move(q)), fromLimbs(std::move(uLimbs)).shr(s)};
}

BigUInt BigUInt::power(const BigUInt &exponent, const BigUInt &modulus) const
{
    if (modulus.isZero())
        contractBroken("zero modulus");
    if (modulus == one())
        return zero();
    BigUInt result = one();
    // The base is reduced first, so every product stays below the modulus squared.
    BigUInt base = divmod(*this, modulus).r;
    // The exponent's bits from the lowest, read in place: a shifted copy per
    // bit would cost an allocation each.
    const auto &bits = exponent.m_limbs;
    for (size_t limb = 0; limb < bits.size(); ++limb) {
        for (int bit = 0; bit < 32; ++bit) {
            if ((bits[limb] >> bit) & 1u)
                result = divmod(result * base, modulus).r;
            // Exponent 5 (binary 101): multiply, square, square, multiply, then 5 >> 2 = 1 ends
            // the loop before a useless square; exponent 0 returns one at its first bit.
            if (limb + 1 == bits.size() && (bits[limb] >> bit) <= 1u)
                return result; // no higher bit left: the last square is not needed
            base = divmod(base * base, modulus).r;
        }
    }
    return result;
}

namespace SrpBytes {

QString hexString(const QByteArray &bytes)
{
    // QByteArray::toHex writes lowercase digits.
    return QString::fromLatin1(bytes.toHex());
}

std::optional<QByteArray> bytesFromHexString(QStringView hex)
{
    QString text = hex.toString();
    // An odd length is read with a leading 0, so "ABC" gives 0A BC; any non-hex pair gives none,
    // and empty text gives an empty array.
    if (text.size() % 2 != 0)
        text.prepend(QLatin1Char('0'));
    QByteArray out;
    out.reserve(text.size() / 2);
    for (qsizetype i = 0; i < text.size(); i += 2) {
        const int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.append(char((hi << 4) | lo));
    }
    return out;
}

QByteArray saltPad(QStringView hex)
{
    // Non-hex text gives no bytes; otherwise leading zeros are dropped and the pad rule applied,
    // so "00FF" becomes FF and then 00 FF.
    if (!bytesFromHexString(hex))
        return {};
    return BigUInt(hex).padded();
}

bool sha256Hex(const QByteArray &bytes, QString *hex, QString *error)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest hashes in one call; for SHA-256 length comes back as 32.
    if (EVP_Digest(bytes.constData(), size_t(bytes.size()), digest, &length, EVP_sha256(), nullptr) != 1) {
        if (error)
            *error = QStringLiteral("SHA-256 failed: ") + openSslError();
        return false;
    }
    *hex = hexString(QByteArray(reinterpret_cast<const char *>(digest), int(length)));
    return true;
}

QString openSslError()
{
    // Takes the oldest queued error code of this thread and clears the rest of the queue.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QStringLiteral("no reason given");
    // ERR_error_string_n truncates to the buffer and always ends the text with a NUL.
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

} // namespace SrpBytes
