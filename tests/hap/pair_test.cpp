#include "hap/PairSetup.h"
#include "hap/PairVerify.h"
#include "hap/Pairings.h"
#include "hap/SecureSession.h"
#include "pair_test_controller.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/ManualSteadyClock.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

namespace {

// Gives nullopt both when the body does not decode and when it has no State item, so an
// expectation such as EXPECT_EQ(stateOf(x), 2) fails in either case.
std::optional<quint8> stateOf(const QByteArray &body)
{
    const auto tlv = Tlv8::decode(body);
    return tlv ? tlv->byteValue(HapTlvType::State) : std::nullopt;
}

// Tests treat nullopt as no error; a body that does not decode also yields nullopt here.
std::optional<quint8> errorOf(const QByteArray &body)
{
    const auto tlv = Tlv8::decode(body);
    return tlv ? tlv->byteValue(HapTlvType::Error) : std::nullopt;
}

// The accessory's identifier and long-term public key as decrypted from its M6, so tests can
// compare them with the store or use them for pair verify.
struct Accessory
{
    QByteArray id, publicKey;
};

// Runs pair setup M1..M6 on one connection; the accessory as M6 presents it.
std::optional<Accessory> pairSetup(PairSetup &setup, TestController &controller, const QByteArray &code,
                                   quint64 connection = 1, quint8 method = HapPairingMethod::PairSetup,
                                   const QString &peer = {})
{
    // Every message carries the same connection and peer, so the connection that sent M1 is the
    // one that sends M3 and M5.
    const QByteArray m2 = setup.handle(connection, TestController::setupM1(method), peer);
    const QByteArray m3 = controller.setupM3(m2, code);
    // setupM3 gives an empty body when M2 has an Error item or the wrong state, for example a
    // Busy, MaxTries or Unavailable refusal.
    if (m3.isEmpty())
        return std::nullopt;
    const QByteArray m5 = controller.setupM5(setup.handle(connection, m3, peer));
    if (m5.isEmpty())
        return std::nullopt;
    Accessory accessory;
    // The fields of accessory are filled only when the M6 signature verifies; otherwise the caller
    // gets nullopt.
    if (!controller.checkSetupM6(setup.handle(connection, m5, peer), &accessory.id, &accessory.publicKey))
        return std::nullopt;
    return accessory;
}

// Runs pair verify M1..M4; the answer to M3.
QByteArray pairVerify(PairVerify &verify, TestController &controller, const FakePairingStore &store)
{
    // The controller checks M2 against the store's own device id and long-term key, the same
    // identity that pair setup hands out in M6.
    const QByteArray m3 = controller.verifyM3(verify.handle(controller.verifyM1()), store.deviceId().toUtf8(),
                                              store.longTermPublicKey());
    if (m3.isEmpty())
        return {};
    return verify.handle(m3);
}

// A wrong-code attempt on its own connection: M1, then an M3 whose proof
// cannot match.
QByteArray failedAttempt(PairSetup &setup, quint64 connection)
{
    // Each call uses a fresh connection number. Once the failure limit is reached, M2 already
    // carries an Error and is returned as it is.
    const QByteArray m2 = setup.handle(connection, TestController::setupM1());
    if (errorOf(m2))
        return m2;
    TestController controller;
    // This code differs from the store's "518-08-582", so the SRP proof in M3 cannot match and the
    // accessory answers M4 with an error.
    return setup.handle(connection, controller.setupM3(m2, "000-00-001"));
}

} // namespace

// ---------------------------------------------------------------- pair setup

