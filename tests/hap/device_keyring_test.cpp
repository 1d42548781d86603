// The bridge device's two secrets in a real Secret Service (with-keyring).
#include "hap/HapDevice.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/KeyringLock.h"
#include "hap/HapCrypto.h"
#include "platform/SecretServiceCredentialStore.h"

#include "fakes/MemoryCredentialStore.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Reads the account's secret from the Secret Service with secret-tool, so each check sees what the
// daemon holds, not what SecretServiceCredentialStore reports.
QString lookup(const QString &account)
{
    QProcess p;
    p.start("secret-tool", {"lookup", "service", HapIdentity::CredentialService, "account", account});
    // A secret-tool still running after ten seconds is killed and reaped. The lookup then gives an
    // empty string, so a stuck daemon fails the comparison instead of hanging the test.
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// An unopenable file reads as "<missing>", which matches no expected JSON content.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

const HapInformation kBridge{"Kestrune", "BT-001", "unknown", "unknown", "1"};

// The bridge over the file at `path`; `setupCode` is a new identity's.
std::unique_ptr<HapDevice> start(const QString &path, QString *error, CredentialStore &credentials,
                                 const QString &setupCode = QStringLiteral("518-27-364"))
{
    // No accessories are passed: these tests look only at the identity, its secrets and its
    // pairings. A stored setup code wins over the argument, as the restart test shows.
    return HapDevice::create(kBridge, setupCode, HapFileStorage(path), {}, error, {&credentials, {}});
}

// A failed ASSERT here returns only from this helper; the calling test goes on.
void put(const QString &path, const QByteArray &data)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(data), data.size());
}

// A paired identity in a fresh file; its device identifier.
QString pairedIdentity(const QString &path, CredentialStore &credentials)
{
    // EXPECT rather than ASSERT, since gtest's fatal assertions need a void function. A failed
    // start returns an empty identifier.
    QString error;
    auto device = start(path, &error, credentials);
    EXPECT_TRUE(device) << error.toStdString();
    if (!device)
        return {};
    // The device ends on return, leaving the file as this pairing wrote it.
    EXPECT_TRUE(device->addPairing({"controller", QByteArray(32, 'k'), true}));
    return device->deviceId();
}

// A fresh folder whose hap.json holds a paired identity, its secrets in `keyring`.
struct PairedFile
{
    explicit PairedFile(CredentialStore &keyring)
        : keyring(keyring)
    {
    }

    CredentialStore &keyring;
    QTemporaryDir dir;
    // Members initialise in declaration order: directory, then its path, then the identity made
    // there, then its bytes. Reordering breaks the fixture.
    const QString path = dir.filePath("hap.json");
    const QString id = pairedIdentity(path, keyring);
    const QByteArray paired = contents(path);
};

const QString kNewIdentityLine = QStringLiteral(
    "[HomeKit] The bridge has a new identity: Home apps that were paired with it before must add it again");

TEST(DeviceKeyring, SecretsLiveInTheKeyringAndSurviveARestart)
{
    SecretServiceCredentialStore keyring;
    CapturedDiagnostics diagnostics;
    QTemporaryDir dir;
    const QString path = dir.filePath("hap.json");
    QString error, deviceId;
    {
        auto device = start(path, &error, keyring);
        ASSERT_TRUE(device) << error.toStdString();
        deviceId = device->deviceId();
        EXPECT_EQ(lookup(HapIdentity::setupCodeAccount(deviceId)), "518-27-364");
        // The keyring holds the key as base64 text, so it is decoded before comparing bytes.
        EXPECT_EQ(QByteArray::fromBase64(lookup(HapIdentity::privateKeyAccount(deviceId)).toLatin1()),
                  device->longTermPrivateKey());
    }
    ASSERT_TRUE(QFile::exists(path));
    EXPECT_FALSE(contents(path).contains("518-27-364"));

    diagnostics.clear();
    // A different code is offered on purpose: the stored code must win, and no diagnostic may
    // appear.
    auto again = start(path, &error, keyring, QStringLiteral("999-11-222"));
    ASSERT_TRUE(again) << error.toStdString();
    EXPECT_EQ(again->deviceId(), deviceId);
    EXPECT_EQ(again->setupCode(), "518-27-364");
    EXPECT_TRUE(diagnostics.lines().isEmpty());
}

