#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <vector>

// An arbitrary-precision unsigned integer for the SRP sign-in: 32-bit limbs,
// least significant first, always in normal form (at least one limb; the top
// limb is not zero unless the value is zero). Written for clarity, not speed:
// schoolbook multiplication, Knuth's long division and square-and-multiply.
//
// A plain value: every operation returns a new number. A zero divisor or
// modulus and a negative shift count are outside the contract (the SRP
// formulas divide only by N and shift only forward): they stop the program.
class BigUInt
{
public:
    struct DivMod;

    BigUInt(); // zero
    explicit BigUInt(std::uint32_t value);
    // Reads hexadecimal text; never fails. Leading zeros are skipped, and each
    // 8-digit chunk counted from the end is one limb. A chunk holding anything
    // but 0-9, A-F, a-f (a sign, a blank, "x") counts as the limb 0.
    explicit BigUInt(QStringView hex);
    static BigUInt fromLimbs(std::vector<std::uint32_t> limbs); // least significant first

    static const BigUInt &zero();
    static const BigUInt &one();

    const std::vector<std::uint32_t> &limbs() const { return m_limbs; }
    bool isZero() const { return m_limbs.size() == 1 && m_limbs[0] == 0; }

    // Upper-case hexadecimal without leading zeros ("0" for zero).
    QString hexString() const;
    // The SRP byte form: minimal big-endian bytes, with one leading 00 byte
    // when the first byte would have its top bit set; zero is the byte 00.
    QByteArray padded() const;

    BigUInt shr(int bits) const;
    BigUInt shl(int bits) const;

    friend bool operator<(const BigUInt &a, const BigUInt &b);
    friend bool operator==(const BigUInt &a, const BigUInt &b) { return a.m_limbs == b.m_limbs; }
    friend BigUInt operator+(const BigUInt &a, const BigUInt &b);
    // Exact when a >= b; otherwise (a - b) mod 2^(32 x a's limb count).
    friend BigUInt operator-(const BigUInt &a, const BigUInt &b);
    friend BigUInt operator*(const BigUInt &a, const BigUInt &b);

    // Knuth's Algorithm D (TAOCP vol. 2, 4.3.1) with its add-back step.
    static DivMod divmod(const BigUInt &dividend, const BigUInt &divisor);
    // this^exponent mod modulus, right-to-left square-and-multiply.
    BigUInt power(const BigUInt &exponent, const BigUInt &modulus) const;

    // Overwrites the limbs with zeros before they are released (for secrets);
    // the value becomes zero.
    void wipe();

private:
    void normalise();

    std::vector<std::uint32_t> m_limbs;
};

struct BigUInt::DivMod
{
    BigUInt q;
    BigUInt r;
};

// Byte-string and text conversions that the SRP formulas are written in.
namespace SrpBytes {

// Lower-case hexadecimal, two digits per byte, no separators.
QString hexString(const QByteArray &bytes);
// The bytes of hexadecimal text (a leading "0" is added to odd-length text);
// nothing when any pair is not two hexadecimal digits. Empty text gives no bytes.
std::optional<QByteArray> bytesFromHexString(QStringView hex);
// A salt received from outside, in the SRP byte form of its numeric value:
// leading zero digits do not count, so "0012" and "12" give the same bytes
// (the identity provider pads the salt as a number). Empty when the text is
// not hexadecimal.
QByteArray saltPad(QStringView hex);
// SHA-256 as 64 lower-case hexadecimal digits into `hex`; false, with the
// reason in `error`, when the crypto library cannot hash.
[[nodiscard]] bool sha256Hex(const QByteArray &bytes, QString *hex, QString *error);
// The reason of the crypto library's latest failure on this thread, which it
// then forgets.
QString openSslError();

} // namespace SrpBytes