TEST(PairSetup, PairsWithEitherMethodAndStoresTheControllerAsAdmin)
{
    // Runs the whole setup once for each accepted method, each time on a fresh store and on
    // connection 7, with diagnostics captured to check what reaches the log.
    for (quint8 method : {HapPairingMethod::PairSetup, HapPairingMethod::PairSetupWithAuth}) {
        FakePairingStore store;
        PairSetup setup(store);
        TestController controller;
        CapturedDiagnostics diagnostics;
        const auto accessory = pairSetup(setup, controller, "518-08-582", 7, method);
        ASSERT_TRUE(accessory) << int(method);
        // This is FakePairingStore::deviceId(), as decrypted and signature-checked from M6.
        EXPECT_EQ(accessory->id, "1A:2B:3C:4D:5E:6F");
        EXPECT_EQ(accessory->publicKey, store.longTermPublicKey());
        const auto stored = store.pairing(controller.identifier);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->publicKey, controller.longTerm.publicKey);
        EXPECT_TRUE(stored->admin);
        EXPECT_EQ(store.pairings().size(), 1);
        // A successful setup leaves the failure counter at zero.
        EXPECT_EQ(setup.failedAttempts(), 0);
        for (const QString &line : diagnostics.lines())
            EXPECT_FALSE(line.contains("518-08-582")) << "the setup code never reaches a log";
    }
}

TEST(PairSetup, WrongSetupCodeIsRefusedAndCounted)
{
    FakePairingStore store;
    PairSetup setup(store);
    TestController controller;
    CapturedDiagnostics diagnostics;
    const QByteArray m2 = setup.handle(1, TestController::setupM1());
    EXPECT_EQ(stateOf(m2), 2);
    EXPECT_FALSE(errorOf(m2));
    // This code differs from the store's only in its last digit, which is enough to make the SRP
    // proof fail: M4 comes back at state 4 with Authentication, and the counter goes to 1.
    const QByteArray m4 = setup.handle(1, controller.setupM3(m2, "518-08-583"));
    EXPECT_EQ(stateOf(m4), 4);
    EXPECT_EQ(errorOf(m4), HapTlvError::Authentication);
    EXPECT_EQ(setup.failedAttempts(), 1);
    EXPECT_FALSE(store.isPaired());
    // The failure is logged, while the passing test above shows that the code itself never is.
    EXPECT_FALSE(diagnostics.lines().isEmpty());
    // The failed setup no longer holds the accessory: another connection may
    // pair, and with the right code it succeeds.
    TestController second("second");
    // A second controller on connection 2 completes, which shows that connection 1 no longer holds
    // the setup after its failure.
    EXPECT_TRUE(pairSetup(setup, second, "518-08-582", 2));
}

TEST(PairSetup, AnswersMaxTriesAfterOneHundredFailures)
{
    FakePairingStore store;
    PairSetup setup(store);
    // Each failed attempt uses its own connection, numbered 100 to 199, so the connections cannot
    // block one another while holding.
    for (int i = 0; i < PairSetup::maxFailedAttempts; ++i)
        ASSERT_EQ(errorOf(failedAttempt(setup, quint64(100 + i))), HapTlvError::Authentication) << i;
    // Pins maxFailedAttempts to 100, as the test name claims.
    EXPECT_EQ(setup.failedAttempts(), 100);
    TestController controller;
    const QByteArray m2 = setup.handle(1, TestController::setupM1());
    EXPECT_EQ(stateOf(m2), 2);
    // Once the limit is reached, even M1 is refused at state 2, and a later attempt with the right
    // code fails because setupM3 stops at the Error.
    EXPECT_EQ(errorOf(m2), HapTlvError::MaxTries);
    EXPECT_FALSE(pairSetup(setup, controller, "518-08-582"));
    EXPECT_FALSE(store.isPaired());
}

TEST(PairSetup, IsBusyWhileAnotherConnectionSetsUpUntilItCloses)
{
    FakePairingStore store;
    PairSetup setup(store);
    TestController first("first"), second("second");
    // Connection 1 becomes the holder as soon as its M1 is answered.
    const QByteArray firstM2 = setup.handle(1, TestController::setupM1());
    ASSERT_FALSE(errorOf(firstM2));

    const QByteArray busy = setup.handle(2, TestController::setupM1());
    EXPECT_EQ(stateOf(busy), 2);
    EXPECT_EQ(errorOf(busy), HapTlvError::Busy);
    // Nor may the other connection step into the running exchange.
    EXPECT_EQ(errorOf(setup.handle(2, first.setupM3(firstM2, "518-08-582"))), HapTlvError::Busy);
    // Closing connection 2, which never held the setup, leaves connection 1 holding, as the Busy
    // answer to connection 3 shows.
    setup.connectionClosed(2); // not the holder: changes nothing
    EXPECT_EQ(errorOf(setup.handle(3, TestController::setupM1())), HapTlvError::Busy);

    // Closing the holding connection releases the setup, and connection 2 then pairs. Busy answers
    // did not add to the failure counter.
    setup.connectionClosed(1);
    EXPECT_TRUE(pairSetup(setup, second, "518-08-582", 2));
    EXPECT_TRUE(store.pairing("second"));
    EXPECT_EQ(setup.failedAttempts(), 0);
}

