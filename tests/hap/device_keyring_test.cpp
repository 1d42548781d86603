// The bridge device's two secrets in a real Secret Service (with-keyring).
#include "hap/HapDevice.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/KeyringLock.h"
#include "hap/HapCrypto.h"
#include "platform/CredentialStore.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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
                                        &error);
        ASSERT_TRUE(device) << error.toStdString();
        deviceId = device->deviceId();
        EXPECT_EQ(lookup(HapDevice::SetupCodeAccount), "518-27-364");
        EXPECT_EQ(QByteArray::fromBase64(lookup(HapDevice::PrivateKeyAccount).toLatin1()),
                  device->longTermPrivateKey());
    }
    QFile file(dir.filePath("hap.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    EXPECT_FALSE(content.contains("518-27-364"));

    diagnostics.clear();
    auto again = HapDevice::create(bridge, "999-11-222", HapFileStorage(dir.filePath("hap.json")), {}, &error);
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

std::unique_ptr<HapDevice> start(const QString &path, QString *error)
{
    return HapDevice::create(kBridge, "518-27-364", HapFileStorage(path), {}, error);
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
    ASSERT_EQ(CredentialStore::standard().write(
                  HapDevice::CredentialService, HapDevice::PrivateKeyAccount,
                  QString::fromLatin1(HapCrypto::ed25519Generate().privateKey.toBase64())),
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
    EXPECT_EQ(QByteArray::fromBase64(lookup(HapDevice::PrivateKeyAccount).toLatin1()), device->longTermPrivateKey());
}

} // namespace
