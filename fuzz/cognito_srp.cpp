// The password-verifier challenge: SRP_B, SALT, SECRET_BLOCK and
// USER_ID_FOR_SRP as the identity provider sends them, answered by one
// session. Even modes give the four values as text; odd modes give the whole
// parameter object as JSON, so values of any type arrive.
//
// The session works in a 127-bit group: every step of the sign-in runs as it
// does with the identity provider's 3072-bit group, whose two powers per
// answer would take about a second under the sanitizers and leave the
// fuzzer a few hundred runs. The arithmetic itself is fuzzed by big_uint.

#include "FuzzSupport.h"

#include "integrations/mysa/CognitoSRPSession.h"

#include <QJsonDocument>

#include <cstring>

KESTRUNE_FUZZ_QT_INIT

namespace {

SrpGroup smallGroup()
{
    // The Mersenne prime 2^127 - 1 with the generator 3.
    const BigUInt n{QStringView(u"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF")};
    const BigUInt g(3u);
    QString k, error;
    if (!SrpBytes::sha256Hex(n.padded() + g.padded(), &k, &error))
        __builtin_trap();
    return SrpGroup{n, g, BigUInt(QStringView(k))};
}

const CognitoSRPSession &session()
{
    // A fixed private key keeps every run reproducible.
    static const CognitoSRPSession made = [] {
        auto created = CognitoSRPSession::create(
            [](unsigned char *buffer, size_t length) {
                for (size_t i = 0; i < length; ++i)
                    buffer[i] = static_cast<unsigned char>(0x5A ^ i);
                return true;
            },
            smallGroup());
        return std::get<CognitoSRPSession>(std::move(created));
    }();
    return made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::Reader in(data, size);
    const quint8 mode = in.byte();
    QJsonObject parameters;
    if (mode & 1) {
        parameters = QJsonDocument::fromJson(in.rest()).object();
    } else {
        for (const char *key : {"SRP_B", "SALT", "SECRET_BLOCK", "USER_ID_FOR_SRP"})
            parameters.insert(QLatin1String(key), QString::fromUtf8(in.message(true)));
    }
    const auto result =
        session().computeResponse(parameters, QStringLiteral("correct horse"), QStringLiteral("Tz4KpXw2q"),
                                  QDateTime(QDate(2026, 12, 5), QTime(9, 3, 7), Qt::UTC));
    if (const auto *responses = std::get_if<CognitoSRPSession::Responses>(&result)) {
        if (responses->value(QStringLiteral("PASSWORD_CLAIM_SIGNATURE")).isEmpty())
            __builtin_trap();
    }
    return 0;
}