// Locked while the program runs (a screen lock), or loaded locked by a
// daemon that started without the login password (a reboot, an automatic
// login): either way the identity only waits behind the lock.
struct Lock
{
    const char *name;
    std::function<bool()> lock;
};

TEST(DeviceKeyring, ALockedKeyringStopsTheStartAndTouchesNothing)
{
    SecretServiceCredentialStore keyring;
    const Lock locks[] = {
        {"locked", [] { return KeyringLock::lockLogin(); }},
        {"loaded locked", [] { return KeyringLock::restartLocked(); }},
    };
    for (const Lock &how : locks) {
        SCOPED_TRACE(how.name);
        // Each kind of lock gets a new identity, made while the keyring is still open.
        const PairedFile file{keyring};
        QString error;
        ASSERT_TRUE(how.lock());
        for (int attempt = 0; attempt < 2; ++attempt) { // the bridge retries every minute
            CapturedDiagnostics diagnostics;
            // A locked keyring is an unreachable store, not a damaged file. Each attempt fails
            // alike, logs nothing, and leaves the file unchanged with no .bad copy.
            EXPECT_FALSE(start(file.path, &error, keyring));
            EXPECT_EQ(error, "The credential store cannot be reached: the keyring is locked");
            EXPECT_TRUE(diagnostics.lines().isEmpty()) << diagnostics.lines().join('\n').toStdString();
            EXPECT_EQ(contents(file.path), file.paired);
            EXPECT_FALSE(QFile::exists(file.path + ".bad"));
        }
        // Unlocking also lets the next iteration's PairedFile store its secrets.
        ASSERT_TRUE(KeyringLock::unlock());
        auto device = start(file.path, &error, keyring);
        ASSERT_TRUE(device) << error.toStdString();
        EXPECT_EQ(device->deviceId(), file.id);
        EXPECT_EQ(device->longTermPrivateKey(),
                  QByteArray::fromBase64(lookup(HapIdentity::privateKeyAccount(file.id)).toLatin1()));
        EXPECT_EQ(device->pairings().size(), 1);
    }
}

