// How the real program begins and ends, on a real X11 desktop (Xvfb and
// openbox, with-desktop), a real keyring and python-dbusmock's BlueZ, inside
// a private network namespace: a second start hands over to the running
// hub, a hub killed with SIGKILL does not block the next start, the three
// termination signals end it like "Quit", and it refuses to start without
// a home folder.

#include "RealDesktop.h"
#include "platform/SingleInstance.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace RealDesktop;

// The floating panel of the process while it is mapped: its one wide window.
Window visiblePanel(const RunningProgram &program)
{
    for (Window window : windowsOf(program)) {
        if (geometry(window).width() >= 200)
            return window;
    }
    return 0;
}

// The runs of one test share their folders, as the runs of one user do.
struct Lifecycle : Desktop
{
    QTemporaryDir home;

    // The LED strip with its GATT objects, as BlueZ has them once resolved;
    // Connect and Disconnect keep its properties true to the link.
    static void addStrip(const QString &path)
    {
        mock(
            QStringLiteral(
                "bluez.AddDevice('hci0', 'BE:EF:00:00:00:01', 'ELK-BLEDOM')\n"
                "svc = '%1/service0009'\n"
                "mock('/').AddObject(svc, 'org.bluez.GattService1', {'UUID': '0000fff0-0000-1000-8000-00805f9b34fb',"
                " 'Primary': True, 'Device': dbus.ObjectPath('%1')}, [])\n"
                "mock('/').AddObject(svc + '/char000c', 'org.bluez.GattCharacteristic1',"
                " {'UUID': '0000fff3-0000-1000-8000-00805f9b34fb', 'Service': dbus.ObjectPath(svc),"
                " 'Flags': dbus.Array(['write-without-response', 'write'], signature='s'),"
                " 'Value': dbus.Array([], signature='y')},"
                " [('WriteValue', 'aya{sv}', '', ''), ('StartNotify', '', '', ''), ('StopNotify', '', '', '')])\n"
                "for method, linked in (('Connect', True), ('Disconnect', False)):\n"
                "    mock('%1').AddMethod('org.bluez.Device1', method, '', '',"
                " \"self.UpdateProperties('org.bluez.Device1', {'Connected': dbus.Boolean(%s),\"\n"
                "        \" 'ServicesResolved': dbus.Boolean(%s)})\" % (linked, linked))\n")
                .arg(path));
    }
    static int callCount(const QString &path, const QString &method)
    {
        return mock(QStringLiteral("print(len(mock('%1').GetMethodCalls('%2')))").arg(path, method)).toInt();
    }
};

// A second start over the same files, after the user closed the panel
// (without a tray host its close minimises it).
TEST_F(Lifecycle, ASecondStartShowsTheRunningPanelAndEnds)
{
    RunningProgram hub;
    hub.start(home, QStringLiteral("xcb"));
    ASSERT_TRUE(hub.waitForLine(QStringLiteral("[HomeKit] Bridge started")));
    Window panel = 0;
    ASSERT_TRUE(waitFor([&] { return (panel = visiblePanel(hub)) != 0; })) << "the panel never showed";
    // After the server's start: where a controller finds it.
    const qsizetype started = hub.lines.indexOf(QStringLiteral("[HomeKit] Server started"));
    ASSERT_GE(started, 0) << hub.said();
    const qsizetype where = hub.lines.indexOf(QRegularExpression(QStringLiteral(
        "^\\[HomeKit\\] Accessory server on port [1-9][0-9]*, accessory id ([0-9A-F]{2}:){5}[0-9A-F]{2}$")));
    EXPECT_GT(where, started) << hub.said();
    EXPECT_TRUE(hub.logged(
        QStringLiteral("[Kestrune] No system tray was found: right-click the panel to open the menu")));

    // The user closes the panel through the window manager.
    ASSERT_TRUE(closeWithTheWindowManager(panel, [&] { return visiblePanel(hub) == 0; }))
        << "the panel did not close";

    // A client that connects and says nothing holds up no one.
    QLocalSocket silent;
    silent.connectToServer(SingleInstance(home.filePath(QStringLiteral("data/Mirovane")),
                                          qEnvironmentVariable("XDG_RUNTIME_DIR"))
                               .socketPath());
    ASSERT_TRUE(silent.waitForConnected(5000)) << silent.errorString().toStdString();

    RunningProgram second;
    second.start(home, QStringLiteral("xcb"));
    ASSERT_TRUE(second.ended()) << "the second start still runs; it said: " << second.said();
    EXPECT_TRUE(second.endedCleanly());
    ASSERT_EQ(second.lines.size(), 1) << second.said();
    EXPECT_TRUE(second.lines[0].startsWith(
        QStringLiteral("[Kestrune] Already running (process %1): its panel was brought forward")
            .arg(hub.process.processId())))
        << second.lines[0].toStdString();

    EXPECT_EQ(hub.process.state(), QProcess::Running);

    hub.process.terminate();
    ASSERT_TRUE(hub.ended());
}

