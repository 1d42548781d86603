#pragma once

#include <QByteArray>

#include <optional>

class PairingStore;
class Tlv8;

// The keys and identity of a verified controller session.
struct HapSessionKeys
{
    QByteArray controllerId; // the controller's pairing identifier
    bool admin = false; // its role when verified
    QByteArray controllerToAccessory; // "Control-Write-Encryption-Key"
    QByteArray accessoryToController; // "Control-Read-Encryption-Key"
};

// Pair verify (M1..M4 of POST /pair-verify) for one connection. After the M4
// response was sent in the clear, the connection switches to a
// SecureSession(keys->controllerToAccessory, keys->accessoryToController).
// Controllers without a stored pairing are refused.
class PairVerify
{
public:
    explicit PairVerify(const PairingStore &store);
    ~PairVerify();
    PairVerify(const PairVerify &) = delete;
    PairVerify &operator=(const PairVerify &) = delete;

    // Answers one request body with the TLV8 response body (status 200,
    // "application/pairing+tlv8"). A new M1 starts over.
    QByteArray handle(const QByteArray &body);

    // M2 was answered and M3 has not come yet.
    bool awaitsM3() const { return m_expectedState == 3; }
    // Set once M3 verified; stays set.
    const std::optional<HapSessionKeys> &result() const { return m_result; }

private:
    QByteArray start(const Tlv8 &request);
    QByteArray finish(const Tlv8 &request);
    void reset();

    const PairingStore &m_store;
    int m_expectedState = 1;
    QByteArray m_ownSecret; // X25519
    QByteArray m_ownPublic;
    QByteArray m_controllerPublic;
    QByteArray m_sharedSecret;
    QByteArray m_sessionKey; // encrypts M2/M3
    std::optional<HapSessionKeys> m_result;
};