TEST(DeviceKeyring, AKeyringEntryOfAnotherIdentityStartsAFreshOne)
{
    SecretServiceCredentialStore keyring;
    CapturedDiagnostics diagnostics;
    const PairedFile file{keyring};
    const QString &path = file.path;
    const QString &deviceId = file.id;
    // A new key under this identity's account no longer matches it.
    const QString otherKey = QString::fromLatin1(HapCrypto::ed25519Generate().privateKey.toBase64());
    ASSERT_EQ(
        keyring.write(HapIdentity::CredentialService, HapIdentity::privateKeyAccount(deviceId), otherKey),
        CredentialStore::Status::Ok);
    // Cleared so only the restart's lines are checked.
    diagnostics.clear();

    QString error;
    auto device = start(path, &error, keyring);
    ASSERT_TRUE(device) << error.toStdString();
    EXPECT_NE(device->deviceId(), deviceId);
    EXPECT_TRUE(device->pairings().isEmpty());
    EXPECT_TRUE(diagnostics.contains(
        QStringLiteral(
            "[HomeKit] Error reading configuration data: the long-term key in the credential store does not "
            "belong to the identity %1 in %2 (kept as %2.bad), using default configuration instead")
            .arg(deviceId, path)))
        << diagnostics.lines().join('\n').toStdString();
    // The old file is kept aside byte for byte under the .bad name the message gives.
    EXPECT_EQ(contents(path + ".bad"), file.paired);
    EXPECT_EQ(QByteArray::fromBase64(lookup(HapIdentity::privateKeyAccount(device->deviceId())).toLatin1()),
              device->longTermPrivateKey());
    // The foreign entry under the old account is left as it was.
    EXPECT_EQ(lookup(HapIdentity::privateKeyAccount(deviceId)), otherKey) << "what was there stays";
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
    SecretServiceCredentialStore keyring;
    const Damage damages[] = {
        {"truncated", [](const QByteArray &good) { return good.left(good.size() / 2); }},
        {"not JSON", [](const QByteArray &) { return QByteArray("\x01\x02 not json"); }},
        {"a member of the wrong type",
         [](const QByteArray &good) {
             QJsonObject o = QJsonDocument::fromJson(good).object();
             // The configuration number as a string instead of an integer.
             o.insert("number", "1");
             return QJsonDocument(o).toJson(QJsonDocument::Compact);
         }},
        {"padded past the size limit",
         [](const QByteArray &good) { return good + QByteArray(HapFileStorage::MaxSize, ' '); }},
    };
    for (const Damage &damage : damages) {
        SCOPED_TRACE(damage.name);
        const PairedFile file{keyring};
        const QString &path = file.path;
        const QString &oldId = file.id;
        const QByteArray &good = file.paired;
        // Read before the damage, to compare after the fresh start and again after the repair.
        const QString oldKey = lookup(HapIdentity::privateKeyAccount(oldId));
        ASSERT_FALSE(oldKey.isEmpty());
        const QByteArray damaged = damage.apply(good);
        put(path, damaged);

        CapturedDiagnostics diagnostics;
        QString error;
        {
            auto fresh = start(path, &error, keyring);
            ASSERT_TRUE(fresh) << error.toStdString();
            EXPECT_NE(fresh->deviceId(), oldId);
            EXPECT_TRUE(diagnostics.contains(kNewIdentityLine))
                << diagnostics.lines().join('\n').toStdString();
            // The damaged bytes, not the good ones, are what is kept aside.
            EXPECT_EQ(contents(path + ".bad"), damaged);
        }
        EXPECT_EQ(lookup(HapIdentity::privateKeyAccount(oldId)), oldKey);
        // The setup code is still pairedIdentity's default.
        EXPECT_EQ(lookup(HapIdentity::setupCodeAccount(oldId)), "518-27-364");

        put(path, good); // repaired by hand
        auto back = start(path, &error, keyring);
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
    SecretServiceCredentialStore keyring;
    const PairedFile file{keyring};
    const QString &path = file.path;
    const QString &oldId = file.id;
    QString error;
    {
        // An empty store holds none of the identity's secrets, so the file decodes but is set
        // aside.
        MemoryCredentialStore empty;
        CapturedDiagnostics diagnostics;
        auto fresh = start(path, &error, empty);
        ASSERT_TRUE(fresh) << error.toStdString();
        EXPECT_NE(fresh->deviceId(), oldId);
        EXPECT_TRUE(diagnostics.contains(kNewIdentityLine));
    }
    {
        // A second set-aside never replaces the first kept file.
        MemoryCredentialStore empty;
        // The file now names the first empty store's identity, whose secrets went with that store.
        // It is set aside again, as .bad.2, and .bad stays as it was.
        ASSERT_TRUE(start(path, &error, empty)) << error.toStdString();
    }
    EXPECT_EQ(contents(path + ".bad"), file.paired);
    ASSERT_TRUE(QFile::exists(path + ".bad.2"));

    // QFile::copy does not overwrite an existing file, so hap.json is removed first.
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QFile::copy(path + ".bad", path));
    // The real keyring still holds the entries that the kept file's identity matches.
    auto back = start(path, &error, keyring);
    ASSERT_TRUE(back) << error.toStdString();
    EXPECT_EQ(back->deviceId(), oldId);
    EXPECT_EQ(back->pairings().size(), 1);
}

} // namespace
