/*
 * Tests HapDevice against a temporary directory and an in-memory credential store. They cover the
 * pairing file's JSON layout and permissions, identity and accessory IDs across restarts, the
 * limits on accessories and pairings, the TXT record, and moving secrets out of older files. They
 * also check which faults set the file aside as .bad and start a new identity, and which must fail
 * and leave the file and store untouched. The DeviceTest fixture owns the directory, store and
 * captured diagnostics, and make() always opens the same hap.json, so destroying a device and
 * calling make() again is a restart. The setup-code helpers are tested on their own with scripted
 * random draws.
 */
#include "hap/HapCrypto.h"
#include "hap/HapDevice.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/MemoryCredentialStore.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

HapInformation info(const QString &name, const QString &serial)
{
    return {name, serial, "unknown", "unknown", "1"};
}

std::shared_ptr<HapAccessory> sensor(const QString &serial)
{
    return HapAccessory::thermometer(info("Sensor", serial),
                                     {HapService::humiditySensor(), HapService::battery()});
}

std::shared_ptr<HapAccessory> lamp()
{
    return HapAccessory::lightbulb(info("LED Strip", "LED-001"), {}, HapLightbulbColour::HueSaturation, true);
}

std::shared_ptr<HapAccessory> tv(const QString &serial)
{
    return HapAccessory::television(info("TV", serial), {{"Home Screen", 1}}, {});
}

class DeviceTest : public ::testing::Test
{
protected:
    QString path() const { return dir.filePath("hap.json"); }

    // The create() message is collected locally and copied out only when the caller asks for it.
    std::unique_ptr<HapDevice> make(QList<std::shared_ptr<HapAccessory>> accessories,
                                    QString *error = nullptr)
    {
        QString why;
        auto device =
            HapDevice::create(info("Kestrune", "BT-001"), QStringLiteral("314-15-926"),
                              HapFileStorage(path()), std::move(accessories), &why, {&credentials, {}});
        if (error)
            *error = why;
        return device;
    }

    // Invalid or absent JSON records a failure and yields an empty object, so later member checks
    // fail rather than crash.
    QJsonObject file() const
    {
        QFile f(path());
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return QJsonDocument::fromJson(f.readAll()).object();
    }

    void writeFile(const QByteArray &data)
    {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(data);
    }

    QTemporaryDir dir;
    MemoryCredentialStore credentials;
    // Lines gather for the whole test, starting with the first make(); tests call clear() to look
    // only at what follows.
    CapturedDiagnostics diagnostics;
};