TEST(PairSetup, ASetupIsReleasedItsTimeAfterItBeganWhateverItsHolderResends)
{
    FakePairingStore store;
    ManualSteadyClock time;
    // Both time limits are 60 s here, so the release falls 60 s after the first M1: 50 + 9 + 1.
    PairSetup setup(store, 60s, time.clock(), 60s);
    TestController second("second");
    ASSERT_FALSE(errorOf(setup.handle(1, TestController::setupM1())));
    time.advance(50s);
    // The holder starts over: that does not give it another minute.
    ASSERT_FALSE(errorOf(setup.handle(1, TestController::setupM1())));
    time.advance(9s);
    // At 59 s connection 2 is still refused.
    EXPECT_EQ(errorOf(setup.handle(2, TestController::setupM1())), HapTlvError::Busy);
    time.advance(1s);
    // The holder's connection is still open, but its setup is gone, and it
    // cannot take the accessory straight back.
    EXPECT_EQ(errorOf(setup.handle(1, TestController::setupM1())), HapTlvError::Busy);
    EXPECT_TRUE(pairSetup(setup, second, "518-08-582", 2));
    EXPECT_TRUE(store.pairing("second"));
}

TEST(PairSetup, ASetupThatProgressesKeepsItsTimeFromItsBeginning)
{
    FakePairingStore store;
    ManualSteadyClock time;
    PairSetup setup(store, 60s, time.clock(), 60s);
    TestController controller;
    // Here M3 at 40 s succeeds, and the test checks that this progress does not move the 60 s
    // deadline either.
    const QByteArray m2 = setup.handle(1, TestController::setupM1());
    time.advance(40s);
    const QByteArray m4 = setup.handle(1, controller.setupM3(m2, "518-08-582"));
    ASSERT_FALSE(errorOf(m4));
    time.advance(19s);
    EXPECT_EQ(errorOf(setup.handle(2, TestController::setupM1())), HapTlvError::Busy);
    time.advance(1s); // 60 s since M1: M5 comes too late
    // M5 arrives exactly 60 s after M1 and is refused, so no pairing is stored.
    EXPECT_TRUE(errorOf(setup.handle(1, controller.setupM5(m4))));
    EXPECT_FALSE(store.isPaired());
}

TEST(PairSetup, AHolderSilentAfterAnAnswerIsReleasedToAnAddressThatWaitedLonger)
{
    FakePairingStore store;
    ManualSteadyClock time;
    // The last limit is 5 s: the time allowed between M2 and M3 once another address is waiting.
    PairSetup setup(store, 60s, time.clock(), 5s);
    const QString attacker = "10.0.0.1", owner = "10.0.0.2";
    ASSERT_FALSE(errorOf(setup.handle(1, TestController::setupM1(), attacker)));
    EXPECT_EQ(errorOf(setup.handle(2, TestController::setupM1(), owner)), HapTlvError::Busy);
    time.advance(4s);
    // At 4 s a second connection from the holding address is also refused; the setup is held by
    // connection 1, not by the address.
    EXPECT_EQ(errorOf(setup.handle(3, TestController::setupM1(), attacker)), HapTlvError::Busy);
    // Starting over does not put off the M3 that is due.
    ASSERT_FALSE(errorOf(setup.handle(1, TestController::setupM1(), attacker)));
    // Five seconds after the first M2 without M3 the setup is gone; a new
    // connection of the address that held it waits behind the one that asked.
    time.advance(1s);
    // At 5 s, five seconds after the first M2, the setup is gone. Connection 3 from the old
    // holder's address is still refused, and the owner's connection 4 then pairs.
    EXPECT_EQ(errorOf(setup.handle(3, TestController::setupM1(), attacker)), HapTlvError::Busy);
    TestController controller;
    EXPECT_TRUE(pairSetup(setup, controller, "518-08-582", 4, HapPairingMethod::PairSetup, owner));
}

