#pragma once

#include "integrations/mysa/BigUInt.h"
#include "integrations/mysa/CognitoSRP.h"
#include "integrations/mysa/CognitoSRPError.h"

#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

// One SRP-6a password sign-in with the identity provider ("USER_SRP_AUTH",
// answered by a "PASSWORD_VERIFIER" challenge): the client's ephemeral key
// pair, and the four challenge responses that prove the password without
// sending it. One session serves one attempt; the private key is wiped when
// the session goes away.
class CognitoSRPSession
{
public:
    // Fills the buffer with secure random bytes; false when it cannot.
    using RandomSource = std::function<bool(unsigned char *buffer, size_t length)>;
    static bool secureRandom(unsigned char *buffer, size_t length);

    // A new session with a fresh private key a (128 random bytes) and
    // A = g^a mod N. Fails with randomUnavailable when the random source fails
    // or gives a = 0. The sign-in uses the identity provider's group; a small
    // group lets tests and fuzzing run the same steps without the 3072-bit
    // powers, which take about a second each under the sanitizers.
    static std::variant<CognitoSRPSession, CognitoSRPError> create(const RandomSource &random = secureRandom,
                                                                   const SrpGroup &group = srpGroup());

    CognitoSRPSession(CognitoSRPSession &&) noexcept = default;
    CognitoSRPSession &operator=(CognitoSRPSession &&) noexcept = default;
    ~CognitoSRPSession();

    // A in upper-case hexadecimal, sent as "SRP_A".
    const QString &srpAHex() const { return m_srpAHex; }

    using Responses = QMap<QString, QString>;
    // The responses "USERNAME", "PASSWORD_CLAIM_SECRET_BLOCK", "TIMESTAMP" and
    // "PASSWORD_CLAIM_SIGNATURE" to the challenge parameters "SRP_B", "SALT",
    // "SECRET_BLOCK" and "USER_ID_FOR_SRP". `poolId` is region_poolname;
    // `now` is the moment written into the signed timestamp. Fails with
    // missingChallenge or invalidChallenge on the challenge's faults, and with
    // cryptoUnavailable when the crypto library cannot hash.
    std::variant<Responses, CognitoSRPError> computeResponse(const QJsonObject &challengeParams,
                                                             const QString &password, const QString &poolId,
                                                             const QDateTime &now) const;

    // "EEE MMM d HH:mm:ss 'UTC' yyyy" in UTC with English names, whatever the
    // locale: "Sat Dec 5 09:03:07 UTC 2026".
    static QString timestamp(const QDateTime &now);

private:
    CognitoSRPSession(BigUInt a, const SrpGroup &group);

    SrpGroup m_group;
    std::unique_ptr<BigUInt> m_a; // on the heap so a move leaves no copy behind
    BigUInt m_A; // g^a mod N, the public value sent
    QString m_srpAHex;
};