TEST_F(DeviceTest, FirstStartWritesACompleteCompactPrivateFile)
{
    auto device = make({lamp(), sensor("AAAA0001"), sensor("AAAA0002")});
    ASSERT_TRUE(device);
    // A first start is not an error.
    EXPECT_EQ(diagnostics.lines().first(), "[HomeKit] New bridge identity");

    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray raw = f.readAll();
    // The file is written compact: no space or newline anywhere.
    EXPECT_FALSE(raw.contains(' ') || raw.contains('\n'));
    // No group or other permission bit may be set; the owner must still be able to read.
    const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
        | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    EXPECT_EQ(f.permissions() & others, 0);
    EXPECT_TRUE(f.permissions() & QFileDevice::ReadOwner);

    const QJsonObject o = QJsonDocument::fromJson(raw).object();
    // QJsonObject keys come back sorted, and this is the exact set, so an extra or missing member
    // fails here.
    EXPECT_EQ(o.keys(),
              (QStringList{"aidForAccessorySerialNumber", "aidGenerator", "identifier", "longTermPublicKey",
                           "number", "pairings", "setupKey", "stableHash"}));
    EXPECT_EQ(o["longTermPublicKey"].toString(), QString::fromLatin1(device->longTermPublicKey().toBase64()));
    EXPECT_EQ(o["number"].toInt(), 1);
    EXPECT_EQ(o["pairings"].toArray().size(), 0);
    // AIDs follow the list order from 2, since the bridge is 1: lamp 2, sensors 3 and 4, so
    // lastAID is 4.
    EXPECT_EQ(o["aidForAccessorySerialNumber"].toObject(),
              (QJsonObject{{"LED-001", 2}, {"AAAA0001", 3}, {"AAAA0002", 4}}));
    EXPECT_EQ(o["aidGenerator"].toObject()["lastAID"].toInt(), 4);
    EXPECT_EQ(o["identifier"].toString(), device->deviceId());
    // 17 characters, e.g. "AA:BB:CC:DD:EE:FF": six two-digit hex groups and five colons.
    EXPECT_EQ(o["identifier"].toString().size(), 17);
    EXPECT_EQ(o["setupKey"].toString(), device->setupId());
    EXPECT_EQ(o["stableHash"].toInteger(), device->stableHash());
    EXPECT_FALSE(o.contains("privateKey") || o.contains("setupCode"));

    EXPECT_EQ(device->setupCode(), "314-15-926");
    EXPECT_EQ(
        credentials.read(HapIdentity::CredentialService, HapIdentity::setupCodeAccount(device->deviceId()))
            .secret,
        "314-15-926");
    const auto key =
        credentials.read(HapIdentity::CredentialService, HapIdentity::privateKeyAccount(device->deviceId()));
    EXPECT_EQ(QByteArray::fromBase64(key.secret.toLatin1()), device->longTermPrivateKey());
    EXPECT_EQ(device->longTermPublicKey(), HapCrypto::ed25519PublicKey(device->longTermPrivateKey()));
    EXPECT_EQ(device->accessory(1), device->bridgeAccessory());
    // The setup code must not appear in any diagnostic line.
    for (const QString &line : diagnostics.lines())
        EXPECT_FALSE(line.contains(device->setupCode()));
}

TEST_F(DeviceTest, RestartKeepsIdentityNumberAndIdentifiers)
{
    QString id, setupId;
    {
        auto first = make({lamp(), sensor("AAAA0001")});
        ASSERT_TRUE(first);
        id = first->deviceId();
        setupId = first->setupId();
        ASSERT_TRUE(first->addPairing({"controller", QByteArray(32, 'k'), true}));
    }
    diagnostics.clear();
    auto second = make({lamp(), sensor("AAAA0001")});
    ASSERT_TRUE(second);
    // Unlike the first start, which logs "New bridge identity", a restart logs nothing.
    EXPECT_TRUE(diagnostics.lines().isEmpty()) << diagnostics.lines().join('\n').toStdString();
    EXPECT_EQ(second->deviceId(), id);
    EXPECT_EQ(second->setupId(), setupId);
    EXPECT_EQ(second->configurationNumber(), 1u);
    // Index 0 is the bridge and 1 the lamp, so index 2 is the sensor, with AID 3 as on the first
    // start.
    EXPECT_EQ(second->accessories()[2]->aid(), 3);
    EXPECT_EQ(second->pairings().size(), 1);
    EXPECT_TRUE(second->pairing("controller")->admin);
}

TEST_F(DeviceTest, WithdrawnAccessoryReturnsWithItsIdentifierAndEachChangeCounts)
{
    auto device = make({lamp()});
    ASSERT_TRUE(device);
    auto s = sensor("AAAA0001");
    ASSERT_TRUE(device->addAccessories({s}));
    // The bridge has 1 and the lamp 2, so the first added accessory takes 3.
    EXPECT_EQ(s->aid(), 3);
    const quint32 n = device->configurationNumber();
    device->removeAccessories({s});
    EXPECT_EQ(device->configurationNumber(), n + 1);
    // The serial's AID stays in the file after removal, which is how the same serial gets 3 back.
    EXPECT_EQ(file()["aidForAccessorySerialNumber"].toObject()["AAAA0001"].toInt(), 3);
    auto again = sensor("AAAA0001");
    ASSERT_TRUE(device->addAccessories({again}));
    EXPECT_EQ(again->aid(), 3);
    // Removal and re-adding count once each: n+1, then n+2, and the file's number follows.
    EXPECT_EQ(device->configurationNumber(), n + 2);
    EXPECT_EQ(file()["number"].toInt(), int(n + 2));

    // And after a restart.
    device.reset();
    auto restarted = make({lamp()});
    // The mapping is read back from the file, so AID 3 survives the restart too.
    auto third = sensor("AAAA0001");
    ASSERT_TRUE(restarted->addAccessories({third}));
    EXPECT_EQ(third->aid(), 3);
}

