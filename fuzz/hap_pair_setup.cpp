// Pair setup as controllers send it. Even modes: the input's bodies as they
// come, from two connections that may close. Odd modes: a genuine controller
// runs M1 and M3 with the right setup code, and the input is what it encrypts
// into M5 (the part only an authenticated controller reaches).

#include "FuzzSupport.h"

#include "../tests/hap/pair_test_controller.h"
#include "hap/PairSetup.h"

KESTRUNE_FUZZ_QT_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A store of its own for every input: the failed attempts and pairings
    // of earlier inputs would otherwise add up (to the server's limit, after
    // which even the genuine controller is refused), and an input saved from
    // a run would not do alone what it did there.
    FakePairingStore store;
    Fuzz::Reader in(data, size);
    const quint8 mode = in.byte();
    PairSetup setup(store);

    if (!(mode & 1)) {
        while (!in.atEnd()) {
            const quint8 step = in.byte();
            const quint64 connection = 1 + (step & 1);
            if (step & 2)
                setup.connectionClosed(connection);
            const QByteArray answer = setup.handle(connection, in.message(true));
            if (!Tlv8::decode(answer))
                __builtin_trap();
        }
        return 0;
    }

    const auto m2 = Tlv8::decode(setup.handle(1, TestController::setupM1()));
    if (!m2)
        __builtin_trap();
    TestSrpClient srp("Pair-Setup", store.setupCode().toUtf8(), m2->value(HapTlvType::Salt).value_or(""));
    srp.setServerPublicKey(m2->value(HapTlvType::PublicKey).value_or(""));
    const auto m4 = Tlv8::decode(setup.handle(1,
                                              Tlv8()
                                                  .addByte(HapTlvType::State, 3)
                                                  .add(HapTlvType::PublicKey, srp.publicKey())
                                                  .add(HapTlvType::Proof, srp.proof())
                                                  .encode()));
    if (!m4 || m4->value(HapTlvType::Proof) != srp.expectedServerProof())
        __builtin_trap();
    const QByteArray key =
        HapCrypto::hkdfSha512(srp.sessionKey(), "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info");
    QByteArray inner = in.rest();
    if (mode & 2) {
        // A well-formed inner message whose fields come from the input.
        Fuzz::Reader fields(reinterpret_cast<const uint8_t *>(inner.constData()), size_t(inner.size()));
        inner = Tlv8()
                    .add(HapTlvType::Identifier, fields.message())
                    .add(HapTlvType::PublicKey, fields.message())
                    .add(HapTlvType::Signature, fields.rest())
                    .encode();
    }
    const QByteArray m6 =
        setup.handle(1,
                     Tlv8()
                         .addByte(HapTlvType::State, 5)
                         .add(HapTlvType::EncryptedData, HapCrypto::seal(key, "PS-Msg05", inner))
                         .encode());
    if (!Tlv8::decode(m6))
        __builtin_trap();
    return 0;
}
