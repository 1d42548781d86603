#include "hap/PairSetup.h"

#include "hap/HapCrypto.h"
#include "hap/PairingStore.h"
#include "hap/SrpServer.h"
#include "hap/Tlv8.h"
#include "platform/Diagnostics.h"

#include <QMutexLocker>

using namespace HapTlvType;

namespace {
// An address that asked for a setup in vain this recently is still waiting
// for one (a controller tries again every few seconds).
constexpr std::chrono::seconds AskedWithin{30};
// How long the server remembers that an address held a setup.
constexpr std::chrono::minutes HeldWithin{10};
} // namespace

PairSetup::PairSetup(PairingStore &store, std::chrono::milliseconds releaseAfter, SteadyClock clock,
                     std::chrono::milliseconds stepTimeout)
    : m_store(store)
    , m_releaseAfter(releaseAfter)
    , m_clock(std::move(clock))
    , m_stepTimeout(stepTimeout)
{
}

PairSetup::~PairSetup() = default;

int PairSetup::failedAttempts() const
{
    return m_store.failedSetupAttempts();
}

void PairSetup::reset()
{
    m_active = false;
    m_owner = 0;
    m_expectedState = 0;
    m_srp.reset();
    HapCrypto::wipe(m_sessionKey);
}

bool PairSetup::isHeldBy(quint64 connectionId) const
{
    QMutexLocker lock(&m_mutex);
    return m_active && m_owner == connectionId;
}

void PairSetup::connectionClosed(quint64 connectionId)
{
    QMutexLocker lock(&m_mutex);
    m_timedOut.remove(connectionId);
    if (m_active && m_owner == connectionId)
        reset();
}

void PairSetup::releaseIfExpired()
{
    if (!m_active)
        return;
    const TimePoint now = m_clock();
    if (now - m_began >= m_releaseAfter) {
        Diagnostics::log(
            LogArea::HomeKit,
            QStringLiteral("Pair setup released %1 s after it began").arg(m_releaseAfter.count() / 1000.0));
    } else if (now - m_lastAnswer >= m_stepTimeout && anotherHasWaitedLonger(m_ownerPeer, now)) {
        Diagnostics::log(LogArea::HomeKit,
                         QStringLiteral("Pair setup released: no next step %1 s after the last answer")
                             .arg(m_stepTimeout.count() / 1000.0));
    } else {
        return;
    }
    m_timedOut.insert(m_owner);
    reset();
}

// Whether an address other than `peer` asked in vain lately and held a
// setup less recently than `peer` did (never counts as longest ago).
bool PairSetup::anotherHasWaitedLonger(const QString &peer, TimePoint now)
{
    m_lastRefused.removeIf([now](const auto &entry) { return now - entry.value() >= AskedWithin; });
    m_lastHeld.removeIf([now](const auto &entry) { return now - entry.value() >= HeldWithin; });
    const auto held = [this](const QString &address) {
        const auto it = m_lastHeld.constFind(address);
        return it == m_lastHeld.cend() ? TimePoint::min() : *it;
    };
    const TimePoint own = held(peer);
    for (auto it = m_lastRefused.cbegin(); it != m_lastRefused.cend(); ++it)
        if (it.key() != peer && held(it.key()) < own)
            return true;
    return false;
}

QByteArray PairSetup::handle(quint64 connectionId, const QByteArray &body, const QString &peer)
{
    QMutexLocker lock(&m_mutex);
    releaseIfExpired();
    const auto tlv = Tlv8::decode(body);
    const auto state = tlv ? tlv->byteValue(State) : std::nullopt;
    // Every message carries its step; without one there is nothing to answer
    // but a generic error in the first answer's state.
    if (!state)
        return Tlv8::errorResponse(2, HapTlvError::Unknown);
    if (*state == 1)
        return startSetup(connectionId, peer, *tlv);
    const quint8 answerState = quint8(*state + 1);
    // M3 and M5 continue a setup: only its holder may send them, so another
    // connection can neither finish nor disturb it.
    if (!m_active || m_owner != connectionId)
        return Tlv8::errorResponse(answerState, m_active ? HapTlvError::Busy : HapTlvError::Unknown);
    // A step out of order (M5 before M3, M3 twice) means the two sides no
    // longer agree: the setup ends and the controller starts again at M1.
    if (*state != m_expectedState) {
        reset();
        return Tlv8::errorResponse(answerState, HapTlvError::Unknown);
    }
    const QByteArray answer = *state == 3 ? verifyProof(*tlv) : exchange(*tlv);
    m_lastAnswer = m_clock();
    return answer;
}

// M1 -> M2: the controller asks to pair; the answer is the SRP salt and the
// accessory's public key B.

