// The bridge device's two secrets in a real Secret Service (with-keyring).
#include "hap/HapDevice.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/KeyringLock.h"
#include "hap/HapCrypto.h"
#include "platform/CredentialStore.h"

#include "fakes/MemoryCredentialStore.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

QString lookup(const QString &account)
{
    QProcess p;
    p.start("secret-tool", {"lookup", "service", HapDevice::CredentialService, "account", account});
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

TEST(DeviceKeyring, SecretsLiveInTheKeyringAndSurviveARestart)
{
    CapturedDiagnostics diagnostics;
    QTemporaryDir dir;
    const HapInformation bridge{"Kestrune", "BT-001", "unknown", "unknown", "1"};
    QString error, deviceId;
    {
        auto device = HapDevice::create(bridge, "518-27-364", HapFileStorage(dir.filePath("hap.json")), {},
                                        &error, {&CredentialStore::standard(), {}});
        ASSERT_TRUE(device) << error.toStdString();
        deviceId = device->deviceId();
        EXPECT_EQ(lookup(HapDevice::setupCodeAccount(deviceId)), "518-27-364");
        EXPECT_EQ(QByteArray::fromBase64(lookup(HapDevice::privateKeyAccount(deviceId)).toLatin1()),
                  device->longTermPrivateKey());
    }
    QFile file(dir.filePath("hap.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    EXPECT_FALSE(content.contains("518-27-364"));

    diagnostics.clear();
    auto again = HapDevice::create(bridge, "999-11-222", HapFileStorage(dir.filePath("hap.json")), {}, &error,
                                   {&CredentialStore::standard(), {}});
    ASSERT_TRUE(again) << error.toStdString();
    EXPECT_EQ(again->deviceId(), deviceId);
    EXPECT_EQ(again->setupCode(), "518-27-364");
    EXPECT_TRUE(diagnostics.lines().isEmpty());
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

const HapInformation kBridge{"Kestrune", "BT-001", "unknown", "unknown", "1"};

std::unique_ptr<HapDevice> start(const QString &path, QString *error,
                                 CredentialStore &credentials = CredentialStore::standard())
{
    return HapDevice::create(kBridge, "518-27-364", HapFileStorage(path), {}, error, {&credentials, {}});
}

void put(const QString &path, const QByteArray &data)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(data), data.size());
}

// A paired identity in a fresh file; its device identifier.
QString pairedIdentity(const QString &path)
{
    QString error;
    auto device = start(path, &error);
    EXPECT_TRUE(device) << error.toStdString();
    if (!device)
        return {};
    EXPECT_TRUE(device->addPairing({"controller", QByteArray(32, 'k'), true}));
    return device->deviceId();
}

TEST(DeviceKeyring, ALockedKeyringStopsTheStartAndTouchesNothing)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("hap.json");
    const QString deviceId = pairedIdentity(path);
    const QByteArray paired = contents(path);
    QString error;
    {
        KeyringLock lock;
        ASSERT_TRUE(lock.locked());
        CapturedDiagnostics diagnostics;
        EXPECT_FALSE(start(path, &error));
        EXPECT_EQ(error, "The credential store cannot be reached: the keyring is locked");
        EXPECT_FALSE(diagnostics.lines().join('\n').contains("Error reading configuration data"));
        EXPECT_EQ(contents(path), paired);
        EXPECT_FALSE(QFile::exists(path + ".bad"));
    }
    auto device = start(path, &error);
    ASSERT_TRUE(device) << error.toStdString();
    EXPECT_EQ(device->deviceId(), deviceId);
    EXPECT_EQ(device->pairings().size(), 1);
}

TEST(DeviceKeyring, AKeyringEntryOfAnotherIdentityStartsAFreshOne)
{
    CapturedDiagnostics diagnostics;
    QTemporaryDir dir;
    const QString path = dir.filePath("hap.json");
    const QString deviceId = pairedIdentity(path);
    const QByteArray before = contents(path);
    const QString otherKey = QString::fromLatin1(HapCrypto::ed25519Generate().privateKey.toBase64());
    ASSERT_EQ(CredentialStore::standard().write(HapDevice::CredentialService, HapDevice::privateKeyAccount(deviceId),
                                                otherKey),
              CredentialStore::Status::Ok);
    diagnostics.clear();

    QString error;
    auto device = start(path, &error);
    ASSERT_TRUE(device) << error.toStdString();
    EXPECT_NE(device->deviceId(), deviceId);
    EXPECT_TRUE(device->pairings().isEmpty());
    EXPECT_TRUE(diagnostics.contains(
        QStringLiteral("Error reading configuration data: the long-term key in the credential store does not "
                       "belong to the identity %1 in %2 (kept as %2.bad), using default configuration instead")
            .arg(deviceId, path)))
        << diagnostics.lines().join('\n').toStdString();
    EXPECT_EQ(contents(path + ".bad"), before);
    EXPECT_EQ(QByteArray::fromBase64(lookup(HapDevice::privateKeyAccount(device->deviceId())).toLatin1()),
              device->longTermPrivateKey());
    EXPECT_EQ(lookup(HapDevice::privateKeyAccount(deviceId)), otherKey) << "what was there stays";
}

struct Damage
{
    const char *name;
    std::function<QByteArray(const QByteArray &)> apply;
};

// Whatever made the pairing file unusable, the identity it named keeps its
// secrets: once the file is repaired and put back (the program stopped),
// the bridge is the old one again, with its pairings.
TEST(DeviceKeyring, ADamagedFileNeverCostsTheKeptIdentitysSecrets)
{
    const Damage damages[] = {
        {"truncated", [](const QByteArray &good) { return good.left(good.size() / 2); }},
        {"not JSON", [](const QByteArray &) { return QByteArray("\x01\x02 not json"); }},
        {"a member of the wrong type",
         [](const QByteArray &good) {
             QJsonObject o = QJsonDocument::fromJson(good).object();
             o.insert("number", "1");
             return QJsonDocument(o).toJson(QJsonDocument::Compact);
         }},
        {"padded past the size limit",
         [](const QByteArray &good) { return good + QByteArray(HapFileStorage::MaxSize, ' '); }},
    };
    for (const Damage &damage : damages) {
        SCOPED_TRACE(damage.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("hap.json");
        const QString oldId = pairedIdentity(path);
        const QByteArray good = contents(path);
        const QString oldKey = lookup(HapDevice::privateKeyAccount(oldId));
        ASSERT_FALSE(oldKey.isEmpty());
        const QByteArray damaged = damage.apply(good);
        put(path, damaged);

        CapturedDiagnostics diagnostics;
        QString error;
        {
            auto fresh = start(path, &error);
            ASSERT_TRUE(fresh) << error.toStdString();
            EXPECT_NE(fresh->deviceId(), oldId);
            EXPECT_TRUE(diagnostics.contains(QStringLiteral(
                "[HomeKit] The bridge has a new identity: Home apps that were paired with it before must add it again")))
                << diagnostics.lines().join('\n').toStdString();
            EXPECT_EQ(contents(path + ".bad"), damaged);
        }
        EXPECT_EQ(lookup(HapDevice::privateKeyAccount(oldId)), oldKey);
        EXPECT_EQ(lookup(HapDevice::setupCodeAccount(oldId)), "518-27-364");

        put(path, good); // repaired by hand
        auto back = start(path, &error);
        ASSERT_TRUE(back) << error.toStdString();
        EXPECT_EQ(back->deviceId(), oldId);
        EXPECT_EQ(back->longTermPrivateKey(), QByteArray::fromBase64(oldKey.toLatin1()));
        EXPECT_EQ(back->pairings().size(), 1);
    }
}

// A start with an empty keyring (another session, a new login keyring) sets
// the file aside; with the user's keyring back, the kept file put in place
// of hap.json brings the old identity back.
TEST(DeviceKeyring, AKeptFilePutBackWithTheKeyringBringsTheIdentityBack)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("hap.json");
    const QString oldId = pairedIdentity(path);
    const QByteArray paired = contents(path);
    QString error;
    {
        MemoryCredentialStore empty;
        CapturedDiagnostics diagnostics;
        auto fresh = start(path, &error, empty);
        ASSERT_TRUE(fresh) << error.toStdString();
        EXPECT_NE(fresh->deviceId(), oldId);
        EXPECT_TRUE(diagnostics.contains(QStringLiteral(
            "[HomeKit] The bridge has a new identity: Home apps that were paired with it before must add it again")));
    }
    {
        // A second set-aside never replaces the first kept file.
        MemoryCredentialStore empty;
        ASSERT_TRUE(start(path, &error, empty)) << error.toStdString();
    }
    EXPECT_EQ(contents(path + ".bad"), paired);
    ASSERT_TRUE(QFile::exists(path + ".bad.2"));

    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QFile::copy(path + ".bad", path));
    auto back = start(path, &error);
    ASSERT_TRUE(back) << error.toStdString();
    EXPECT_EQ(back->deviceId(), oldId);
    EXPECT_EQ(back->pairings().size(), 1);
}