// A start under su, ssh or cron has no runtime folder; another reaches the
// data folder through a symlink. Both find the running hub.
TEST_F(Lifecycle, EveryWayToTheDataFolderFindsTheRunningHub)
{
    RunningProgram hub;
    hub.start(home, QStringLiteral("xcb"));
    ASSERT_TRUE(hub.waitForLine(QStringLiteral("[HomeKit] Bridge started")));
    ASSERT_TRUE(QFile::link(home.filePath(QStringLiteral("data")), home.filePath(QStringLiteral("linked"))));
    const QHash<QString, QString> ways[] = {
        {{QStringLiteral("XDG_RUNTIME_DIR"), QString()}},
        {{QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("linked"))}},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.keys().first().toStdString());
        RunningProgram second;
        second.start(home, QStringLiteral("xcb"), QString(), true, way);
        ASSERT_TRUE(second.ended()) << "the second start still runs; it said: " << second.said();
        EXPECT_TRUE(second.endedCleanly());
        ASSERT_EQ(second.lines.size(), 1) << second.said();
        EXPECT_TRUE(second.lines[0].startsWith(
            QStringLiteral("[Kestrune] Already running (process %1)").arg(hub.process.processId())))
            << second.lines[0].toStdString();
    }
    EXPECT_EQ(hub.process.state(), QProcess::Running);
    hub.process.terminate();
    ASSERT_TRUE(hub.ended());
}

TEST_F(Lifecycle, AHubKilledOutrightDoesNotBlockTheNextStart)
{
    RunningProgram killed;
    killed.start(home, QStringLiteral("xcb"));
    ASSERT_TRUE(killed.waitForLine(QStringLiteral("[HomeKit] Bridge started")));
    killed.process.kill(); // SIGKILL: no clean-up runs, the lock stays behind
    ASSERT_TRUE(killed.ended());

    RunningProgram next;
    next.start(home, QStringLiteral("xcb"));
    EXPECT_TRUE(next.waitForLine(QStringLiteral("[HomeKit] Bridge started")))
        << "the next start did not become the hub; it said: " << next.said();
    EXPECT_FALSE(next.logged(QStringLiteral("already running")));
    EXPECT_TRUE(waitFor([&] { return visiblePanel(next) != 0; }));
}