TEST(PairSetup, WithNobodyElseAskingAHolderHasTimeToTypeTheCode)
{
    // A phone sends M1 and only then asks its user for the code: while no
    // other address waits, the holder keeps the setup past the step's time.
    FakePairingStore store;
    ManualSteadyClock time;
    // The step limit is again 5 s, but no other address asks, so an M3 sent 30 s after M2 is still
    // accepted and the pairing is stored.
    PairSetup setup(store, 60s, time.clock(), 5s);
    TestController controller;
    const QByteArray m2 = setup.handle(1, TestController::setupM1(), "10.0.0.1");
    ASSERT_FALSE(errorOf(m2));
    time.advance(30s);
    const QByteArray m4 = setup.handle(1, controller.setupM3(m2, "518-08-582"), "10.0.0.1");
    ASSERT_FALSE(errorOf(m4));
    EXPECT_FALSE(errorOf(setup.handle(1, controller.setupM5(m4), "10.0.0.1")));
    EXPECT_TRUE(store.isPaired());
}

TEST(PairSetup, TheHoldingConnectionMayStartOver)
{
    FakePairingStore store;
    PairSetup setup(store);
    TestController controller;
    // The holding connection's repeated M1 is not refused as Busy; pairSetup then sends another M1
    // on connection 1 and completes.
    ASSERT_FALSE(errorOf(setup.handle(1, TestController::setupM1())));
    EXPECT_TRUE(pairSetup(setup, controller, "518-08-582", 1));
}

TEST(PairSetup, IsUnavailableOncePaired)
{
    FakePairingStore store;
    // With a pairing already stored, M1 is refused with Unavailable at state 2, and the existing
    // pairing is left alone.
    store.addPairing({"existing", HapCrypto::ed25519Generate().publicKey, true});
    PairSetup setup(store);
    const QByteArray m2 = setup.handle(1, TestController::setupM1());
    EXPECT_EQ(stateOf(m2), 2);
    EXPECT_EQ(errorOf(m2), HapTlvError::Unavailable);
    TestController controller;
    EXPECT_FALSE(pairSetup(setup, controller, "518-08-582"));
    EXPECT_EQ(store.pairings().size(), 1);
}

TEST(PairSetup, RefusesMalformedAndOutOfOrderMessages)
{
    struct Case
    {
        const char *what;
        QByteArray body;
        quint8 state;
    };
    // Each answer's state is one more than the request's (3 to 4, 5 to 6, 9 to 10); bodies with no
    // usable state, or with a refused M1, are answered at state 2. Every case gets Unknown.
    const Case cases[] = {
        {"empty body", {}, 2},
        {"truncated TLV", QByteArray::fromHex("0601"), 2},
        {"no state", Tlv8().addByte(HapTlvType::Method, 0).encode(), 2},
        {"M1 without method", Tlv8().addByte(HapTlvType::State, 1).encode(), 2},
        {"M1 with pair verify method", TestController::setupM1(HapPairingMethod::PairVerify), 2},
        {"M3 before M1", Tlv8().addByte(HapTlvType::State, 3).encode(), 4},
        {"M5 before M1", Tlv8().addByte(HapTlvType::State, 5).encode(), 6},
        {"unknown state", Tlv8().addByte(HapTlvType::State, 9).encode(), 10},
    };
    FakePairingStore store;
    PairSetup setup(store);
    // All cases share one PairSetup and connection 1, so a bad message must not leave the setup
    // blocked for the next case.
    for (const Case &c : cases) {
        const QByteArray answer = setup.handle(1, c.body);
        EXPECT_EQ(stateOf(answer), c.state) << c.what;
        EXPECT_EQ(errorOf(answer), HapTlvError::Unknown) << c.what;
    }
    // Skipping M3 ends the running setup.
    ASSERT_FALSE(errorOf(setup.handle(1, TestController::setupM1())));
    // M5 sent right after M1 is refused with Unknown and also ends the setup, so connection 2's M1
    // then succeeds.
    EXPECT_EQ(errorOf(setup.handle(1, Tlv8().addByte(HapTlvType::State, 5).encode())), HapTlvError::Unknown);
    EXPECT_FALSE(errorOf(setup.handle(2, TestController::setupM1()))) << "released";
    // Malformed or out-of-order messages do not count as failed setup attempts.
    EXPECT_EQ(setup.failedAttempts(), 0);
    EXPECT_FALSE(store.isPaired());
}

