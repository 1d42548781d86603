/*
 * Tests Pairings::handle against a fake store that starts with one admin pairing. Requests are
 * built as TLV bodies by request(), and results are read back through errorOf() and parseList().
 * The tests cover which callers may add, list and remove pairings, the rule that the last admin is
 * never demoted, what a removal reports, malformed bodies, failed writes and the pairing limit.
 * Each test checks both the response and the store's state afterwards.
 */
#include "hap/Pairings.h"
#include "pair_test_controller.h"

#include "fakes/CapturedDiagnostics.h"

#include <gtest/gtest.h>

namespace {

// Builds a state-1 body with the given method. An empty identifier or key, or an absent
// permissions value, leaves that item out, which the malformed-request cases rely on.
QByteArray request(quint8 method, const QByteArray &identifier = {}, const QByteArray &publicKey = {},
                   std::optional<quint8> permissions = {})
{
    Tlv8 tlv;
    tlv.addByte(HapTlvType::State, 1).addByte(HapTlvType::Method, method);
    if (!identifier.isEmpty())
        tlv.add(HapTlvType::Identifier, identifier);
    if (!publicKey.isEmpty())
        tlv.add(HapTlvType::PublicKey, publicKey);
    if (permissions)
        tlv.addByte(HapTlvType::Permissions, *permissions);
    return tlv.encode();
}

// Yields no value both when the body is not valid TLV and when it has no Error item, so
// EXPECT_FALSE(errorOf(...)) passes for any success response.
std::optional<quint8> errorOf(const QByteArray &body)
{
    const auto tlv = Tlv8::decode(body);
    return tlv ? tlv->byteValue(HapTlvType::Error) : std::nullopt;
}

struct Listed
{
    QByteArray identifier, publicKey;
    quint8 permissions;
};

QList<Listed> parseList(const QByteArray &body)
{
    QList<Listed> out;
    const auto tlv = Tlv8::decode(body);
    if (!tlv)
        return out;
    Listed current{};
    // A record opens at an Identifier, and a Separator only closes a record that is open.
    // Separators before any record, or doubled ones, add nothing, and the last record, which has
    // no separator after it, is added after the loop.
    bool open = false;
    for (const Tlv8::Item &item : tlv->items()) {
        if (item.type == HapTlvType::Identifier) {
            current.identifier = item.value;
            open = true;
        } else if (item.type == HapTlvType::PublicKey) {
            current.publicKey = item.value;
        } else if (item.type == HapTlvType::Permissions) {
            // An empty Permissions value reads as 0xff, so a check expecting 0 or 1 fails on it.
            current.permissions = item.value.isEmpty() ? 0xff : quint8(item.value[0]);
        } else if (item.type == HapTlvType::Separator && open) {
            out.append(current);
            current = {};
            open = false;
        }
    }
    if (open)
        out.append(current);
    return out;
}

class PairingsTest : public ::testing::Test
{
protected:
    // Every test starts with the single admin pairing "admin"; tests that need a non-admin "user"
    // add it themselves.
    void SetUp() override { store.addPairing({"admin", adminKey, true}); }
    // The first argument is the caller's identifier; the tests below expect a caller that is not
    // an admin, or has no pairing, to get Authentication.
    Pairings::Outcome call(const QByteArray &controller, const QByteArray &body)
    {
        return Pairings::handle(store, controller, body);
    }

    FakePairingStore store;
    QByteArray adminKey = HapCrypto::ed25519Generate().publicKey;
    QByteArray userKey = HapCrypto::ed25519Generate().publicKey;
};

} // namespace

TEST_F(PairingsTest, AdminAddsAndListsPairings)
{
    const auto added = call("admin", request(HapPairingMethod::AddPairing, "user", userKey, 0));
    // The whole response must equal this one encoding, so any extra item, such as an Error, fails
    // the check.
    EXPECT_EQ(added.response.toHex(), "060102");
    EXPECT_TRUE(added.removedControllers.isEmpty());
    ASSERT_TRUE(store.pairing("user"));
    EXPECT_FALSE(store.pairing("user")->admin);

    const auto listed = call("admin", request(HapPairingMethod::ListPairings));
    const auto tlv = Tlv8::decode(listed.response);
    ASSERT_TRUE(tlv);
    EXPECT_EQ(tlv->byteValue(HapTlvType::State), 2);
    const QList<Listed> pairings = parseList(listed.response);
    // The test expects store order: the admin from SetUp first, then user.
    ASSERT_EQ(pairings.size(), 2);
    EXPECT_EQ(pairings[0].identifier, "admin");
    EXPECT_EQ(pairings[0].publicKey, adminKey);
    EXPECT_EQ(pairings[0].permissions, 1);
    EXPECT_EQ(pairings[1].identifier, "user");
    EXPECT_EQ(pairings[1].publicKey, userKey);
    EXPECT_EQ(pairings[1].permissions, 0);
}

