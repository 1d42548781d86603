// BigUInt's hexadecimal reading and the SRP byte conversions; when the input
// holds two small enough numbers, the arithmetic is checked against itself
// (division against multiplication, shifts against each other).

#include "FuzzSupport.h"

#include "integrations/mysa/BigUInt.h"

// Any Latin-1 text is read as hexadecimal, and whatever value results must survive being printed
// with hexString and read again; the byte conversions only need to finish.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromLatin1(Fuzz::bytes(data, size));
    const BigUInt whole{QStringView(text)};
    if (BigUInt(QStringView(whole.hexString())) != whole)
        __builtin_trap();
    (void)whole.padded();
    (void)SrpBytes::bytesFromHexString(text);
    (void)SrpBytes::saltPad(text);

    // Input "1A/3" gives a = 0x1A and b = 3; with no slash, or beyond 600 characters, only the
    // reading above runs.
    const qsizetype cut = text.indexOf(QLatin1Char('/'));
    if (cut < 0 || text.size() > 600)
        return 0;
    const BigUInt a{QStringView(text).first(cut)};
    const BigUInt b{QStringView(text).sliced(cut + 1)};
    // a - b + b is checked only when b < a, so no subtraction goes below zero.
    if (a + b - b != a || (b < a && a - b + b != a))
        __builtin_trap();
    const BigUInt product = a * b;
    if (!b.isZero()) {
        const auto [q, r] = BigUInt::divmod(a, b);
        if (!(r < b) || q * b + r != a)
            __builtin_trap();
        const auto exact = BigUInt::divmod(product, b);
        if (exact.q != a || !exact.r.isZero())
            __builtin_trap();
        // With b nonzero the modulus b + 2 is at least 3; for a = 5, b = 1 it is 3, and 5 squared
        // gives 25 mod 3 = 1 both ways.
        if (b.limbs().size() <= 4 && a.limbs().size() <= 4) {
            const BigUInt modulus = b + BigUInt(2u);
            const BigUInt squared = a.power(BigUInt(2u), modulus);
            if (squared != BigUInt::divmod(a * a, modulus).r)
                __builtin_trap();
        }
    }
    // The shift is 0 to 96 bits; a three-limb a shifts by 3.
    const int bits = int(a.limbs().size() % 97);
    if (a.shl(bits).shr(bits) != a)
        __builtin_trap();
    return 0;
}