TEST(PairSetup, M5MustBeSealedWithTheSessionKeyAndSignedByTheController)
{
    struct Case
    {
        const char *what;
        std::function<QByteArray(const QByteArray &)> spoil;
    };
    // Each case takes a valid M5 and spoils it before it reaches the accessory, on a fresh store
    // so that the cases do not affect one another.
    const Case cases[] = {
        {"ciphertext bit flipped",
         [](const QByteArray &m5) {
             Tlv8 tlv = *Tlv8::decode(m5);
             QByteArray sealed = *tlv.value(HapTlvType::EncryptedData);
             // A single changed bit at offset 3 of the sealed data is enough to make opening fail,
             // even though the key is right.
             sealed[3] = char(sealed[3] ^ 0x01);
             return Tlv8().addByte(HapTlvType::State, 5).add(HapTlvType::EncryptedData, sealed).encode();
         }},
        {"no encrypted data",
         [](const QByteArray &) { return Tlv8().addByte(HapTlvType::State, 5).encode(); }},
    };
    for (const Case &c : cases) {
        FakePairingStore store;
        PairSetup setup(store);
        TestController controller;
        const QByteArray m3 = controller.setupM3(setup.handle(1, TestController::setupM1()), "518-08-582");
        const QByteArray m5 = controller.setupM5(setup.handle(1, m3));
        ASSERT_FALSE(m5.isEmpty()) << c.what;
        const QByteArray m6 = setup.handle(1, c.spoil(m5));
        EXPECT_EQ(stateOf(m6), 6) << c.what;
        EXPECT_TRUE(errorOf(m6)) << c.what;
        EXPECT_FALSE(store.isPaired()) << c.what;
    }

    // A controller whose signature was made with another key than the one it
    // presents.
    FakePairingStore store;
    PairSetup setup(store);
    TestController controller;
    const QByteArray m3 = controller.setupM3(setup.handle(1, TestController::setupM1()), "518-08-582");
    const QByteArray m4 = setup.handle(1, m3);
    const QByteArray presented = controller.longTerm.publicKey;
    // longTerm is a public field, which lets the test swap the private key while keeping the old
    // public key.
    controller.longTerm = HapCrypto::ed25519Generate();
    controller.longTerm.publicKey = presented;
    const QByteArray m6 = setup.handle(1, controller.setupM5(m4));
    EXPECT_EQ(errorOf(m6), HapTlvError::Authentication);
    EXPECT_FALSE(store.isPaired());
}

TEST(PairSetup, ReportsAPairingThatCouldNotBeStored)
{
    FakePairingStore store;
    // Writes fail, so addPairing returns false after the exchange has otherwise succeeded; M6 must
    // then carry an error that the controller does not accept.
    store.failWrites = true;
    PairSetup setup(store);
    TestController controller;
    const QByteArray m3 = controller.setupM3(setup.handle(1, TestController::setupM1()), "518-08-582");
    const QByteArray m6 = setup.handle(1, controller.setupM5(setup.handle(1, m3)));
    EXPECT_EQ(stateOf(m6), 6);
    EXPECT_TRUE(errorOf(m6));
    EXPECT_FALSE(controller.checkSetupM6(m6));
    EXPECT_FALSE(store.isPaired());
}

