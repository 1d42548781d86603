/*
 * Checks the library's SRP server against a fixed set of SRP-6a inputs and expected values,
 * against the test controller's client side, and against fast-srp-hap run under node as an
 * independent peer. Each test builds an SrpServer, hands it the client's public key with
 * setClientPublicKey, then compares the derived values and calls verifyClientProof, which yields
 * the server's proof only when the client's proof checks out. The order matters: before a client
 * key has been accepted, no proof is accepted. Further tests cover refused client keys, wrong
 * proofs and passwords, and fresh random salts and keys.
 */
#include "hap/HapCrypto.h"
#include "hap/SrpServer.h"
#include "pair_test_controller.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace {

// The SRP-6a test vector of the accessory protocol (RFC 5054's inputs with
// the 3072-bit group, g = 5 and SHA-512); M1 and M2 as fast-srp-hap computes
// them from the same inputs.
const QByteArray vectorSalt = QByteArray::fromHex("BEB25379D1A8581EB5A727673A2441EE");
// Fixed secrets for the client and server sides, passed in place of the random ones a server
// otherwise draws, so every public key and proof below comes out the same on each run.
const QByteArray vectora =
    QByteArray::fromHex("60975527035CF2AD1989806F0407210BC81EDC04E2762A56AFD529DDDA2D4393");
const QByteArray vectorb =
    QByteArray::fromHex("E487CB59D31AC550471E81F00F6928E01DDA08E974A004F49E61F5D105284D20");
// The expected values are kept as hex text and turned into bytes by hex() where they are used.
const char vectorv[] =
    "9B5E061701EA7AEB39CF6E3519655A853CF94C75CAF2555EF1FAF759BB79CB477014E04A88D68FFC05323891D4C205B8"
    "DE81C2F203D8FAD1B24D2C109737F1BEBBD71F912447C4A03C26B9FAD8EDB3E780778E302529ED1EE138CCFC36D4BA31"
    "3CC48B14EA8C22A0186B222E655F2DF5603FD75DF76B3B08FF8950069ADD03A754EE4AE88587CCE1BFDE36794DBAE459"
    "2B7B904F442B041CB17AEBAD1E3AEBE3CBE99DE65F4BB1FA00B0E7AF06863DB53B02254EC66E781E3B62A8212C86BEB0"
    "D50B5BA6D0B478D8C4E9BBCEC21765326FBD14058D2BBDE2C33045F03873E53948D78B794F0790E48C36AED6E880F557"
    "427B2FC06DB5E1E2E1D7E661AC482D18E528D7295EF7437295FF1A72D402771713F16876DD050AE5B7AD53CCB90855C9"
    "3956648358ADFD966422F52498732D68D1D7FBEF10D78034AB8DCB6F0FCF885CC2B2EA2C3E6AC86609EA058A9DA8CC63"
    "531DC915414DF568B09482DDAC1954DEC7EB714F6FF7D44CD5B86F6BD115810930637C01D0F6013BC9740FA2C633BA89";
const char vectorA[] =
    "FAB6F5D2615D1E323512E7991CC37443F487DA604CA8C9230FCB04E541DCE6280B27CA4680B0374F179DC3BDC7553FE6"
    "2459798C701AD864A91390A28C93B644ADBF9C00745B942B79F9012A21B9B78782319D83A1F8362866FBD6F46BFC0DDB"
    "2E1AB6E4B45A9906B82E37F05D6F97F6A3EB6E182079759C4F6847837B62321AC1B4FA68641FCB4BB98DD697A0C73641"
    "385F4BAB25B793584CC39FC8D48D4BD867A9A3C10F8EA12170268E34FE3BBE6FF89998D60DA2F3E4283CBEC1393D52AF"
    "724A57230C604E9FBCE583D7613E6BFFD67596AD121A8707EEC46944957033686A155F644D5C5863B48F61BDBF19A53E"
    "AB6DAD0A186B8C152E5F5D8CAD4B0EF8AA4EA5008834C3CD342E5E0F167AD04592CD8BD279639398EF9E114DFAAAB919"
    "E14E850989224DDD98576D79385D2210902E9F9B1F2D86CFA47EE244635465F71058421A0184BE51DD10CC9D079E6F16"
    "04E7AA9B7CF7883C7D4CE12B06EBE16081E23F27A231D18432D7D1BB55C28AE21FFCF005F57528D15A88881BB3BBB7FE";