TEST_F(DeviceTest, AdditionsBeyondTheLimitsAreRefused)
{
    auto device = make({lamp()});
    ASSERT_TRUE(device);
    const quint32 n = device->configurationNumber();
    QString error;
    // "LED-001" is already the lamp's serial, so this sensor is refused with a message.
    EXPECT_FALSE(device->addAccessories({sensor("LED-001")}, &error));
    EXPECT_FALSE(error.isEmpty());
    // Two accessories with the same serial in one call are refused as a whole.
    EXPECT_FALSE(device->addAccessories({sensor("X"), sensor("X")}));
    // A television built with empty lists is refused, while tv() with one input is accepted
    // elsewhere.
    EXPECT_FALSE(device->addAccessories({HapAccessory::television(info("TV", "T"), {}, {})}));
    QList<std::shared_ptr<HapService>> many;
    for (int i = 0; i < 100; ++i)
        many << HapService::battery();
    // One accessory with 100 services goes past the per-accessory limit.
    EXPECT_FALSE(device->addAccessories({HapAccessory::thermometer(info("S", "M"), many)}));
    QList<std::shared_ptr<HapAccessory>> lots;
    for (int i = 0; i < 98; ++i)
        lots << sensor(QString::number(i));
    // Bridge, lamp and 98 sensors make 100; the next accessory is one too many.
    EXPECT_TRUE(device->addAccessories(lots)); // 100 with the bridge and the lamp
    EXPECT_FALSE(device->addAccessories({tv("T1")}));
    EXPECT_EQ(device->accessories().size(), 100);
    // The refused calls leave the number alone, and the one accepted batch raises it just once.
    EXPECT_EQ(device->configurationNumber(), n + 1);
}

TEST_F(DeviceTest, DuplicateIdentifierIsReplacedByAFreshOne)
{
    auto device = make({lamp()});
    auto s = sensor("S1");
    // AID 2 is already the lamp's, so the next free one, 3, replaces it and the swap is logged.
    s->setAid(2); // the lamp's
    ASSERT_TRUE(device->addAccessories({s}));
    EXPECT_EQ(s->aid(), 3);
    const QStringList lines = diagnostics.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString &l) {
        return l.contains("has a duplicate accessory ID") && l.contains("replacing with fresh IID");
    }));
}

TEST_F(DeviceTest, TxtRecordFollowsPairingsAndConfiguration)
{
    auto device = make({lamp()});
    int renewals = 0;
    // Counts each notice that the advertisement changed: four pairing changes and one accessory
    // addition give at least 5.
    device->setAdvertisementListener([&] { ++renewals; });
    auto txt = [&] {
        QMap<QByteArray, QByteArray> m;
        for (const auto &[k, v] : device->txtRecord())
            m.insert(k, v);
        return m;
    };
    auto t = txt();
    EXPECT_EQ(t["c#"], QByteArray::number(device->configurationNumber()));
    EXPECT_EQ(t["ff"], "0");
    EXPECT_EQ(t["id"], device->deviceId().toUtf8());
    EXPECT_EQ(t["md"], "Kestrune");
    EXPECT_EQ(t["pv"], "1.0");
    EXPECT_EQ(t["s#"], "1");
    // "sf" is 1 while there is no pairing, 0 once any exists, and 1 again only when the last one
    // goes.
    EXPECT_EQ(t["sf"], "1");
    EXPECT_EQ(t["ci"], "2");
    // "sh" is the first four bytes of SHA-512 over setup ID plus device ID, in base64.
    EXPECT_EQ(t["sh"],
              HapCrypto::sha512((device->setupId() + device->deviceId()).toUtf8()).left(4).toBase64());

    ASSERT_TRUE(device->addPairing({"one", QByteArray(32, 'a'), true}));
    EXPECT_EQ(txt()["sf"], "0");
    ASSERT_TRUE(device->addPairing({"two", QByteArray(32, 'b'), false}));
    ASSERT_TRUE(device->removePairing("one"));
    // Removing one of two pairings keeps "sf" at 0.
    EXPECT_EQ(txt()["sf"], "0");
    ASSERT_TRUE(device->removePairing("two"));
    EXPECT_EQ(txt()["sf"], "1");
    EXPECT_EQ(file()["pairings"].toArray().size(), 0);

    ASSERT_TRUE(device->addAccessories({sensor("S1")}));
    EXPECT_EQ(txt()["c#"], QByteArray::number(device->configurationNumber()));
    EXPECT_GE(renewals, 5);

    // Renaming changes both the advertised "md" and the bridge's Name characteristic.
    device->rename("Kestrune (2)");
    EXPECT_EQ(txt()["md"], "Kestrune (2)");
    EXPECT_EQ(device->bridgeAccessory()
                  ->service(HapServiceKind::AccessoryInformation)
                  ->characteristic(HapCharacteristicKind::Name)
                  ->value(),
              QVariant("Kestrune (2)"));
}

