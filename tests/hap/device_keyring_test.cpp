// The bridge device's two secrets in a real Secret Service (with-keyring).
#include "hap/HapDevice.h"

#include "fakes/CapturedDiagnostics.h"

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

} // namespace