const char vectorB[] =
    "40F57088A482D4C7733384FE0D301FDDCA9080AD7D4F6FDF09A01006C3CB6D562E41639AE8FA21DE3B5DBA7585B27558"
    "9BDB279863C562807B2B99083CD1429CDBE89E25BFBD7E3CAD3173B2E3C5A0B174DA6D5391E6A06E465F037A40062548"
    "39A56BF76DA84B1C94E0AE208576156FE5C140A4BA4FFC9E38C3B07B88845FC6F7DDDA93381FE0CA6084C4CD2D336E54"
    "51C464CCB6EC65E7D16E548A273E826284AF2559B6264274215960FFF47BDD63D3AFF064D6137AF769661C9D4FEE4738"
    "2603C88EAA0980581D07758461B777E4356DDA5835198B51FEEA308D70F75450B71675C08C7D8302FD7539DD1FF2A11C"
    "B4258AA70D234436AA42B6A0615F3F915D55CC3B966B2716B36E4D1A06CE5E5D2EA3BEE5A1270E8751DA45B60B997B0F"
    "FDB0F9962FEE4F03BEE780BA0A845B1D9271421783AE6601A61EA2E342E4F2E8BC935A409EAD19F221BD1B74E2964DD1"
    "9FC845F60EFC09338B60B6B256D8CAC889CCA306CC370A0B18C8B886E95DA0AF5235FEF4393020D2B7F3056904759042";
const char vectorS[] =
    "F1036FECD017C8239C0D5AF7E0FCF0D408B009E36411618A60B23AABBFC383397268231214BAACDC94CA1C53F442FB51"
    "C1B027C318AE238E16414D60D1881B66486ADE10ED02BA33D098F6CE9BCF1BB0C46CA2C47F2F174C59A9C61E2560899B"
    "83EF61131E6FB30B714F4E43B735C9FE6080477C1B83E4093E4D456B9BCA492CF9339D45BC42E67CE6C02C243E49F5DA"
    "42A869EC855780E84207B8A1EA6501C478AAC0DFD3D22614F531A00D826B7954AE8B14A985A429315E6DD3664CF47181"
    "496A94329CDE8005CAE63C2F9CA4969BFE84001924037C446559BDBB9DB9D4DD142FBCD75EEF2E162C843065D99E8F05"
    "762C4DB7ABD9DB203D41AC85A58C05BD4E2DBF822A934523D54E0653D376CE8B56DCB4527DDDC1B994DC7509463A7468"
    "D7F02B1BEB1685714CE1DD1E71808A137F788847B7C6B7BFA1364474B3B7E89478954F6A8E68D45B85A88E4EBFEC1336"
    "8EC0891C3BC86CF50097880178D86135E728723458538858D715B7B247406222C1019F53603F016952D497100858824C";
const char vectorK[] =
    "5CBC219DB052138EE1148C71CD4498963D682549CE91CA24F098468F06015BEB6AF245C2093F98C3651BCA83AB8CAB2B"
    "580BBF02184FEFDF26142F73DF95AC50";
const char vectorM1[] =
    "5F7C14AB57ED0E94FD1D78C6B4DD09ED7E340B7E05D419A9FD760F6B35E523D1310777A1AE1D2826F596F3A85116CC45"
    "7C7C964D4F44DED5559DA818C88B617F";
const char vectorM2[] =
    "2FA0E81F5CB73B88FA0964270F321DD641F2227A5D805C40F1BFE96AAF6A19FFCE8E23287965A39EAB9D5A02215F89E1"
    "28177ED2C4F103E655A045531BCBF7AD";