TEST_F(DeviceTest, PairingsAreStoredAsAlternatingIdentifierAndObject)
{
    auto device = make({});
    const QByteArray key(32, '\x07');
    ASSERT_TRUE(device->addPairing({"ABCD-controller", key, true}));
    // Pairings are one flat array: base64 identifier, then its object, so a single pairing gives
    // two elements.
    const QJsonArray p = file()["pairings"].toArray();
    ASSERT_EQ(p.size(), 2);
    const QString id = QString::fromLatin1(QByteArray("ABCD-controller").toBase64());
    EXPECT_EQ(p[0].toString(), id);
    EXPECT_EQ(
        p[1].toObject(),
        (QJsonObject{{"identifier", id}, {"publicKey", QString::fromLatin1(key.toBase64())}, {"role", 1}}));
    // With the first pairing this fills the list to MaxPairings, so the next new identifier is
    // refused.
    for (int i = 0; i < HapDevice::MaxPairings - 1; ++i)
        ASSERT_TRUE(device->addPairing({QByteArray::number(i), key, false}));
    EXPECT_FALSE(device->addPairing({"one too many", key, false}));
    // At the limit, a known identifier is still accepted: it replaces the entry, here dropping
    // admin.
    EXPECT_TRUE(device->addPairing({"ABCD-controller", key, false})); // replaces
    EXPECT_FALSE(device->pairing("ABCD-controller")->admin);
}

