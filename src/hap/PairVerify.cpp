#include "hap/PairVerify.h"

#include "hap/HapCrypto.h"
#include "hap/PairingStore.h"
#include "hap/Tlv8.h"

using namespace HapTlvType;

PairVerify::PairVerify(const PairingStore &store)
    : m_store(store)
{
}

PairVerify::~PairVerify()
{
    reset();
}

void PairVerify::reset()
{
    m_expectedState = 1;
    HapCrypto::wipe(m_ownSecret);
    HapCrypto::wipe(m_sharedSecret);
    HapCrypto::wipe(m_sessionKey);
    m_ownPublic.clear();
    m_controllerPublic.clear();
}

QByteArray PairVerify::handle(const QByteArray &body)
{
    const auto tlv = Tlv8::decode(body);
    const auto state = tlv ? tlv->byteValue(State) : std::nullopt;
    // Every message carries its step; without one there is nothing to answer
    // but a generic error in the first answer's state.
    if (!state)
        return Tlv8::errorResponse(2, HapTlvError::Unknown);
    // M1 may always begin again: a controller that lost M2 simply retries.
    if (*state == 1)
        return start(*tlv);
    // M3 only answers the M2 this connection was given.
    if (*state == 3 && m_expectedState == 3)
        return finish(*tlv);
    // Anything else is out of order: forget the half-made keys.
    reset();
    return Tlv8::errorResponse(quint8(*state + 1), HapTlvError::Unknown);
}

// M1 -> M2: the controller sends a fresh X25519 public key; the answer is the
// accessory's own fresh key and, sealed with the key both now share, the
// accessory's identifier and its long-term signature over both keys.
QByteArray PairVerify::start(const Tlv8 &tlv)
{
    reset();
    // Only a whole X25519 key can be agreed with.
    const auto controllerPublic = tlv.value(PublicKey);
    if (!controllerPublic || controllerPublic->size() != HapCrypto::x25519KeySize)
        return Tlv8::errorResponse(2, HapTlvError::Unknown);

    HapCrypto::KeyPair own = HapCrypto::x25519Generate();
    m_sharedSecret = HapCrypto::x25519SharedSecret(own.privateKey, *controllerPublic);
    HapCrypto::wipe(own.privateKey);
    // A low-order key gives an all-zero secret that anyone could compute.
    if (m_sharedSecret.isEmpty())
        return Tlv8::errorResponse(2, HapTlvError::Authentication);
    m_ownPublic = own.publicKey;
    m_controllerPublic = *controllerPublic;

    const QByteArray deviceId = m_store.deviceId().toUtf8();
    QByteArray secretKey = m_store.longTermPrivateKey();
    const QByteArray signature =
        HapCrypto::ed25519Sign(secretKey, m_ownPublic + deviceId + m_controllerPublic);
    HapCrypto::wipe(secretKey);
    m_sessionKey =
        HapCrypto::hkdfSha512(m_sharedSecret, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info");
    const QByteArray sealed = HapCrypto::seal(
        m_sessionKey, "PV-Msg02", Tlv8().add(Identifier, deviceId).add(Signature, signature).encode());
    // A failure to sign or seal is ours, not the controller's.
    if (signature.isEmpty() || sealed.isEmpty()) {
        reset();
        return Tlv8::errorResponse(2, HapTlvError::Unknown);
    }
    m_expectedState = 3;
    return Tlv8().addByte(State, 2).add(PublicKey, m_ownPublic).add(EncryptedData, sealed).encode();
}

// M3 -> M4: the controller sends, sealed, its pairing identifier and its
// long-term signature over both fresh keys; a stored pairing whose key
// verifies it opens the session, and M4 says so.
QByteArray PairVerify::finish(const Tlv8 &tlv)
{
    const auto refuse = [this]() {
        reset();
        return Tlv8::errorResponse(4, HapTlvError::Authentication);
    };
    const auto encrypted = tlv.value(EncryptedData);
    if (!encrypted)
        return refuse();
    // Only the holder of the other half of M1's key agreement can seal M3.
    const auto plain = HapCrypto::open(m_sessionKey, "PV-Msg03", *encrypted);
    const auto sub = plain ? Tlv8::decode(*plain) : std::nullopt;
    const auto identifier = sub ? sub->value(Identifier) : std::nullopt;
    const auto signature = sub ? sub->value(Signature) : std::nullopt;
    if (!identifier || !signature)
        return refuse();
    // Only a paired controller may verify, and only with the key it paired
    // with; the signature over this session's keys proves it is here now.
    const auto pairing = m_store.pairing(*identifier);
    if (!pairing
        || !HapCrypto::ed25519Verify(pairing->publicKey, m_controllerPublic + *identifier + m_ownPublic,
                                     *signature))
        return refuse();

    HapSessionKeys keys;
    keys.controllerId = *identifier;
    keys.admin = pairing->admin;
    keys.controllerToAccessory =
        HapCrypto::hkdfSha512(m_sharedSecret, "Control-Salt", "Control-Write-Encryption-Key");
    keys.accessoryToController =
        HapCrypto::hkdfSha512(m_sharedSecret, "Control-Salt", "Control-Read-Encryption-Key");
    m_result = std::move(keys);
    reset();
    return Tlv8().addByte(State, 4).encode();
}
