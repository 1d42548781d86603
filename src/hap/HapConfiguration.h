#pragma once

#include "hap/PairingStore.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

// The content of the pairing file "hap.json". The two secrets normally live
// in the credential store; files of earlier installations still carry them
// as "privateKey" and "setupCode", which are read and moved.
struct HapConfiguration
{
    QMap<QString, int> aidForSerialNumber;
    int lastAid = 1;
    QString deviceId;
    quint32 number = 0;
    QList<HapPairing> pairings;
    QString setupId;
    qint64 stableHash = 0;
    // The public half of the long-term key in the credential store, so that
    // a key that belongs to another identity is noticed. Not secret. Empty in
    // files of earlier installations.
    QByteArray publicKey;
    // Wrong setup codes tried against this identity ("failedSetupAttempts",
    // written once there is one); pairing stops at 100 until a new identity.
    int failedSetupAttempts = 0;

    QByteArray legacyPrivateKey; // empty when the file has none
    QString legacySetupCode; // empty when the file has none

    // Strict: every member present with its type; nothing on error.
    [[nodiscard]] static std::optional<HapConfiguration> decode(const QByteArray &json, QString *error);
    // Compact JSON; the legacy secrets only when `withLegacySecrets`.
    QByteArray encode(bool withLegacySecrets) const;
};