TEST_F(DeviceTest, LegacySecretsMoveToTheStoreAndLeaveTheFile)
{
    const QByteArray key = HapCrypto::ed25519Generate().privateKey;
    // A file written before secrets moved out: the private key and setup code are members of the
    // JSON.
    writeFile(QJsonDocument(QJsonObject{{"aidForAccessorySerialNumber", QJsonObject{{"LED-001", 2}}},
                                        {"aidGenerator", QJsonObject{{"lastAID", 2}}},
                                        {"identifier", "AA:BB:CC:DD:EE:FF"},
                                        {"number", 7},
                                        {"pairings", QJsonArray{}},
                                        {"setupKey", "0ABC"},
                                        {"stableHash", 0},
                                        {"privateKey", QString::fromLatin1(key.toBase64())},
                                        {"setupCode", "101-48-005"}})
                  .toJson());
    // A store that answers reads but refuses writes keeps the secrets in the file.
    struct ReadOnlyStore : CredentialStore
    {
        // Reads find nothing and writes report Unavailable, so the secrets can only be taken from
        // the file.
        ReadResult read(const QString &, const QString &) override { return {Status::NotFound, {}, {}}; }
        Status remove(const QString &, const QString &, QString *) override { return Status::Ok; }
        Status write(const QString &, const QString &, const QString &, QString *error) override
        {
            if (error)
                *error = "locked";
            return Status::Unavailable;
        }
    } locked;
    QString error;
    // The start fails, and both secrets stay in the file because they could not be stored
    // elsewhere.
    EXPECT_FALSE(HapDevice::create(info("Kestrune", "BT-001"), "111-22-333", HapFileStorage(path()), {lamp()},
                                   &error, {&locked, {}}));
    EXPECT_EQ(file()["privateKey"].toString(), QString::fromLatin1(key.toBase64()));
    EXPECT_EQ(file()["setupCode"].toString(), "101-48-005");

    auto device = make({lamp()});
    ASSERT_TRUE(device) << error.toStdString();
    // With a working store, the identity is the file's own, and its secrets move into the store.
    EXPECT_EQ(device->deviceId(), "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(device->setupCode(), "101-48-005");
    EXPECT_EQ(device->longTermPrivateKey(), key);
    EXPECT_EQ(
        credentials.read(HapIdentity::CredentialService, HapIdentity::setupCodeAccount("AA:BB:CC:DD:EE:FF"))
            .secret,
        "101-48-005");
    // Once stored, both secret members leave the file while the rest, such as the AID mapping,
    // stays.
    EXPECT_FALSE(file().contains("privateKey"));
    EXPECT_FALSE(file().contains("setupCode"));
    EXPECT_EQ(file()["aidForAccessorySerialNumber"].toObject()["LED-001"].toInt(), 2);
}

TEST_F(DeviceTest, AnUnchangedConfigurationIsNotWrittenAgain)
{
    // Every write is a chance to lose the file; a new file takes a new inode.
    const auto inode = [this] {
        struct stat st
        {};
        // A stat() failure gives inode 0.
        return ::stat(QFile::encodeName(path()).constData(), &st) == 0 ? st.st_ino : 0;
    };
    ino_t written = 0;
    {
        auto device = make({lamp(), sensor("AAAA0001")});
        ASSERT_TRUE(device);
        written = inode();
        ASSERT_TRUE(device->addPairing({"controller", QByteArray(32, 'k'), true}));
        EXPECT_NE(inode(), written) << "a new pairing is stored";
        written = inode();
        ASSERT_TRUE(device->addPairing({"controller", QByteArray(32, 'k'), true}));
        // A pairing identical to the stored one causes no write.
        EXPECT_EQ(inode(), written) << "the same pairing again changes nothing";
    }
    auto again = make({lamp(), sensor("AAAA0001")});
    ASSERT_TRUE(again);
    EXPECT_EQ(inode(), written) << "a start with the same accessories does not rewrite the file";
    again.reset();
    auto changed = make({lamp(), sensor("AAAA0001"), sensor("AAAA0002")});
    ASSERT_TRUE(changed);
    // An added sensor does cause a write, and the number goes from 1 to 2.
    EXPECT_NE(inode(), written);
    EXPECT_EQ(file()["number"].toInt(), 2);
}

TEST_F(DeviceTest, AKeyThatBelongsToAnotherIdentityIsNoticed)
{
    QString id;
    {
        auto device = make({lamp()});
        ASSERT_TRUE(device);
        ASSERT_TRUE(device->addPairing({"controller", QByteArray(32, 'k'), true}));
        id = device->deviceId();
    }
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray paired = f.readAll();
    f.close();
    // Another key took this identity's entry (a hand edit, a keyring
    // restored from elsewhere).
    const QByteArray otherKey = HapCrypto::ed25519Generate().privateKey;
    // A new private key under the identity's account no longer matches it.
    credentials.write(HapIdentity::CredentialService, HapIdentity::privateKeyAccount(id),
                      QString::fromLatin1(otherKey.toBase64()));
    diagnostics.clear();

    auto device = make({lamp()});
    ASSERT_TRUE(device);
    ASSERT_FALSE(diagnostics.lines().isEmpty());
    EXPECT_EQ(diagnostics.lines().first(),
              QStringLiteral(
                  "[HomeKit] Error reading configuration data: the long-term key in the credential store "
                  "does not belong to the identity %1 in %2 (kept as %2.bad), using default "
                  "configuration instead")
                  .arg(id, path()));
    QFile bad(path() + ".bad");
    ASSERT_TRUE(bad.open(QIODevice::ReadOnly));
    // The old file is kept aside unchanged under the .bad name the message gives.
    EXPECT_EQ(bad.readAll(), paired);
    EXPECT_NE(device->deviceId(), id);
    EXPECT_TRUE(device->pairings().isEmpty());
    // The foreign key is not taken over; the new identity makes its own and records its public
    // key.
    EXPECT_NE(device->longTermPrivateKey(), otherKey);
    EXPECT_EQ(file()["longTermPublicKey"].toString(),
              QString::fromLatin1(device->longTermPublicKey().toBase64()));
}

TEST_F(DeviceTest, AFileWithoutThePublicKeyKeepsItsIdentityAndGainsIt)
{
    QString id;
    QByteArray publicKey;
    {
        auto device = make({lamp()});
        ASSERT_TRUE(device);
        id = device->deviceId();
        publicKey = device->longTermPublicKey();
    }
    QJsonObject earlier = file();
    // A file without the public key member is accepted without a diagnostic or .bad copy.
    earlier.remove("longTermPublicKey");
    writeFile(QJsonDocument(earlier).toJson(QJsonDocument::Compact));
    diagnostics.clear();

    auto device = make({lamp()});
    ASSERT_TRUE(device);
    EXPECT_TRUE(diagnostics.lines().isEmpty()) << diagnostics.lines().join('\n').toStdString();
    EXPECT_EQ(device->deviceId(), id);
    // The missing public key is filled in, matching the one the identity had before.
    EXPECT_EQ(file()["longTermPublicKey"].toString(), QString::fromLatin1(publicKey.toBase64()));
    EXPECT_FALSE(QFile::exists(path() + ".bad"));
}

TEST_F(DeviceTest, UnreachableCredentialStoreFailsAndTouchesNothing)
{
    QByteArray before;
    {
        auto device = make({lamp()});
        ASSERT_TRUE(device);
    }
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    before = f.readAll();
    f.close();
    const QString codeAccount =
        HapIdentity::setupCodeAccount(QJsonDocument::fromJson(before).object()["identifier"].toString());
    const auto storedCode = credentials.read(HapIdentity::CredentialService, codeAccount).secret;
    ASSERT_FALSE(storedCode.isEmpty());

    credentials.setAvailable(false);
    QString error;
    // The extra sensor makes this start need a write; with the store unreachable it must fail
    // instead.
    EXPECT_FALSE(make({lamp(), sensor("NEW")}, &error));
    EXPECT_TRUE(error.contains("credential store")) << error.toStdString();
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The file and the stored setup code are both as they were, and nothing is kept aside.
    EXPECT_EQ(f.readAll(), before);
    credentials.setAvailable(true);
    EXPECT_EQ(credentials.read(HapIdentity::CredentialService, codeAccount).secret, storedCode);
    EXPECT_FALSE(QFile::exists(path() + ".bad"));
}

TEST_F(DeviceTest, UnreadableFileFailsInsteadOfStartingOver)
{
    // A directory in place of the file cannot be read, so the start fails.
    ASSERT_TRUE(QDir(dir.path()).mkdir("hap.json")); // exists, cannot be read as a file
    QString error;
    EXPECT_FALSE(make({lamp()}, &error));
    EXPECT_FALSE(error.isEmpty());
    // Nothing is written to the store when the start fails this way.
    EXPECT_EQ(credentials.size(), 0);
}

struct BadFileCase
{
    const char *name;
    QByteArray content;
};

class UndecodableFile
    : public DeviceTest
    , public ::testing::WithParamInterface<BadFileCase>
{};

TEST_P(UndecodableFile, IsKeptAsideAndANewIdentityStarts)
{
    // Each case is written raw, then one start must keep it aside byte for byte and begin a new
    // identity.
    writeFile(GetParam().content);
    auto device = make({lamp()});
    ASSERT_TRUE(device);
    QFile bad(path() + ".bad");
    ASSERT_TRUE(bad.open(QIODevice::ReadOnly));
    EXPECT_EQ(bad.readAll(), GetParam().content);
    // The new identity starts over at configuration number 1.
    EXPECT_EQ(file()["number"].toInt(), 1);
    EXPECT_NE(device->deviceId(), "AA:BB:CC:DD:EE:FF");
    EXPECT_TRUE(diagnostics.lines().first().startsWith("[HomeKit] Error reading configuration data: "));
}

// A complete file without secrets or public key; the cases below are made from it.
const QByteArray good =
    R"({"aidForAccessorySerialNumber":{},"aidGenerator":{"lastAID":1},"identifier":"AA:BB:CC:DD:EE:FF","number":3,"pairings":[],"setupKey":"0ABC","stableHash":5})";

// Drops one member and returns the rest as indented JSON.
QByteArray without(const char *member)
{
    QJsonObject o = QJsonDocument::fromJson(good).object();
    o.remove(QLatin1String(member));
    return QJsonDocument(o).toJson();
}

INSTANTIATE_TEST_SUITE_P(
    Table, UndecodableFile,
    ::testing::Values(
        BadFileCase{"garbage", "not json at all"}, BadFileCase{"array", "[1,2]"},
        BadFileCase{"noNumber", without("number")}, BadFileCase{"noPairings", without("pairings")},
        BadFileCase{"noSetupKey", without("setupKey")},
        BadFileCase{"badIdentifier", QByteArray(good).replace("AA:BB", "AABB:")},
        BadFileCase{"oddPairings", QByteArray(good).replace("[]", "[\"QQ==\"]")},
        BadFileCase{"shortPublicKey",
                    QByteArray(good).replace("\"number\"", "\"longTermPublicKey\":\"QQ==\",\"number\"")},
        // Decodable, but its secrets are in neither place.
        BadFileCase{"secretsGone", good}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SetupCode, NeverForbiddenAndWellFormed)
{
    // A generator that first produces a forbidden code, then a valid one.
    QList<std::uint64_t> draws{111, 11, 111, 123, 45, 678, 7, 8, 9};
    // The range arguments are ignored and the draws are returned in order.
    auto scripted = [&](std::uint64_t, std::uint64_t) { return draws.takeFirst(); };
    // Drawn three at a time, 111-11-111 and 123-45-678 are both passed over. The third triple,
    // zero-padded to widths 3-2-3, is the result.
    EXPECT_EQ(HapSetupCode::generateCode(scripted), "007-08-009");
    for (int i = 0; i < 200; ++i) {
        const QString code = HapSetupCode::generateCode();
        EXPECT_TRUE(HapSetupCode::isWellFormed(code));
        EXPECT_FALSE(HapSetupCode::isForbidden(code));
    }
}

TEST(SetupCode, SetupIdentifierIsPaddedBase36)
{
    struct Case
    {
        std::uint64_t draw;
        const char *text;
    };
    // Four base-36 digits, zero-padded: 35 is "000Z", 36 is "0010", and 1679615, which is 36^4
    // minus 1, is "ZZZZ".
    for (const Case &c : {Case{35, "000Z"}, Case{36, "0010"}, Case{1, "0001"}, Case{1679615, "ZZZZ"}})
        EXPECT_EQ(HapSetupCode::generateSetupId([&](auto, auto) { return c.draw; }), c.text);
    std::uint64_t low = 0, high = 0;
    HapSetupCode::generateSetupId([&](auto l, auto h) {
        low = l;
        high = h;
        return l;
    });
    // Draws are asked for in 1 to 1679615, so "0000" never comes out.
    EXPECT_EQ(low, 1u);
    EXPECT_EQ(high, 1679615u);
}

TEST(SetupCode, DeviceIdentifierIsSixUpperCaseHexBytes)
{
    std::uint64_t next = 0xA5;
    // Each draw is one byte in upper-case hex: 0xA5 through 0xAA, joined by colons.
    EXPECT_EQ(HapSetupCode::generateDeviceId([&](auto, auto) { return next++; }), "A5:A6:A7:A8:A9:AA");
    EXPECT_TRUE(HapSetupCode::isWellFormedDeviceId(HapSetupCode::generateDeviceId()));
}

} // namespace

namespace {

// The HomeKit reset: the pairing file and both secrets go, and nothing the
// device is asked to do afterwards (a new accessory, a pairing) brings the
// old identity back.
TEST_F(DeviceTest, AnErasedDeviceForgetsItsIdentityForGood)
{
    auto device = make({lamp()});
    ASSERT_TRUE(device);
    ASSERT_TRUE(QFile::exists(path()));
    const QString id = device->deviceId();
    // Erasing removes the file and every entry the store holds.
    EXPECT_TRUE(device->erase());
    EXPECT_FALSE(QFile::exists(path()));
    EXPECT_EQ(credentials.size(), 0);

    // Adding an accessory still succeeds after erase, but nothing is written.
    EXPECT_TRUE(device->addAccessories({tv("TV-1")}));
    HapPairing controller;
    controller.identifier = "controller";
    controller.publicKey = QByteArray(32, 'k');
    (void)device->addPairing(controller); // whatever it answers, nothing may be written
    EXPECT_FALSE(QFile::exists(path()));
    EXPECT_EQ(credentials.read(HapIdentity::CredentialService, HapIdentity::setupCodeAccount(id)).status,
              CredentialStore::Status::NotFound);

    // The next start is a first start: a new identity.
    const QString oldId = device->deviceId();
    device.reset();
    auto fresh = make({lamp()});
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->deviceId(), oldId);
}

} // namespace