TEST_F(Lifecycle, TerminationSignalsEndTheProgramLikeQuit)
{
    const QString strip = QStringLiteral("/org/bluez/hci0/dev_BE_EF_00_00_00_01");
    addStrip(strip);
    const QString settingsFile = home.filePath(QStringLiteral("config/Mirovane/Kestrune.ini"));
    for (const auto &[number, name] :
         {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        const int disconnectsBefore = callCount(strip, QStringLiteral("Disconnect"));
        RunningProgram hub;
        hub.start(home, QStringLiteral("xcb"));
        ASSERT_TRUE(hub.waitForLine(QStringLiteral("[LED] Connected and ready")))
            << "the strip never connected; the program said: " << hub.said();

        ASSERT_EQ(::kill(pid_t(hub.process.processId()), number), 0);
        ASSERT_TRUE(hub.ended()) << "still running after " << name;
        EXPECT_TRUE(hub.endedCleanly())
            << "exit status " << int(hub.process.exitStatus()) << ", code " << hub.process.exitCode();
        EXPECT_TRUE(hub.logged(QStringLiteral("[Kestrune] %1 received: quitting").arg(QLatin1String(name))));
        // Quit's own ending: the links the program made are let go, and BlueZ saw it.
        EXPECT_TRUE(hub.logged(QStringLiteral("[BLE] Disconnecting 1 peripheral(s)")));
        EXPECT_EQ(callCount(strip, QStringLiteral("Disconnect")), disconnectsBefore + 1);
        EXPECT_EQ(
            mock(QStringLiteral("print(bool(props('%1').Get('org.bluez.Device1', 'Connected')))").arg(strip)),
            QStringLiteral("False"));
        // What it keeps is on disk, and the next start finds no hub running.
        QFile settings(settingsFile);
        ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
        EXPECT_TRUE(settings.readAll().contains("didRegisterLoginItem=true"));
    }
}

// No keyring at all, so no HomeKit: the strip BlueZ connects is switched on
// from the panel's tile all the same, and its frames reach the strip.
TEST_F(Lifecycle, WithoutAKeyringTheStripSwitchesOnFromThePanel)
{
    const QString strip = QStringLiteral("/org/bluez/hci0/dev_BE_EF_00_00_00_01");
    addStrip(strip);
    RunningProgram hub;
    hub.start(home, QStringLiteral("xcb"), QString(), true,
              {{QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                QStringLiteral("unix:path=/nonexistent/kestrune-no-bus")}});
    ASSERT_TRUE(hub.waitForLine(QStringLiteral("[LED] Connected and ready"))) << hub.said();
    EXPECT_TRUE(
        hub.logged(QStringLiteral("[HomeKit] Bridge failed to start: No Secret Service can be reached")))
        << hub.said();
    Window panel = 0;
    ASSERT_TRUE(waitFor([&] { return (panel = visiblePanel(hub)) != 0; })) << "the panel never showed";
    ASSERT_TRUE(waitFor([&] { return tileShown(panel, 0); }, 30000)) << "the strip's tile never showed";

    // The frames the strip's write characteristic received, as hex.
    const auto written = [&] {
        return mock(QStringLiteral("print(' '.join(bytes(c[1][0]).hex() for c in "
                                   "mock('%1/service0009/char000c').GetMethodCalls('WriteValue')))")
                        .arg(strip))
            .split(QLatin1Char(' '), Qt::SkipEmptyParts);
    };
    ASSERT_TRUE(written().isEmpty());
    click(firstTile(panel));
    EXPECT_TRUE(waitFor([&] {
        return written()
            == QStringList{QStringLiteral("7e00040100000000ef"), QStringLiteral("7e000503ffffff10ef")};
    })) << "the strip received: "
        << written().join(QLatin1Char(' ')).toStdString();
    hub.process.terminate();
    ASSERT_TRUE(hub.ended());
}

TEST_F(Lifecycle, WithoutAHomeFolderItRefusesToStart)
{
    RunningProgram homeless;
    homeless.start(home, QStringLiteral("xcb"), QString(), false);
    ASSERT_TRUE(homeless.ended());
    EXPECT_EQ(homeless.process.exitStatus(), QProcess::NormalExit);
    EXPECT_NE(homeless.process.exitCode(), 0);
    ASSERT_EQ(homeless.lines.size(), 1) << homeless.said();
    EXPECT_TRUE(homeless.lines[0].contains(QStringLiteral("HOME is not set")))
        << homeless.lines[0].toStdString();
    // Nothing was written anywhere.
    EXPECT_FALSE(QDir(home.filePath(QStringLiteral("data"))).exists());
    EXPECT_FALSE(QDir(home.filePath(QStringLiteral("config"))).exists());
}

} // namespace