TEST_F(PairingsTest, AddingAKnownControllerChangesOnlyItsRole)
{
    call("admin", request(HapPairingMethod::AddPairing, "user", userKey, 0));
    // The same key with permissions 1 promotes the existing pairing instead of adding a second
    // one.
    const auto promoted = call("admin", request(HapPairingMethod::AddPairing, "user", userKey, 1));
    EXPECT_FALSE(errorOf(promoted.response));
    EXPECT_TRUE(store.pairing("user")->admin);

    // A different key for a known identifier is refused, and the stored key stays in place.
    const auto otherKey = call(
        "admin", request(HapPairingMethod::AddPairing, "user", HapCrypto::ed25519Generate().publicKey, 1));
    EXPECT_EQ(errorOf(otherKey.response), HapTlvError::Unknown);
    EXPECT_EQ(store.pairing("user")->publicKey, userKey);
}

TEST_F(PairingsTest, TheLastAdminCannotBeDemotedButOneOfTwoCan)
{
    store.addPairing({"user", userKey, false});
    // The only admin, by itself or by another admin's hand: refused, unchanged.
    const auto alone = call("admin", request(HapPairingMethod::AddPairing, "admin", adminKey, 0));
    EXPECT_EQ(errorOf(alone.response), HapTlvError::Unknown);
    EXPECT_TRUE(store.pairing("admin")->admin);

    // With a second admin, either may step down.
    EXPECT_FALSE(errorOf(call("admin", request(HapPairingMethod::AddPairing, "user", userKey, 1)).response));
    EXPECT_FALSE(
        errorOf(call("admin", request(HapPairingMethod::AddPairing, "admin", adminKey, 0)).response));
    EXPECT_FALSE(store.pairing("admin")->admin);
    // After admin stepped down, user is the only admin, so its own demotion is refused just as
    // admin's was at first.
    EXPECT_EQ(errorOf(call("user", request(HapPairingMethod::AddPairing, "user", userKey, 0)).response),
              HapTlvError::Unknown);
    EXPECT_TRUE(store.pairing("user")->admin);
}

TEST_F(PairingsTest, OnlyAdminsMayManagePairings)
{
    store.addPairing({"user", userKey, false});
    const QByteArray newKey = HapCrypto::ed25519Generate().publicKey;
    // Each of the three methods is tried both by a non-admin pairing and by an identifier with no
    // pairing. Every attempt must get Authentication and remove nothing.
    for (const QByteArray &body :
         {request(HapPairingMethod::AddPairing, "new", newKey, 1),
          request(HapPairingMethod::RemovePairing, "admin"), request(HapPairingMethod::ListPairings)}) {
        for (const QByteArray &caller : {QByteArray("user"), QByteArray("stranger")}) {
            const auto outcome = call(caller, body);
            EXPECT_EQ(errorOf(outcome.response), HapTlvError::Authentication) << caller.constData();
            EXPECT_TRUE(outcome.removedControllers.isEmpty());
        }
    }
    EXPECT_EQ(store.pairings().size(), 2);
    EXPECT_FALSE(store.pairing("new"));
}

TEST_F(PairingsTest, RemovingReportsTheRemovedControllers)
{
    store.addPairing({"user", userKey, false});
    store.addPairing({"admin2", HapCrypto::ed25519Generate().publicKey, true});

    const auto removedUser = call("admin", request(HapPairingMethod::RemovePairing, "user"));
    EXPECT_EQ(removedUser.response.toHex(), "060102");
    EXPECT_EQ(removedUser.removedControllers, QList<QByteArray>{"user"});

    // Removing an identifier with no pairing still succeeds but reports no controllers.
    const auto unknown = call("admin", request(HapPairingMethod::RemovePairing, "nobody"));
    EXPECT_FALSE(errorOf(unknown.response));
    EXPECT_TRUE(unknown.removedControllers.isEmpty());

    // An admin removing itself while another admin remains.
    const auto self = call("admin", request(HapPairingMethod::RemovePairing, "admin"));
    EXPECT_EQ(self.removedControllers, QList<QByteArray>{"admin"});
    // Only admin2 is left.
    EXPECT_EQ(store.pairings().size(), 1);
}

