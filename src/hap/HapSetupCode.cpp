/*
 * Draws the setup code and identifiers from a caller-supplied `Uniform` and checks their formats
 * with anchored regular expressions. A deterministic `Uniform` gives reproducible output.
 */
#include "hap/HapSetupCode.h"

#include "hap/HapCrypto.h"

#include <QRegularExpression>
#include <QStringList>

namespace HapSetupCode {

// Both ends are included: low 1 and high 999 ask `randomBelow` for one of 999 values, 0..998,
// which the shift turns into 1..999.
std::uint64_t secureUniform(std::uint64_t low, std::uint64_t high)
{
    // The same generator as the pairing keys, without a bias to small numbers.
    return low + HapCrypto::randomBelow(high - low + 1);
}

bool isForbidden(const QString &code)
{
    static const QStringList forbidden{"000-00-000", "111-11-111", "222-22-222", "333-33-333",
                                       "444-44-444", "555-55-555", "666-66-666", "777-77-777",
                                       "888-88-888", "999-99-999", "123-45-678", "876-54-321"};
    return forbidden.contains(code);
}

bool isWellFormed(const QString &code)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{3}-[0-9]{2}-[0-9]{3}$"));
    return pattern.match(code).hasMatch();
}

QString generateCode(const Uniform &uniform)
{
    for (;;) {
        // Each part starts at 1, so no part is all zeros, and the zero-padded format gives, for
        // example, 7, 5 and 42 as "007-05-042". A forbidden code is thrown away and all three
        // parts are drawn again.
        const auto a = uniform(1, 999), b = uniform(1, 99), c = uniform(1, 999);
        const QString code = QString::asprintf("%03ld-%02ld-%03ld", long(a), long(b), long(c));
        if (!isForbidden(code))
            return code;
    }
}

QString generateSetupId(const Uniform &uniform)
{
    // The largest draw is one below 36^4, so the result never exceeds four base-36 characters.
    // Padding then fills short values: 35 becomes "Z" and then "000Z".
    return QString::number(uniform(1, 1679615), 36).toUpper().rightJustified(4, u'0');
}

bool isWellFormedSetupId(const QString &setupId)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-Z]{4}$"));
    return pattern.match(setupId).hasMatch();
}

QString generateDeviceId(const Uniform &uniform)
{
    QStringList bytes;
    for (int i = 0; i < 6; ++i)
        bytes << QStringLiteral("%1").arg(uint(uniform(0, 255)), 2, 16, QChar(u'0')).toUpper();
    return bytes.join(u':');
}

bool isWellFormedDeviceId(const QString &deviceId)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-F]{2}(:[0-9A-F]{2}){5}$"));
    return pattern.match(deviceId).hasMatch();
}

} // namespace HapSetupCode