namespace {

TEST_F(DeviceTest, AnEraseThatCannotReachTheCredentialStoreSaysSo)
{
    auto device = make({lamp()});
    ASSERT_TRUE(device);
    credentials.setAvailable(false);
    diagnostics.clear();
    EXPECT_FALSE(device->erase());
    EXPECT_FALSE(QFile::exists(path())); // the file goes all the same
    // Only lines with this prefix are counted, since other diagnostics may appear too.
    int lines = 0;
    for (const QString &line : diagnostics.lines())
        lines += line.startsWith(QStringLiteral("[HomeKit] Could not delete the ")) ? 1 : 0;
    EXPECT_EQ(lines, 4); // the identity's two entries and the two names of earlier installations
}

} // namespace

namespace {

// Every restart would otherwise give another 100 guesses at the setup code.
TEST_F(DeviceTest, FailedSetupAttemptsStayWithTheIdentityUntilItIsReset)
{
    {
        auto device = make({lamp()});
        ASSERT_TRUE(device);
        // The member is absent until the first failed attempt is counted.
        EXPECT_FALSE(file().contains("failedSetupAttempts"));
        for (int i = 0; i < 3; ++i)
            device->countFailedSetupAttempt();
        // Each counted attempt is written at once, so three calls leave 3 in the file.
        EXPECT_EQ(file()["failedSetupAttempts"].toInt(), 3);
    }
    auto again = make({lamp()});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->failedSetupAttempts(), 3);
    // toJson() writes indented JSON with a space after each colon, which this text replacement
    // depends on.
    writeFile(QJsonDocument(file()).toJson().replace("\"failedSetupAttempts\": 3",
                                                     "\"failedSetupAttempts\": \"3\""));
    again.reset();

    // A count that cannot be read is no count: the identity is set aside.
    auto fresh = make({lamp()});
    ASSERT_TRUE(fresh);
    // The new identity starts with a count of 0, and the unreadable file is kept aside.
    EXPECT_EQ(fresh->failedSetupAttempts(), 0);
    EXPECT_TRUE(QFile::exists(path() + ".bad"));
    fresh->countFailedSetupAttempt();
    // A count made after the start does not survive erase: the next start shows 0.
    EXPECT_TRUE(fresh->erase());
    fresh.reset();
    auto afterReset = make({lamp()});
    ASSERT_TRUE(afterReset);
    EXPECT_EQ(afterReset->failedSetupAttempts(), 0);
}

} // namespace