// Installations before per-identity names kept the secrets under two fixed
// names: they are read, moved to the identity's own names and removed.
TEST(DeviceKeyring, SecretsUnderTheEarlierNamesMoveToTheIdentitysOwn)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("hap.json");
    const QString id = pairedIdentity(path);
    CredentialStore &keyring = CredentialStore::standard();
    const QString key = lookup(HapDevice::privateKeyAccount(id));
    ASSERT_EQ(keyring.write(HapDevice::CredentialService, HapDevice::PrivateKeyAccount, key), CredentialStore::Status::Ok);
    ASSERT_EQ(keyring.write(HapDevice::CredentialService, HapDevice::SetupCodeAccount, "518-27-364"),
              CredentialStore::Status::Ok);
    for (const QString &account : {HapDevice::privateKeyAccount(id), HapDevice::setupCodeAccount(id)})
        ASSERT_EQ(keyring.remove(HapDevice::CredentialService, account), CredentialStore::Status::Ok);

    CapturedDiagnostics diagnostics;
    QString error;
    auto device = start(path, &error);
    ASSERT_TRUE(device) << error.toStdString();
    EXPECT_EQ(device->deviceId(), id);
    EXPECT_EQ(device->pairings().size(), 1);
    EXPECT_TRUE(diagnostics.lines().isEmpty()) << diagnostics.lines().join('\n').toStdString();
    EXPECT_EQ(lookup(HapDevice::privateKeyAccount(id)), key);
    EXPECT_EQ(lookup(HapDevice::setupCodeAccount(id)), "518-27-364");
    EXPECT_EQ(keyring.read(HapDevice::CredentialService, HapDevice::PrivateKeyAccount).status,
              CredentialStore::Status::NotFound);
    EXPECT_EQ(keyring.read(HapDevice::CredentialService, HapDevice::SetupCodeAccount).status,
              CredentialStore::Status::NotFound);
}

} // namespace
