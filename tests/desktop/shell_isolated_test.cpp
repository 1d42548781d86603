#include "desktop/panel/FloatingPanel.h"
#include "desktop/shell/AppDelegate.h"
#include "fakes/CapturedDiagnostics.h"
#include "fakes/FakeStatusItem.h"
#include "fakes/MemoryCredentialStore.h"
#include "fakes/Waiting.h"
#include "hap/HapDevice.h"
#include "hub/BluetoothScanner.h"
#include "hub/SensorStore.h"
#include "hub/Televisions.h"
#include "platform/BonjourAvahi.h"
#include "platform/LoginItemAutostart.h"
#include "platform/Paths.h"
#include "platform/QtScheduler.h"
#include "platform/ScreenLayoutQt.h"
#include "platform/SettingsPreferences.h"
#include "publishing/HomeKitBridge.h"

#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

// The whole program, in a private network namespace: the real hub, web
// server, HomeKit bridge, login item and Bluetooth scanner (without a system
// bus), on free loopback ports.
namespace {

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QByteArray get(quint16 port, const QByteArray &path)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return {};
    socket.write("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    QByteArray answer;
    while (socket.waitForReadyRead(5000))
        answer += socket.readAll();
    return answer;
}

TEST(Shell, StartsEverythingInOrderAndResetsHomeKit)
{
    CapturedDiagnostics log;
    // The real platform, as the program's entry builds it.
    SettingsPreferences preferences;
    LoginItemAutostart loginItem; // the test's own autostart folder
    ScreenLayoutQt screens;
    QtScheduler scheduler;
    BonjourAvahi bonjour; // inside the namespace, whatever daemon answers there
    ASSERT_TRUE(preferences.setValue(AppDelegate::webServerEnabledKey, true));
    ASSERT_TRUE(preferences.setValue(AppDelegate::didRegisterLoginItemKey,
                                     false)); // a first launch, also when repeated
    const quint16 webPort = freePort();
    const quint16 hapPort = freePort();

    int terminations = 0;
    AppEnvironment env;
    env.preferences = &preferences;
    env.loginItem = &loginItem;
    env.screens = &screens;
    env.scheduler = &scheduler;
    env.makeStatusItem = [] { return std::make_unique<FakeStatusItem>(); };
    env.confirm = [](const QString &, const QString &, const QString &, const QString &) { return true; };
    env.terminate = [&] { ++terminations; };
    env.webServerOptions.address = QHostAddress::LocalHost;
    env.webServerOptions.port = webPort;
    env.hapPort = hapPort;
    MemoryCredentialStore credentials; // no Secret Service inside the namespace
    env.credentials = &credentials;
    env.bonjour = &bonjour;
    auto owned = std::make_unique<AppDelegate>(std::move(env));
    AppDelegate &app = *owned;
    app.applicationDidFinishLaunching();
    ASSERT_TRUE(waitFor([&] { return app.scanner() != nullptr; }, 10000));

    // The login item went into the (test's own) autostart folder.
    // (This test program runs from the build tree, which the line names.)
    const QStringList loginLines = log.lines().filter(
        QRegularExpression(QStringLiteral("^\\[Login\\] Registered to open at login( \\(.*\\))?$")));
    EXPECT_EQ(loginLines.size(), 1) << log.lines().join(QStringLiteral("\n")).toStdString();
    EXPECT_TRUE(QFile::exists(qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart/kestrune.desktop"));

    // The web server answers.
    ASSERT_NE(app.webServer(), nullptr);
    EXPECT_EQ(app.webServer()->port(), webPort);
    EXPECT_TRUE(get(webPort, "/").startsWith("HTTP/1.1 200"));

    // The bridge runs, shows the hub's lamp, and its pairing code reached the
    // hub but not the log.
    auto bridge = std::dynamic_pointer_cast<HomeKitBridge>(app.store().bridge());
    ASSERT_TRUE(bridge) << log.lines().join(QStringLiteral("\n")).toStdString();
    EXPECT_EQ(bridge->lamp(), &app.lamp());
    EXPECT_EQ(bridge->port(), hapPort);
    ASSERT_TRUE(app.store().homekitSetupCode().has_value());
    EXPECT_EQ(*app.store().homekitSetupCode(), bridge->setupCode());
    for (const QString &line : log.lines())
        EXPECT_FALSE(line.contains(bridge->setupCode())) << line.toStdString();
    QTcpSocket hap;
    hap.connectToHost(QHostAddress::LocalHost, hapPort);
    EXPECT_TRUE(hap.waitForConnected(5000));
    hap.abort();

    // The television search runs (inside this namespace only).
    EXPECT_TRUE(app.televisions().scanner());

    // Start-up order: login item, then the bridge; the scanner last.
    const QStringList lines = log.lines();
    const qsizetype login = lines.indexOf(loginLines.value(0));
    const qsizetype bridgeLine = lines.indexOf(QStringLiteral("[HomeKit] Bridge started"));
    EXPECT_GE(login, 0);
    EXPECT_GT(bridgeLine, login);

    // No home data exists on this platform, and no line pretends otherwise.
    EXPECT_FALSE(log.contains(QStringLiteral("[HomePod] HMHomeManager initialized, delegate set")));

    // Reset: the accessory server stops, the pairing file and both secrets
    // go, and the program ends.
    const QString hapFile = Paths::appSupportFile(QStringLiteral("hap.json"));
    ASSERT_TRUE(waitFor([&] { return QFile::exists(hapFile); }, 5000));
    const QString service = QStringLiteral("Kestrune HomeKit bridge");
    const QString deviceId = bridge->device().deviceId();
    const QStringList accounts{HapIdentity::privateKeyAccount(deviceId),
                               HapIdentity::setupCodeAccount(deviceId)};
    ASSERT_EQ(credentials.read(service, accounts[1]).status, CredentialStore::Status::Ok);
    app.resetHomeKit();
    EXPECT_FALSE(QFile::exists(hapFile));
    EXPECT_TRUE(log.contains(QStringLiteral("[HomeKit] Deleted hap.json")));
    EXPECT_EQ(terminations, 1);
    for (const QString &account : accounts)
        EXPECT_EQ(credentials.read(service, account).status, CredentialStore::Status::NotFound);
    QTcpSocket afterReset;
    afterReset.connectToHost(QHostAddress::LocalHost, hapPort);
    EXPECT_FALSE(afterReset.waitForConnected(2000)); // the accessory server is gone

    // What the hub does before the program has ended (a sensor published to
    // HomeKit, a television found) cannot write the old identity back.
    SensorReading late;
    late.id = QUuid::createUuid();
    late.name = QStringLiteral("GVH5075_LATE");
    late.homekit = true;
    bridge->addSensor(late);
    EXPECT_FALSE(QFile::exists(hapFile));
    EXPECT_EQ(credentials.read(service, accounts[1]).status, CredentialStore::Status::NotFound);

    // Ending the program writes no new pairing file.
    owned.reset();
    QCoreApplication::processEvents();
    EXPECT_FALSE(QFile::exists(hapFile));
}

} // namespace
