// Pair verify as controllers send it. Even modes: the input's bodies as they
// come. Odd modes: a controller sends a genuine M1 and answers the
// accessory's M2 with an M3 whose encrypted content comes from the input
// (well-formed around input fields in mode 3, signed for real when the
// input's first field is empty).

#include "FuzzSupport.h"

#include "../tests/hap/pair_test_controller.h"
#include "hap/PairVerify.h"

KESTRUNE_FUZZ_QT_INIT

namespace {
const QByteArray controllerId = "8D2B5B5C-2A0B-4F7B-9E37-4F3C6A7E1D20";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const HapCrypto::KeyPair controllerKeys = HapCrypto::ed25519Generate();
    static FakePairingStore store;
    static const bool paired = store.addPairing({controllerId, controllerKeys.publicKey, true});
    (void)paired;
    Fuzz::Reader in(data, size);
    const quint8 mode = in.byte();
    PairVerify verify(store);

    if (!(mode & 1)) {
        while (!in.atEnd()) {
            if (!Tlv8::decode(verify.handle(in.message(true))))
                __builtin_trap();
        }
        return 0;
    }

    const HapCrypto::KeyPair ephemeral = HapCrypto::x25519Generate();
    const auto m2 = Tlv8::decode(verify.handle(
        Tlv8().addByte(HapTlvType::State, 1).add(HapTlvType::PublicKey, ephemeral.publicKey).encode()));
    if (!m2)
        __builtin_trap();
    const QByteArray accessoryEphemeral = m2->value(HapTlvType::PublicKey).value_or("");
    const QByteArray shared = HapCrypto::x25519SharedSecret(ephemeral.privateKey, accessoryEphemeral);
    const QByteArray key =
        HapCrypto::hkdfSha512(shared, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info");
    QByteArray inner = in.rest();
    if (mode & 2) {
        Fuzz::Reader fields(reinterpret_cast<const uint8_t *>(inner.constData()), size_t(inner.size()));
        QByteArray identifier = fields.message();
        QByteArray signature = fields.rest();
        if (identifier.isEmpty()) {
            identifier = controllerId;
            signature = HapCrypto::ed25519Sign(controllerKeys.privateKey,
                                               ephemeral.publicKey + identifier + accessoryEphemeral);
        }
        inner = Tlv8().add(HapTlvType::Identifier, identifier).add(HapTlvType::Signature, signature).encode();
    }
    const QByteArray m4 =
        verify.handle(Tlv8()
                          .addByte(HapTlvType::State, 3)
                          .add(HapTlvType::EncryptedData, HapCrypto::seal(key, "PV-Msg03", inner))
                          .encode());
    if (!Tlv8::decode(m4))
        __builtin_trap();
    if (verify.result() && verify.result()->controllerId != controllerId)
        __builtin_trap();
    return 0;
}