// --------------------------------------------------------------- pair verify

TEST(PairVerify, SetupThenVerifyGivesBothSidesTheSameSessionKeys)
{
    FakePairingStore store;
    PairSetup setup(store);
    TestController controller;
    const auto accessory = pairSetup(setup, controller, "518-08-582");
    ASSERT_TRUE(accessory);

    PairVerify verify(store);
    // The variable named m4 holds the controller's M3 request, built after checking the
    // accessory's M2 against the identity that came in M6.
    const QByteArray m4 =
        controller.verifyM3(verify.handle(controller.verifyM1()), accessory->id, accessory->publicKey);
    ASSERT_FALSE(m4.isEmpty()) << "the accessory's M2 signature verifies";
    // The result stays empty until M3 has been accepted.
    EXPECT_FALSE(verify.result());
    const QByteArray answer = verify.handle(m4);
    EXPECT_EQ(stateOf(answer), 4);
    EXPECT_FALSE(errorOf(answer));
    ASSERT_TRUE(verify.result());
    EXPECT_EQ(verify.result()->controllerId, controller.identifier);
    EXPECT_TRUE(verify.result()->admin);
    // Both sides derive their session keys from the same X25519 shared secret with HKDF, so the
    // keys match byte for byte.
    EXPECT_EQ(verify.result()->controllerToAccessory, controller.controllerToAccessoryKey());
    EXPECT_EQ(verify.result()->accessoryToController, controller.accessoryToControllerKey());
    EXPECT_NE(verify.result()->controllerToAccessory, verify.result()->accessoryToController);

    // The session carries a request and its response.
    SecureSession accessorySide(verify.result()->controllerToAccessory,
                                verify.result()->accessoryToController);
    SecureSession controllerSide(controller.accessoryToControllerKey(),
                                 controller.controllerToAccessoryKey());
    QByteArray request;
    ASSERT_TRUE(accessorySide.decrypt(controllerSide.encrypt("GET /accessories HTTP/1.1\r\n\r\n"), request));
    EXPECT_EQ(request, "GET /accessories HTTP/1.1\r\n\r\n");
    QByteArray response;
    ASSERT_TRUE(controllerSide.decrypt(accessorySide.encrypt("HTTP/1.1 200 OK\r\n\r\n"), response));
    EXPECT_EQ(response, "HTTP/1.1 200 OK\r\n\r\n");
}

TEST(PairVerify, EachVerifyDerivesFreshKeys)
{
    FakePairingStore store;
    TestController controller;
    // The controller is stored without admin rights, which the result reports as admin false.
    store.addPairing({controller.identifier, controller.longTerm.publicKey, false});
    // Two separate verifies by the same controller agree on different keys, because verifyM1 makes
    // a new ephemeral key each time.
    PairVerify first(store), second(store);
    ASSERT_EQ(errorOf(pairVerify(first, controller, store)), std::nullopt);
    ASSERT_EQ(errorOf(pairVerify(second, controller, store)), std::nullopt);
    ASSERT_TRUE(first.result() && second.result());
    EXPECT_FALSE(first.result()->admin);
    EXPECT_NE(first.result()->controllerToAccessory, second.result()->controllerToAccessory);
}

TEST(PairVerify, RefusesUnknownControllersAndWrongKeys)
{
    FakePairingStore store;
    TestController known("known"), stranger("stranger");
    store.addPairing({known.identifier, known.longTerm.publicKey, true});

    PairVerify unknown(store);
    // The stranger is not in the store, so its M3 is refused at state 4 with Authentication and no
    // result is set.
    const QByteArray refused = pairVerify(unknown, stranger, store);
    EXPECT_EQ(stateOf(refused), 4);
    EXPECT_EQ(errorOf(refused), HapTlvError::Authentication);
    EXPECT_FALSE(unknown.result());

    // The known identifier, signed with another key.
    TestController impostor("known");
    PairVerify forged(store);
    EXPECT_EQ(errorOf(pairVerify(forged, impostor, store)), HapTlvError::Authentication);
    EXPECT_FALSE(forged.result());
}