// The tests compare both sides after toHex, so a mismatch prints readable hex rather than raw
// bytes.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Runs tests/peers/hap/vectors-srp.js; an empty object when it fails.
QJsonObject fastSrpHap(const QByteArray &username, const QByteArray &password, const QByteArray &salt,
                       const QByteArray &a, const QByteArray &b)
{
    // Both node and the directory named by KESTRUNE_PEERS_DIR are needed. Without either, the
    // result is empty, which the caller's ASSERT_FALSE turns into a failure rather than a skip.
    const QString node = QStandardPaths::findExecutable("node");
    const QString peers = qEnvironmentVariable("KESTRUNE_PEERS_DIR");
    if (node.isEmpty() || peers.isEmpty())
        return {};
    QProcess process;
    // Text inputs go as plain arguments and byte inputs as hex text. The script is expected to
    // print one JSON object whose fields hold hex strings.
    process.start(node,
                  {peers + "/hap/vectors-srp.js", QString::fromUtf8(username), QString::fromUtf8(password),
                   salt.toHex(), a.toHex(), b.toHex()});
    // A timeout after 30 seconds, a crash or a nonzero exit all give an empty object. Output that
    // is not a JSON object also gives an empty object, through QJsonDocument::object.
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return {};
    return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
}

// A missing or non-string field becomes empty bytes, so it fails the comparison instead of
// throwing.
QByteArray field(const QJsonObject &object, const char *name)
{
    return QByteArray::fromHex(object.value(QLatin1String(name)).toString().toLatin1());
}

} // namespace

// Follows the server's order of use. The constructor fixes the salt, verifier and B; the client
// key then gives S and K; the client's proof then gives M2.
TEST(SrpServer, ReproducesTheTestVector)
{
    SrpServer server("alice", "password123", vectorSalt, vectorb);
    EXPECT_EQ(server.salt(), vectorSalt);
    EXPECT_EQ(server.verifier().toHex(), hex(vectorv).toHex());
    EXPECT_EQ(server.publicKey().toHex(), hex(vectorB).toHex());
    // ASSERT rather than EXPECT, because S, K and the proofs all depend on the key being accepted.
    ASSERT_TRUE(server.setClientPublicKey(hex(vectorA)));
    EXPECT_EQ(server.premasterSecret().toHex(), hex(vectorS).toHex());
    EXPECT_EQ(server.sessionKey().toHex(), hex(vectorK).toHex());
    const auto serverProof = server.verifyClientProof(hex(vectorM1));
    ASSERT_TRUE(serverProof);
    EXPECT_EQ(serverProof->toHex(), hex(vectorM2).toHex());
}

// The client side needs the server's key before its session key and proofs exist, so
// setServerPublicKey comes first.
TEST(SrpServer, TheTestControllerReproducesTheClientSide)
{
    TestSrpClient client("alice", "password123", vectorSalt, vectora);
    EXPECT_EQ(client.publicKey().toHex(), hex(vectorA).toHex());
    client.setServerPublicKey(hex(vectorB));
    EXPECT_EQ(client.sessionKey().toHex(), hex(vectorK).toHex());
    EXPECT_EQ(client.proof().toHex(), hex(vectorM1).toHex());
    EXPECT_EQ(client.expectedServerProof().toHex(), hex(vectorM2).toHex());
}

// fast-srp-hap is an independent implementation: fed the same inputs, both
// sides must agree on every value, for the published vector and for fresh
// random ones with the protocol's user name.
TEST(SrpServer, AgreesWithFastSrpHap)
{
    struct Case
    {
        QByteArray username, password, salt, a, b;
    };
    // The first case reuses the fixed vector. The other two draw a 16-byte salt and 32-byte
    // secrets on every run, so they check new values each time.
    const Case cases[] = {
        {"alice", "password123", vectorSalt, vectora, vectorb},
        {"Pair-Setup", "518-08-582", HapCrypto::randomBytes(16), HapCrypto::randomBytes(32),
         HapCrypto::randomBytes(32)},
        {"Pair-Setup", "031-45-154", HapCrypto::randomBytes(16), HapCrypto::randomBytes(32),
         HapCrypto::randomBytes(32)},
    };
    for (const Case &c : cases) {
        const QJsonObject peer = fastSrpHap(c.username, c.password, c.salt, c.a, c.b);
        // ASSERT stops the loop at the first case, since without the peer every later check would
        // fail for the same reason.
        ASSERT_FALSE(peer.isEmpty()) << "node and tests/peers/node_modules/fast-srp-hap are needed";
        SrpServer server(c.username, c.password, c.salt, c.b);
        EXPECT_EQ(server.verifier().toHex(), field(peer, "v").toHex());
        EXPECT_EQ(server.publicKey().toHex(), field(peer, "B").toHex());
        ASSERT_TRUE(server.setClientPublicKey(field(peer, "A")));
        EXPECT_EQ(server.premasterSecret().toHex(), field(peer, "S").toHex());
        EXPECT_EQ(server.sessionKey().toHex(), field(peer, "K").toHex());
        const auto serverProof = server.verifyClientProof(field(peer, "M1"));
        // The password names the failing case, because the random salts and secrets differ between
        // runs.
        ASSERT_TRUE(serverProof) << c.password.constData();
        EXPECT_EQ(serverProof->toHex(), field(peer, "M2").toHex());
    }
}