TEST_F(PairingsTest, RemovingTheLastAdminUnpairsTheAccessory)
{
    store.addPairing({"user", userKey, false});
    const auto outcome = call("admin", request(HapPairingMethod::RemovePairing, "admin"));
    EXPECT_FALSE(errorOf(outcome.response));
    // Removing the last admin takes every other pairing with it. Both identifiers are reported,
    // admin first.
    EXPECT_EQ(outcome.removedControllers, (QList<QByteArray>{"admin", "user"}));
    EXPECT_FALSE(store.isPaired());
}

TEST_F(PairingsTest, RefusesMalformedRequests)
{
    struct Case
    {
        const char *what;
        QByteArray body;
    };
    // Each body differs from a valid request in one way. The 31-byte key is one short of the 32
    // bytes the other add cases use, so those cases fail only for missing permissions or a long
    // identifier. All cases must get Unknown from the admin and leave the store with its single
    // pairing.
    const Case cases[] = {
        {"not TLV", QByteArray::fromHex("0602")},
        {"no method", Tlv8().addByte(HapTlvType::State, 1).encode()},
        {"wrong state", Tlv8().addByte(HapTlvType::State, 3).addByte(HapTlvType::Method, 5).encode()},
        {"unknown method", request(HapPairingMethod::PairVerify)},
        {"add without key", request(HapPairingMethod::AddPairing, "user", {}, 0)},
        {"add with short key", request(HapPairingMethod::AddPairing, "user", QByteArray(31, 1), 0)},
        {"add without permissions", request(HapPairingMethod::AddPairing, "user", QByteArray(32, 1))},
        {"add with long identifier",
         request(HapPairingMethod::AddPairing, QByteArray(HapPairing::maxIdentifierSize + 1, 'x'),
                 QByteArray(32, 1), 0)},
        {"remove without identifier", request(HapPairingMethod::RemovePairing)},
    };
    for (const Case &c : cases) {
        const auto outcome = call("admin", c.body);
        EXPECT_EQ(errorOf(outcome.response), HapTlvError::Unknown) << c.what;
        EXPECT_TRUE(outcome.removedControllers.isEmpty()) << c.what;
    }
    EXPECT_EQ(store.pairings().size(), 1);
}

TEST_F(PairingsTest, AStoreThatCannotWriteIsReported)
{
    // Writes fail from here on, for both the add and the removal below.
    store.failWrites = true;
    CapturedDiagnostics diagnostics;
    // A storage fault is no full list: Unknown, and the line says so.
    EXPECT_EQ(errorOf(call("admin", request(HapPairingMethod::AddPairing, "user", userKey, 0)).response),
              HapTlvError::Unknown);
    EXPECT_TRUE(
        diagnostics.contains(QStringLiteral("[HomeKit] Adding a pairing failed: it could not be stored")));
    const auto removal = call("admin", request(HapPairingMethod::RemovePairing, "admin"));
    EXPECT_EQ(errorOf(removal.response), HapTlvError::Unknown);
    // A removal that could not be stored reports no removed controllers.
    EXPECT_TRUE(removal.removedControllers.isEmpty());
}

TEST_F(PairingsTest, ASeventeenthControllerIsRefusedWithMaxPeersAndNothingIsLogged)
{
    // The loop starts at 1 because the admin from SetUp already holds one of the maxPairings
    // places; the loop fills the rest.
    for (int i = 1; i < HapPairing::maxPairings; ++i)
        ASSERT_FALSE(errorOf(call("admin",
                                  request(HapPairingMethod::AddPairing, "c" + QByteArray::number(i),
                                          HapCrypto::ed25519Generate().publicKey, 0))
                                 .response));
    ASSERT_EQ(store.pairings().size(), HapPairing::maxPairings);
    CapturedDiagnostics diagnostics;
    // userKey has not been used in this test, so the count is the only reason this add can be
    // refused.
    EXPECT_EQ(
        errorOf(call("admin", request(HapPairingMethod::AddPairing, "one-too-many", userKey, 0)).response),
        HapTlvError::MaxPeers);
    // This refusal must not write any diagnostic line, unlike the storage failure above.
    EXPECT_TRUE(diagnostics.lines().isEmpty()) << diagnostics.lines().join('\n').toStdString();
    EXPECT_FALSE(store.pairing("one-too-many"));
    // A known controller may still change its role at the limit.
    EXPECT_FALSE(
        errorOf(call("admin", request(HapPairingMethod::AddPairing, "c1", store.pairing("c1")->publicKey, 1))
                    .response));
    EXPECT_TRUE(store.pairing("c1")->admin);
}
