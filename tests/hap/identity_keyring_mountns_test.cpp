// A new bridge identity on a full disk, beside a real Secret Service: the
// bridge tries again every minute, and no attempt may leave secrets behind
// for a pairing file that was never written.
#include "hap/HapDevice.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/ScratchFileSystem.h"
#include "platform/SecretServiceCredentialStore.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

// The accounts of every entry the bridge keeps, as another client of the
// keyring lists them.
QStringList bridgeAccounts()
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels); // it prints the attributes on stderr
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("service"),
                HapIdentity::CredentialService});
    if (!tool.waitForFinished(20000))
        return {QStringLiteral("<secret-tool timed out>")};
    QStringList accounts;
    for (const QString &line : QString::fromUtf8(tool.readAll()).split(u'\n'))
        if (line.startsWith(QLatin1String("attribute.account = ")))
            accounts << line.mid(20);
    return accounts;
}

std::unique_ptr<HapDevice> start(const QString &path, CredentialStore &credentials, QString *error)
{
    return HapDevice::create({"Kestrune", "BT-001", "unknown", "unknown", "1"}, "314-15-926",
                             HapFileStorage(path), {}, error, {&credentials, {}});
}

TEST(IdentityFaults, ANewIdentityThatCannotBeWrittenLeavesNoSecretsBehind)
{
    ScratchFileSystem fs;
    ASSERT_TRUE(fs.ok()) << fs.error().toStdString();
    SecretServiceCredentialStore keyring;
    const QString path = fs.filePath("hap.json");
    fs.fill();
    CapturedDiagnostics diagnostics;
    QString error;
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_FALSE(start(path, keyring, &error));
        EXPECT_EQ(error, "Cannot write " + path + ": No space left on device");
        EXPECT_EQ(bridgeAccounts().join(", ").toStdString(), "") << "orphan secrets";
    }
    EXPECT_FALSE(QFile::exists(path));

    fs.release();
    auto device = start(path, keyring, &error);
    ASSERT_TRUE(device) << error.toStdString();
    QStringList accounts = bridgeAccounts();
    accounts.sort();
    EXPECT_EQ(accounts.join(", ").toStdString(),
              (HapIdentity::privateKeyAccount(device->deviceId()) + ", "
               + HapIdentity::setupCodeAccount(device->deviceId()))
                  .toStdString());
    EXPECT_TRUE(device->erase()); // the keyring outlives the test
}

} // namespace