// A 3072-bit group makes keys 384 bytes long, as the size check further down shows. The cases
// cover empty input, zeros of two lengths, N itself, N with a leading zero byte, and 385 bytes of
// 0x01. Each must be refused, leave no session key, and make any later proof fail.
TEST(SrpServer, RefusesClientKeysThatAreZeroModuloN)
{
    const QByteArray n = SrpServer::groupPrime();
    const QByteArray cases[] = {
        {},
        QByteArray(1, '\0'),
        QByteArray(384, '\0'),
        n,
        QByteArray(1, '\0') + n, // longer than the group
        QByteArray(385, '\x01'),
    };
    for (const QByteArray &a : cases) {
        // A fresh server for each case, so that one refusal cannot carry state into the next.
        SrpServer server("Pair-Setup", "518-08-582");
        EXPECT_FALSE(server.setClientPublicKey(a)) << a.size();
        EXPECT_TRUE(server.sessionKey().isEmpty());
        EXPECT_FALSE(server.verifyClientProof(QByteArray(64, '\0')));
    }
}

TEST(SrpServer, RefusesWrongProofsAndWrongPasswords)
{
    SrpServer server("alice", "password123", vectorSalt, vectorb);
    EXPECT_FALSE(server.verifyClientProof(hex(vectorM1))) << "no client key yet";
    ASSERT_TRUE(server.setClientPublicKey(hex(vectorA)));
    QByteArray flipped = hex(vectorM1);
    // M1 is 64 bytes long. Flipping the low bit of its last byte changes a single bit and must
    // still be refused.
    flipped[63] = char(flipped[63] ^ 0x01);
    EXPECT_FALSE(server.verifyClientProof(flipped));
    // A proof one byte short, and an empty one, are refused as well.
    EXPECT_FALSE(server.verifyClientProof(hex(vectorM1).left(63)));
    EXPECT_FALSE(server.verifyClientProof({}));

    // The client's password differs from the server's in its last digit. Its public key is still
    // valid and accepted, but its proof fails.
    SrpServer other("Pair-Setup", "518-08-582");
    TestSrpClient wrong("Pair-Setup", "518-08-583", other.salt());
    wrong.setServerPublicKey(other.publicKey());
    ASSERT_TRUE(other.setClientPublicKey(wrong.publicKey()));
    EXPECT_FALSE(other.verifyClientProof(wrong.proof()));

    // The same server takes a second client key after the failed proof. The new key replaces the
    // old one, and the correct password then gives matching proofs and session keys.
    TestSrpClient right("Pair-Setup", "518-08-582", other.salt());
    right.setServerPublicKey(other.publicKey());
    ASSERT_TRUE(other.setClientPublicKey(right.publicKey()));
    EXPECT_EQ(other.verifyClientProof(right.proof()), right.expectedServerProof());
    EXPECT_EQ(other.sessionKey(), right.sessionKey());
}

// Servers built without a salt and secret draw their own: a 16-byte salt and a 384-byte public
// key, different for two servers built one after the other.
TEST(SrpServer, DrawsAFreshSaltAndKeyEachTime)
{
    SrpServer first("Pair-Setup", "518-08-582");
    SrpServer second("Pair-Setup", "518-08-582");
    EXPECT_EQ(first.salt().size(), 16);
    EXPECT_EQ(first.publicKey().size(), 384);
    EXPECT_NE(first.salt(), second.salt());
    EXPECT_NE(first.publicKey(), second.publicKey());
}