QByteArray PairSetup::startSetup(quint64 connectionId, const QString &peer, const Tlv8 &tlv)
{
    const auto method = tlv.byteValue(Method);
    // Only the methods without hardware authentication exist here; anything
    // else is a controller this accessory cannot serve.
    if (!method || (*method != HapPairingMethod::PairSetup && *method != HapPairingMethod::PairSetupWithAuth))
        return Tlv8::errorResponse(2, HapTlvError::Unknown);
    // A paired accessory takes new controllers only through an admin's
    // add-pairing, never through the setup code again.
    if (m_store.isPaired())
        return Tlv8::errorResponse(2, HapTlvError::Unavailable);
    // Past the limit of wrong codes the code could be guessed: no more tries.
    if (m_store.failedSetupAttempts() >= maxFailedAttempts)
        return Tlv8::errorResponse(2, HapTlvError::MaxTries);
    // One setup at a time, and a holder whose time ran out waits its turn
    // behind the others rather than taking the accessory again at once.
    // Sockets that take turns holding it can then keep it only as long as
    // each has an address that held it less recently than whoever else asks.
    const TimePoint now = m_clock();
    const bool restart = m_active && m_owner == connectionId;
    if ((m_active && !restart) || m_timedOut.contains(connectionId)
        || (!restart && anotherHasWaitedLonger(peer, now))) {
        m_lastRefused.insert(peer, now);
        return Tlv8::errorResponse(2, HapTlvError::Busy);
    }
    m_lastRefused.remove(peer);
    if (!restart)
        m_lastHeld.insert(peer, now);

    // The holder may start over (a lost M2, a new try), but its setup keeps
    // the time it began with, and the time its M3 is due.
    const auto began = m_began;
    reset();
    QByteArray code = m_store.setupCode().toUtf8();
    m_srp = std::make_unique<SrpServer>(QByteArrayLiteral("Pair-Setup"), code);
    HapCrypto::wipe(code);
    m_active = true;
    m_owner = connectionId;
    m_ownerPeer = peer;
    m_expectedState = 3;
    m_began = restart ? began : now;
    if (!restart)
        m_lastAnswer = now;
    return Tlv8().addByte(State, 2).add(PublicKey, m_srp->publicKey()).add(Salt, m_srp->salt()).encode();
}

// M3 -> M4: the controller sends its public key A and its proof that it knows
// the setup code; the answer is the accessory's proof.
QByteArray PairSetup::verifyProof(const Tlv8 &tlv)
{
    const auto clientKey = tlv.value(PublicKey);
    const auto clientProof = tlv.value(Proof);
    // Without both there is nothing to check; the controller starts over.
    if (!clientKey || !clientProof) {
        reset();
        return Tlv8::errorResponse(4, HapTlvError::Unknown);
    }
    // An A that is zero modulo N would let the controller fix the shared
    // secret without the code, so it fails like a wrong proof; a wrong proof
    // is a wrong setup code and counts towards the limit.
    std::optional<QByteArray> serverProof;
    if (m_srp->setClientPublicKey(*clientKey))
        serverProof = m_srp->verifyClientProof(*clientProof);
    if (!serverProof) {
        m_store.countFailedSetupAttempt();
        Diagnostics::log(LogArea::HomeKit,
                         QStringLiteral("Pair setup refused: wrong setup code (failed attempts: %1)")
                             .arg(m_store.failedSetupAttempts()));
        reset();
        return Tlv8::errorResponse(4, HapTlvError::Authentication);
    }
    m_sessionKey = m_srp->sessionKey();
    m_expectedState = 5;
    return Tlv8().addByte(State, 4).add(Proof, *serverProof).encode();
}

// M5 -> M6: the controller sends, sealed with a key from the SRP session, its
// pairing identifier and long-term public key, signed; the answer, sealed the
// same way, is the accessory's identifier and long-term public key, signed.
QByteArray PairSetup::exchange(const Tlv8 &tlv)
{
    QByteArray key =
        HapCrypto::hkdfSha512(m_sessionKey, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info");
    const auto refuse = [this, &key](quint8 error) {
        HapCrypto::wipe(key);
        reset();
        return Tlv8::errorResponse(6, error);
    };
    const auto encrypted = tlv.value(EncryptedData);
    if (!encrypted)
        return refuse(HapTlvError::Unknown);
    // Only a controller that holds the SRP session key can seal M5.
    const auto plain = HapCrypto::open(key, "PS-Msg05", *encrypted);
    if (!plain)
        return refuse(HapTlvError::Authentication);
    // The identifier is stored and compared later, so it must be present and
    // bounded; the key must be a whole Ed25519 key.
    const auto sub = Tlv8::decode(*plain);
    const auto identifier = sub ? sub->value(Identifier) : std::nullopt;
    const auto controllerKey = sub ? sub->value(PublicKey) : std::nullopt;
    const auto signature = sub ? sub->value(Signature) : std::nullopt;
    if (!identifier || identifier->isEmpty() || identifier->size() > HapPairing::maxIdentifierSize
        || !controllerKey || controllerKey->size() != HapCrypto::ed25519KeySize || !signature)
        return refuse(HapTlvError::Authentication);

    // The signature binds the identifier and key to this SRP session, so no
    // one can swap in another controller's identity.
    const QByteArray controllerX = HapCrypto::hkdfSha512(m_sessionKey, "Pair-Setup-Controller-Sign-Salt",
                                                         "Pair-Setup-Controller-Sign-Info");
    if (!HapCrypto::ed25519Verify(*controllerKey, controllerX + *identifier + *controllerKey, *signature))
        return refuse(HapTlvError::Authentication);

    // The first controller becomes the admin; a pairing that could not be
    // kept must not be answered as a success.
    if (!m_store.addPairing({*identifier, *controllerKey, true})) {
        Diagnostics::log(LogArea::HomeKit,
                         QStringLiteral("Pair setup failed: the pairing could not be stored"));
        return refuse(HapTlvError::Unknown);
    }

    const QByteArray deviceId = m_store.deviceId().toUtf8();
    const QByteArray accessoryKey = m_store.longTermPublicKey();
    QByteArray secretKey = m_store.longTermPrivateKey();
    const QByteArray accessoryX = HapCrypto::hkdfSha512(m_sessionKey, "Pair-Setup-Accessory-Sign-Salt",
                                                        "Pair-Setup-Accessory-Sign-Info");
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
    Diagnostics::log(LogArea::HomeKit, QStringLiteral("Paired with a controller as admin"));
    return Tlv8().addByte(State, 6).add(EncryptedData, sealed).encode();
}
