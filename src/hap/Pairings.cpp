#include "hap/Pairings.h"

#include "hap/HapCrypto.h"
#include "hap/PairingStore.h"
#include "hap/Tlv8.h"
#include "platform/Diagnostics.h"

#include <algorithm>

using namespace HapTlvType;

namespace {

constexpr quint8 adminPermission = 0x01;

Pairings::Outcome answer(QByteArray response, QList<QByteArray> removed = {})
{
    return {std::move(response), std::move(removed)};
}

bool hasAdminBesides(const PairingStore &store, const QByteArray &identifier)
{
    const QList<HapPairing> all = store.pairings();
    return std::any_of(all.begin(), all.end(),
                       [&](const HapPairing &p) { return p.admin && p.identifier != identifier; });
}

Pairings::Outcome addPairing(PairingStore &store, const Tlv8 &tlv)
{
    const auto identifier = tlv.value(Identifier);
    const auto publicKey = tlv.value(PublicKey);
    const auto permissions = tlv.byteValue(Permissions);
    if (!identifier || identifier->isEmpty() || identifier->size() > HapPairing::maxIdentifierSize
        || !publicKey || publicKey->size() != HapCrypto::ed25519KeySize || !permissions)
        return answer(Tlv8::errorResponse(2, HapTlvError::Unknown));
    // A known controller keeps its key; only its role may change.
    const auto existing = store.pairing(*identifier);
    if (existing && !HapCrypto::constantTimeEquals(existing->publicKey, *publicKey))
        return answer(Tlv8::errorResponse(2, HapTlvError::Unknown));
    // A full list is the controller's answer to hear, not a storage fault.
    if (!existing && store.pairings().size() >= HapPairing::maxPairings)
        return answer(Tlv8::errorResponse(2, HapTlvError::MaxPeers));
    const bool admin = (*permissions & adminPermission) != 0;
    // Taking the admin right from the last admin would leave nobody able to
    // manage the pairings (only a reset would): refused as a change the
    // accessory cannot make, like a key that does not match.
    if (existing && existing->admin && !admin && !hasAdminBesides(store, *identifier))
        return answer(Tlv8::errorResponse(2, HapTlvError::Unknown));
    if (!store.addPairing({*identifier, *publicKey, admin})) {
        Diagnostics::log(LogArea::HomeKit, QStringLiteral("Adding a pairing failed: it could not be stored"));
        return answer(Tlv8::errorResponse(2, HapTlvError::Unknown));
    }
    return answer(Tlv8().addByte(State, 2).encode());
}

Pairings::Outcome removePairing(PairingStore &store, const Tlv8 &tlv)
{
    const auto identifier = tlv.value(Identifier);
    if (!identifier || identifier->isEmpty())
        return answer(Tlv8::errorResponse(2, HapTlvError::Unknown));
    QList<QByteArray> removed;
    if (store.pairing(*identifier)) {
        if (!store.removePairing(*identifier))
            return answer(Tlv8::errorResponse(2, HapTlvError::Unknown));
        removed.append(*identifier);
    }
    // Without an admin nobody could manage the accessory: as the protocol
    // asks, removing the last admin removes every pairing, and the accessory
    // can be set up again with its code.
    const QList<HapPairing> remaining = store.pairings();
    const bool adminLeft =
        std::any_of(remaining.begin(), remaining.end(), [](const HapPairing &p) { return p.admin; });
    if (!adminLeft) {
        for (const HapPairing &pairing : remaining) {
            if (!store.removePairing(pairing.identifier))
                return answer(Tlv8::errorResponse(2, HapTlvError::Unknown), removed);
            removed.append(pairing.identifier);
        }
    }
    return answer(Tlv8().addByte(State, 2).encode(), removed);
}

Pairings::Outcome listPairings(const PairingStore &store)
{
    Tlv8 tlv;
    tlv.addByte(State, 2);
    bool first = true;
    for (const HapPairing &pairing : store.pairings()) {
        if (!first)
            tlv.addSeparator();
        first = false;
        tlv.add(Identifier, pairing.identifier)
            .add(PublicKey, pairing.publicKey)
            .addByte(Permissions, pairing.admin ? adminPermission : 0);
    }
    return answer(tlv.encode());
}

} // namespace

Pairings::Outcome Pairings::handle(PairingStore &store, const QByteArray &controllerId,
                                   const QByteArray &body)
{
    const auto tlv = Tlv8::decode(body);
    const auto state = tlv ? tlv->byteValue(State) : std::nullopt;
    const auto method = tlv ? tlv->byteValue(Method) : std::nullopt;
    if (!state || *state != 1 || !method)
        return answer(Tlv8::errorResponse(2, HapTlvError::Unknown));
    const auto requester = store.pairing(controllerId);
    if (!requester || !requester->admin)
        return answer(Tlv8::errorResponse(2, HapTlvError::Authentication));
    switch (*method) {
    case HapPairingMethod::AddPairing:
        return addPairing(store, *tlv);
    case HapPairingMethod::RemovePairing:
        return removePairing(store, *tlv);
    case HapPairingMethod::ListPairings:
        return listPairings(store);
    default:
        return answer(Tlv8::errorResponse(2, HapTlvError::Unknown));
    }
}
