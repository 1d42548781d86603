#include "hap/PairSetup.h"

#include "hap/HapCrypto.h"
#include "hap/PairingStore.h"
#include "hap/SrpServer.h"
#include "hap/Tlv8.h"
#include "platform/Diagnostics.h"

#include <QMutexLocker>

using namespace HapTlvType;

PairSetup::PairSetup(PairingStore &store, std::chrono::milliseconds abandonAfter)
    : m_store(store)
    , m_abandonAfter(abandonAfter)
{
}

PairSetup::~PairSetup() = default;

int PairSetup::failedAttempts() const
{
    QMutexLocker lock(&m_mutex);
    return m_failedAttempts;
}

void PairSetup::reset()
{
    m_active = false;
    m_owner = 0;
    m_expectedState = 0;
    m_srp.reset();
    HapCrypto::wipe(m_sessionKey);
}

void PairSetup::connectionClosed(quint64 connectionId)
{
    QMutexLocker lock(&m_mutex);
    if (m_active && m_owner == connectionId)
        reset();
}

void PairSetup::releaseIfAbandoned()
{
    if (m_active && m_sinceProgress.hasExpired(m_abandonAfter.count())) {
        Diagnostics::log(QStringLiteral("[HomeKit] Pair setup released after %1 s without progress")
                             .arg(m_abandonAfter.count() / 1000.0));
        reset();
    }
}

QByteArray PairSetup::handle(quint64 connectionId, const QByteArray &body)
{
    QMutexLocker lock(&m_mutex);
    releaseIfAbandoned();
    const auto tlv = Tlv8::decode(body);
    const auto state = tlv ? tlv->byteValue(State) : std::nullopt;
    if (!state)
        return Tlv8::errorResponse(2, HapTlvError::Unknown);
    if (*state == 1)
        return startSetup(connectionId, *tlv);
    const quint8 answerState = quint8(*state + 1);
    if (!m_active || m_owner != connectionId)
        return Tlv8::errorResponse(answerState, m_active ? HapTlvError::Busy : HapTlvError::Unknown);
    if (*state != m_expectedState) {
        reset();
        return Tlv8::errorResponse(answerState, HapTlvError::Unknown);
    }
    return *state == 3 ? verifyProof(*tlv) : exchange(*tlv);
}

QByteArray PairSetup::startSetup(quint64 connectionId, const Tlv8 &tlv)
{
    const auto method = tlv.byteValue(Method);
    if (!method
        || (*method != HapPairingMethod::PairSetup && *method != HapPairingMethod::PairSetupWithAuth))
        return Tlv8::errorResponse(2, HapTlvError::Unknown);
    if (m_store.isPaired())
        return Tlv8::errorResponse(2, HapTlvError::Unavailable);
    if (m_failedAttempts >= maxFailedAttempts)
        return Tlv8::errorResponse(2, HapTlvError::MaxTries);
    if (m_active && m_owner != connectionId)
        return Tlv8::errorResponse(2, HapTlvError::Busy);

    reset();
    QByteArray code = m_store.setupCode().toUtf8();
    m_srp = std::make_unique<SrpServer>(QByteArrayLiteral("Pair-Setup"), code);
    HapCrypto::wipe(code);
    m_active = true;
    m_owner = connectionId;
    m_expectedState = 3;
    m_sinceProgress.start();
    return Tlv8()
        .addByte(State, 2)
        .add(PublicKey, m_srp->publicKey())
        .add(Salt, m_srp->salt())
        .encode();
}

QByteArray PairSetup::verifyProof(const Tlv8 &tlv)
{
    const auto clientKey = tlv.value(PublicKey);
    const auto clientProof = tlv.value(Proof);
    if (!clientKey || !clientProof) {
        reset();
        return Tlv8::errorResponse(4, HapTlvError::Unknown);
    }
    std::optional<QByteArray> serverProof;
    if (m_srp->setClientPublicKey(*clientKey))
        serverProof = m_srp->verifyClientProof(*clientProof);
    if (!serverProof) {
        ++m_failedAttempts;
        Diagnostics::log(QStringLiteral("[HomeKit] Pair setup refused: wrong setup code (failed attempts: %1)")
                             .arg(m_failedAttempts));
        reset();
        return Tlv8::errorResponse(4, HapTlvError::Authentication);
    }
    m_sessionKey = m_srp->sessionKey();
    m_expectedState = 5;
    m_sinceProgress.start();
    return Tlv8().addByte(State, 4).add(Proof, *serverProof).encode();
}

QByteArray PairSetup::exchange(const Tlv8 &tlv)
{
    QByteArray key = HapCrypto::hkdfSha512(m_sessionKey, "Pair-Setup-Encrypt-Salt",
                                           "Pair-Setup-Encrypt-Info");
    const auto refuse = [this, &key](quint8 error) {
        HapCrypto::wipe(key);
        reset();
        return Tlv8::errorResponse(6, error);
    };
    const auto encrypted = tlv.value(EncryptedData);
    if (!encrypted)
        return refuse(HapTlvError::Unknown);
    const auto plain = HapCrypto::open(key, "PS-Msg05", *encrypted);
    if (!plain)
        return refuse(HapTlvError::Authentication);
    const auto sub = Tlv8::decode(*plain);
    const auto identifier = sub ? sub->value(Identifier) : std::nullopt;
    const auto controllerKey = sub ? sub->value(PublicKey) : std::nullopt;
    const auto signature = sub ? sub->value(Signature) : std::nullopt;
    if (!identifier || identifier->isEmpty() || identifier->size() > HapPairing::maxIdentifierSize
        || !controllerKey || controllerKey->size() != HapCrypto::ed25519KeySize || !signature)
        return refuse(HapTlvError::Authentication);

    const QByteArray controllerX = HapCrypto::hkdfSha512(
        m_sessionKey, "Pair-Setup-Controller-Sign-Salt", "Pair-Setup-Controller-Sign-Info");
    if (!HapCrypto::ed25519Verify(*controllerKey, controllerX + *identifier + *controllerKey,
                                  *signature))
        return refuse(HapTlvError::Authentication);

    if (!m_store.addPairing({*identifier, *controllerKey, true})) {
        Diagnostics::log(QStringLiteral("[HomeKit] Pair setup failed: the pairing could not be stored"));
        return refuse(HapTlvError::Unknown);
    }

    const QByteArray deviceId = m_store.deviceId().toUtf8();
    const QByteArray accessoryKey = m_store.longTermPublicKey();
    QByteArray secretKey = m_store.longTermPrivateKey();
    const QByteArray accessoryX = HapCrypto::hkdfSha512(
        m_sessionKey, "Pair-Setup-Accessory-Sign-Salt", "Pair-Setup-Accessory-Sign-Info");
    const QByteArray accessorySignature =
        HapCrypto::ed25519Sign(secretKey, accessoryX + deviceId + accessoryKey);
    HapCrypto::wipe(secretKey);
    const QByteArray reply = Tlv8()
                                 .add(Identifier, deviceId)
                                 .add(PublicKey, accessoryKey)
                                 .add(Signature, accessorySignature)
                                 .encode();
    const QByteArray sealed = HapCrypto::seal(key, "PS-Msg06", reply);
    HapCrypto::wipe(key);
    reset();
    Diagnostics::log(QStringLiteral("[HomeKit] Paired with a controller as admin"));
    return Tlv8().addByte(State, 6).add(EncryptedData, sealed).encode();
}