TEST(PairVerify, RefusesMalformedAndTamperedMessages)
{
    FakePairingStore store;
    TestController controller;
    store.addPairing({controller.identifier, controller.longTerm.publicKey, true});

    struct Case
    {
        const char *what;
        QByteArray body;
        quint8 state;
    };
    // Covers a body that does not decode, an M1 public key that is too short, an M1 with no key,
    // an M1 key of all zero bytes, and M3 with no M1 before it. Each case must get an error and
    // leave no result.
    const Case cases[] = {
        {"garbage", QByteArray::fromHex("0605"), 2},
        {"M1 short key",
         Tlv8().addByte(HapTlvType::State, 1).add(HapTlvType::PublicKey, QByteArray(31, 9)).encode(), 2},
        {"M1 without key", Tlv8().addByte(HapTlvType::State, 1).encode(), 2},
        {"M1 low-order key",
         Tlv8().addByte(HapTlvType::State, 1).add(HapTlvType::PublicKey, QByteArray(32, 0)).encode(), 2},
        {"M3 before M1", Tlv8().addByte(HapTlvType::State, 3).encode(), 4},
    };
    for (const Case &c : cases) {
        PairVerify verify(store);
        const QByteArray answer = verify.handle(c.body);
        EXPECT_EQ(stateOf(answer), c.state) << c.what;
        EXPECT_TRUE(errorOf(answer)) << c.what;
        EXPECT_FALSE(verify.result()) << c.what;
    }

    PairVerify verify(store);
    QByteArray m3 = controller.verifyM3(verify.handle(controller.verifyM1()), store.deviceId().toUtf8(),
                                        store.longTermPublicKey());
    Tlv8 tlv = *Tlv8::decode(m3);
    QByteArray sealed = *tlv.value(HapTlvType::EncryptedData);
    // Flips one bit of the first sealed byte, so the accessory cannot open this M3.
    sealed[0] = char(sealed[0] ^ 0x40);
    const QByteArray answer =
        verify.handle(Tlv8().addByte(HapTlvType::State, 3).add(HapTlvType::EncryptedData, sealed).encode());
    EXPECT_EQ(errorOf(answer), HapTlvError::Authentication);
    EXPECT_FALSE(verify.result());
    // The untampered M3 no longer fits: the exchange was dropped.
    EXPECT_TRUE(errorOf(verify.handle(m3)));
    EXPECT_FALSE(verify.result());
}

// ------------------------------------------------------------ secure session

TEST(SecureSession, SplitsIntoFramesOfAtMost1024BytesAndReassemblesAnySplit)
{
    const QByteArray keyA(32, '\x0a'), keyB(32, '\x0b');
    // The sender seals with keyA and the receiver opens with keyA; the keyB halves are never used
    // here.
    SecureSession sender(keyB, keyA), receiver(keyA, keyB);
    QByteArray message(3000, '\0');
    for (int i = 0; i < message.size(); ++i)
        message[i] = char(i % 251);
    const QByteArray wire = sender.encrypt(message);
    // The 3000 bytes split into frames of 1024, 1024 and 952, and each frame adds a 2-byte length
    // and a 16-byte tag: 3000 + 3 × 18 = 3054.
    ASSERT_EQ(wire.size(), 3000 + 3 * (2 + 16));
    // Each length is read little-endian. The second frame starts at 2 + 1024 + 16 = 1042 and the
    // third at 2084, and that one carries 952 bytes.
    EXPECT_EQ(quint8(wire[0]) | (quint8(wire[1]) << 8), 1024);
    EXPECT_EQ(quint8(wire[2 + 1024 + 16]) | (quint8(wire[2 + 1024 + 16 + 1]) << 8), 1024);
    EXPECT_EQ(quint8(wire[2 * (2 + 1024 + 16)]) | (quint8(wire[2 * (2 + 1024 + 16) + 1]) << 8), 952);

    // Byte by byte: partial frames wait, complete ones come out.
    QByteArray received;
    for (char byte : wire) {
        // decrypt returns true for a partial frame and holds the bytes back; the buffer never
        // grows past one whole frame of 1042 bytes.
        ASSERT_TRUE(receiver.decrypt(QByteArray(1, byte), received));
        ASSERT_LE(receiver.pendingBytes(), 2 + 1024 + 16);
    }
    EXPECT_EQ(received, message);
    EXPECT_EQ(receiver.pendingBytes(), 0);

    // The counters moved on: a second message decrypts too, in one piece.
    QByteArray second;
    ASSERT_TRUE(receiver.decrypt(sender.encrypt("next"), second));
    EXPECT_EQ(second, "next");
    // Encrypting an empty message yields no frame at all.
    EXPECT_TRUE(sender.encrypt({}).isEmpty());
}

