#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// One paired controller.
struct HapPairing
{
    // Longest controller pairing identifier taken (controllers send a UUID).
    static constexpr int maxIdentifierSize = 64;
    // Most controllers an accessory keeps; a further one is refused with MaxPeers.
    static constexpr int maxPairings = 16;

    QByteArray identifier; // the controller's pairing identifier (bytes as sent)
    QByteArray publicKey; // its 32-byte Ed25519 long-term public key
    bool admin = false;

    bool operator==(const HapPairing &) const = default;
};

// What the pairing protocol needs of the accessory's identity and its stored
// pairings. The accessory server implements it over the pairing file and the
// credential store; every method is safe from the server's threads.
class PairingStore
{
public:
    virtual ~PairingStore() = default;

    // The device identifier, "AA:BB:CC:DD:EE:FF" (UTF-8 when signed).
    virtual QString deviceId() const = 0;
    // The 32-byte Ed25519 long-term private key (the seed) and its public key.
    virtual QByteArray longTermPrivateKey() const = 0;
    virtual QByteArray longTermPublicKey() const = 0;
    // "XXX-XX-XXX".
    virtual QString setupCode() const = 0;

    virtual std::optional<HapPairing> pairing(const QByteArray &identifier) const = 0;
    virtual QList<HapPairing> pairings() const = 0;
    // Adds or replaces (same identifier) a pairing and stores the file; false
    // when it could not be stored or the store is full.
    [[nodiscard]] virtual bool addPairing(const HapPairing &pairing) = 0;
    // Removes a pairing and stores the file; removing an unknown one succeeds.
    [[nodiscard]] virtual bool removePairing(const QByteArray &identifier) = 0;
    bool isPaired() const { return !pairings().isEmpty(); }

    // Wrong setup codes tried against this identity so far; kept with the
    // identity, so that a restart gives no new guesses.
    virtual int failedSetupAttempts() const = 0;
    virtual void countFailedSetupAttempt() = 0;
};