TEST(SecureSession, FirstFrameUsesCounterZeroWithTheLengthAsAdditionalData)
{
    const QByteArray key(32, '\x21');
    // The sender's outgoing key is key, the second argument, which is what the test opens with
    // below.
    SecureSession sender(QByteArray(32, '\x22'), key);
    const QByteArray frame = sender.encrypt("hello");
    // The prefix is the plaintext length 5, little-endian, as two bytes.
    ASSERT_EQ(frame.left(2), QByteArray::fromHex("0500"));
    // Opening by hand with counter nonce 0 and the two length bytes as additional data shows the
    // frame layout without going through SecureSession.
    const auto opened = HapCrypto::open(key, HapCrypto::counterNonce(0), frame.mid(2), frame.left(2));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, "hello");
    const QByteArray next = sender.encrypt("again");
    // The second frame only opens with counter 1.
    EXPECT_TRUE(HapCrypto::open(key, HapCrypto::counterNonce(1), next.mid(2), next.left(2)));
}

TEST(SecureSession, AFrameThatFailsToAuthenticateFailsTheSession)
{
    const QByteArray keyA(32, '\x0a'), keyB(32, '\x0b');
    struct Case
    {
        const char *what;
        std::function<QByteArray(SecureSession &)> wire;
    };
    // Each case gives the receiver a wire it must reject. Afterwards the receiver must stay
    // failed, refusing even a valid later frame.
    const Case cases[] = {
        {"tag flipped",
         [](SecureSession &s) {
             QByteArray w = s.encrypt("payload");
             w[w.size() - 1] = char(w.back() ^ 1);
             return w;
         }},
        {"length changed",
         [](SecureSession &s) {
             QByteArray w = s.encrypt("payload");
             // The length byte now says 6 while the ciphertext was sealed for 5, so both the
             // length and the additional data are wrong.
             w[0] = char(6);
             return w;
         }},
        {"replayed frame",
         [](SecureSession &s) {
             const QByteArray w = s.encrypt("payload");
             // The second copy is checked against counter 1, so it fails even though its bytes are
             // the same as the first.
             return w + w;
         }},
        {"frame skipped",
         [](SecureSession &s) {
             // The dropped frame used counter 0, so the frame that arrives was sealed with counter
             // 1 while the receiver expects 0.
             s.encrypt("lost");
             return s.encrypt("payload");
         }},
        {"over 1024 bytes announced", [](SecureSession &) { return QByteArray::fromHex("0104"); }},
        {"own frame reflected back",
         [&](SecureSession &) {
             // The mirror seals with keyB, the receiver's own outgoing key, so the receiver cannot
             // open what it would itself have sent.
             SecureSession mirror(keyA, keyB);
             return mirror.encrypt("payload");
         }},
    };
    for (const Case &c : cases) {
        SecureSession sender(keyB, keyA), receiver(keyA, keyB);
        QByteArray plaintext;
        const QByteArray wire = c.wire(sender);
        const bool ok = receiver.decrypt(wire, plaintext);
        EXPECT_FALSE(ok) << c.what;
        EXPECT_TRUE(receiver.failed()) << c.what;
        QByteArray later;
        // Once failed, the receiver refuses even a correct frame and leaves the output empty.
        EXPECT_FALSE(receiver.decrypt(sender.encrypt("more"), later)) << c.what;
        EXPECT_TRUE(later.isEmpty()) << c.what;
    }
}
