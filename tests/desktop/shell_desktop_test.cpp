// The real program on a real X11 desktop: Xvfb with the openbox window
// manager (with-desktop), a real keyring (with-keyring), python-dbusmock's
// BlueZ on a private system bus (with-system-bus), all inside a private
// network namespace (isolated). It is driven by real input through xdotool
// and watched through the window manager's own view of its windows.
//
// Set KESTRUNE_SCREENSHOT_DIR to keep a screenshot of each checked moment.

#include "../integrations/roku_fake_television.h"
#include "RealDesktop.h"
#include "model/GoveeHistoryRecord.h"
#include "model/SensorDatabase.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUdpSocket>

#include <memory>

namespace {

using namespace RealDesktop;

// A television on the loopback: its SSDP answer and its control port.
struct Television
{
    FakeTelevision control;
    QUdpSocket ssdp;

    bool start()
    {
        control.name = QStringLiteral("Den & Office TV");
        if (!control.listen(QHostAddress::LocalHost, 8060))
            return false;
        if (!ssdp.bind(QHostAddress::AnyIPv4, 1900, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint))
            return false;
        onDatagrams(ssdp, [this](const QByteArray &datagram, const QHostAddress &from, quint16 port) {
            if (datagram.startsWith("M-SEARCH"))
                ssdp.writeDatagram("HTTP/1.1 200 OK\r\nST: roku:ecp\r\nUSN: uuid:roku:ecp:X00000000001\r\n"
                                   "LOCATION: http://127.0.0.1:8060/\r\n\r\n",
                                   from, port);
        });
        return ssdp.joinMulticastGroup(QHostAddress(QStringLiteral("239.255.255.250")));
    }
};

TEST_F(Desktop, QuitEndsTheProgramWithAndWithoutATrayHost)
{
    enum class Tray { none, present, appearsLater };
    struct Case
    {
        const char *name;
        Tray tray;
        bool shortcut; // Ctrl+Q on the panel instead of the menu
    };
    const Case cases[] = {
        {"no tray host, menu", Tray::none, false},
        {"no tray host, Ctrl+Q", Tray::none, true},
        {"tray host, menu", Tray::present, false},
        {"tray host appearing after start, menu", Tray::appearsLater, false},
        {"tray host, Ctrl+Q", Tray::present, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.tray == Tray::present)
            startTray();
        Program program;
        program.start();
        ASSERT_TRUE(waitFor([&] { return program.panel() != 0; })) << "the panel never showed";
        if (c.tray == Tray::appearsLater)
            startTray();
        if (c.shortcut) {
            const QRect panel = geometry(program.panel());
            click(QPoint(panel.center().x(), panel.top() + 8));
            keys({QStringLiteral("ctrl+q")});
        } else {
            openStatusMenu(program, c.tray != Tray::none);
            screenshot(QStringLiteral("menu-%1").arg(int(c.tray)));
            chooseFromMenuEnd(1);
        }
        ASSERT_TRUE(program.ended()) << "still running after Quit";
        EXPECT_EQ(program.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.process.exitCode(), 0);
        stopTray();
    }
}

TEST_F(Desktop, WindowsOpenAboveThePanelRaisedAndActive)
{
    Program program;
    program.start();
    Window panel = 0;
    ASSERT_TRUE(waitFor([&] { return (panel = program.panel()) != 0; }));
    // The panel starts centred; the new windows open beside it, never over it.
    openStatusMenu(program, false);
    keys({QStringLiteral("Down"), QStringLiteral("Down"), QStringLiteral("Return")}); // "Graph All…"
    Window graphs = 0;
    ASSERT_TRUE(waitFor([&] { return (graphs = program.windowNamed(QStringLiteral("All Sensors"))) != 0; }));
    ASSERT_TRUE(waitFor([&] { return stackedAbove(graphs, panel) && activeWindow() == graphs; }))
        << "the graph window is not above the panel and active";
    EXPECT_FALSE(geometry(graphs).intersects(geometry(panel)))
        << "the graph window covers the panel: " << geometry(graphs).x() << "," << geometry(graphs).y();
    screenshot(QStringLiteral("graph-window-above-panel"));
    // The window manager closes it.
    ASSERT_TRUE(closeWithTheWindowManager(
        graphs, [&] { return program.windowNamed(QStringLiteral("All Sensors")) == 0; }));

    // Settings, by its shortcut on the panel. The click that gives the panel
    // the focus starts no move: the panel stays when the pointer goes on.
    const QRect frame = geometry(panel);
    click(QPoint(frame.center().x(), frame.top() + 8));
    xdotool({QStringLiteral("mousemove"), QString::number(frame.left() - 150),
             QString::number(frame.top() + 60)});
    // Real time, as nothing is to happen: a panel in a move follows the
    // pointer within milliseconds.
    QThread::msleep(300);
    EXPECT_EQ(geometry(panel).topLeft(), frame.topLeft()) << "a click started a move";
    keys({QStringLiteral("ctrl+comma")});
    Window settings = 0;
    ASSERT_TRUE(waitFor([&] { return (settings = program.windowNamed(QStringLiteral("Settings"))) != 0; }));
    ASSERT_TRUE(waitFor([&] { return stackedAbove(settings, panel) && activeWindow() == settings; }))
        << "the settings window is not above the panel and active";
    EXPECT_FALSE(geometry(settings).intersects(geometry(panel))) << "the settings window covers the panel";
    screenshot(QStringLiteral("settings-above-panel"));
    // The settings window fits its title and says what this platform lacks.
    EXPECT_GE(geometry(settings).width(), 300);
}

TEST_F(Desktop, ASensorsGraphOpensAboveThePanelRaisedAndActive)
{
    Program program;
    program.start();
    Window panel = 0;
    ASSERT_TRUE(waitFor([&] { return (panel = program.panel()) != 0; }));
    advertise(1);
    // The only tile is the sensor's.
    const Window graph = program.openFirstTilesGraph(panel);
    ASSERT_NE(graph, 0u) << "no graph window opened from the sensor's tile";
    ASSERT_TRUE(waitFor([&] { return stackedAbove(graph, panel) && activeWindow() == graph; }))
        << "the sensor's graph window is not above the panel and active";
    EXPECT_FALSE(geometry(graph).intersects(geometry(panel))) << "the sensor's graph covers the panel";
    screenshot(QStringLiteral("sensor-graph-above-panel"));
}

// Three sensors with a day of history, one of them renamed, at the first
// start's panel size with a tray: "Graph All…" opens beside the panel, so
// the live readings stay in sight next to their history.
TEST_F(Desktop, GraphAllOpensBesideThePanelOfThreeSensors)
{
    Program program;
    {
        QDir().mkpath(program.dataFile(QString()));
        SensorDatabase database(program.dataFile(QStringLiteral("sensor_history.sqlite")));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        int offset = 0;
        for (const QString &name : {QStringLiteral("GVH5075_1234"), QStringLiteral("GVH5075_ABCD"),
                                    QStringLiteral("Living Room")}) {
            QList<GoveeHistoryRecord> records;
            for (int minute = 6 * 60; minute > 0; minute -= 5)
                records.append(
                    {now.addSecs(-60 * minute), 68.0 + offset + (minute % 90) / 30.0, 40.0 + offset});
            ASSERT_TRUE(database.importHistory(name, records));
            offset += 2;
        }
        QFile devices(program.dataFile(QStringLiteral("devices.json")));
        ASSERT_TRUE(devices.open(QIODevice::WriteOnly));
        devices.write(R"([{"name": "GVH5075_9F3E", "alias": "Living Room", "homekit": false}])");
    }
    startTray();
    program.start();
    Window panel = 0;
    ASSERT_TRUE(waitFor([&] { return (panel = program.panel()) != 0; }));
    advertise(
        3, {QStringLiteral("GVH5075_1234"), QStringLiteral("GVH5075_ABCD"), QStringLiteral("GVH5075_9F3E")});
    ASSERT_TRUE(advertisedRounds(2));
    ASSERT_TRUE(waitFor([&] { return tileShown(panel, 2); })) << "three tiles never showed";
    screenshot(QStringLiteral("panel-three-sensors"));

    openStatusMenu(program, true);
    keys({QStringLiteral("Down"), QStringLiteral("Down"), QStringLiteral("Return")}); // "Graph All…"
    Window graphs = 0;
    ASSERT_TRUE(waitFor([&] { return (graphs = program.windowNamed(QStringLiteral("All Sensors"))) != 0; }));
    ASSERT_TRUE(waitFor([&] { return stackedAbove(graphs, panel) && activeWindow() == graphs; }));
    EXPECT_FALSE(geometry(graphs).intersects(geometry(panel)));
    if (qEnvironmentVariableIsSet("KESTRUNE_SCREENSHOT_DIR"))
        QThread::msleep(1500); // only for the picture: the lines are read off the GUI thread
    screenshot(QStringLiteral("graph-all-beside-panel"));
}

TEST_F(Desktop, ResetHomeKitStopsTheBridgeDeletesItsIdentityAndQuits)
{
    Program program;
    ASSERT_NO_FATAL_FAILURE(startBridgeWithTray(program));
    const QString hapFile = program.dataFile(QStringLiteral("hap.json"));
    QFile pairing(hapFile);
    ASSERT_TRUE(pairing.open(QIODevice::ReadOnly));
    const QString deviceId =
        QJsonDocument::fromJson(pairing.readAll()).object().value("identifier").toString();
    const QStringList keyQuery{QStringLiteral("lookup"), QStringLiteral("service"),
                               QStringLiteral("Kestrune HomeKit bridge"), QStringLiteral("account"),
                               QStringLiteral("long-term private key ") + deviceId};
    const QStringList codeQuery{QStringLiteral("lookup"), QStringLiteral("service"),
                                QStringLiteral("Kestrune HomeKit bridge"), QStringLiteral("account"),
                                QStringLiteral("setup code ") + deviceId};
    ASSERT_FALSE(run(QStringLiteral("secret-tool"), keyQuery).isEmpty());
    ASSERT_FALSE(run(QStringLiteral("secret-tool"), codeQuery).isEmpty());
    Window panel = 0;
    ASSERT_TRUE(waitFor([&] { return (panel = program.panel()) != 0; }));

    openStatusMenu(program, true);
    chooseFromMenuEnd(2);
    Window alert = 0;
    ASSERT_TRUE(
        waitFor([&] { return (alert = program.windowNamed(QStringLiteral("Reset HomeKit?"))) != 0; }));
    ASSERT_TRUE(waitFor([&] { return stackedAbove(alert, panel) && activeWindow() == alert; }))
        << "the reset alert is not above the panel and active";
    screenshot(QStringLiteral("reset-alert"));
    // The alert is modal: the panel no longer takes clicks. Resetting is
    // never the default: it takes the button's own key.
    keys({QStringLiteral("alt+r")});
    ASSERT_TRUE(program.ended());
    EXPECT_EQ(program.process.exitCode(), 0);
    EXPECT_TRUE(program.logged(QStringLiteral("[HomeKit] Deleted hap.json")));
    EXPECT_FALSE(QFile::exists(hapFile));
    EXPECT_TRUE(run(QStringLiteral("secret-tool"), keyQuery).isEmpty());
    EXPECT_TRUE(run(QStringLiteral("secret-tool"), codeQuery).isEmpty());
}

TEST_F(Desktop, EveryTapOnATelevisionReachesItWhileTenSensorsAdvertise)
{
    Television tv;
    ASSERT_TRUE(tv.start());
    Program program;
    program.start();
    Window panel = 0;
    ASSERT_TRUE(waitFor([&] { return (panel = program.panel()) != 0; }));
    ASSERT_TRUE(waitFor([&] {
        return tv.control.requests().contains(QStringLiteral("GET /query/device-info"));
    })) << "the television was not found";
    ASSERT_TRUE(program.waitForLine(QStringLiteral("[Roku] Discovered: "))) << program.said();
    advertise(10);
    // The tiles arrive and start moving.
    ASSERT_TRUE(waitFor([&] { return tileShown(panel, 3); }, 30000)) << "the sensors' tiles did not show";
    ASSERT_TRUE(advertisedRounds(1)) << "the sensors did not advertise";

    // The television's tile is the first one.
    const QPoint tile = firstTile(panel);
    screenshot(QStringLiteral("panel-with-sensors"));
    const int taps = 20;
    for (int i = 0; i < taps; ++i) {
        click(tile);
        // The set follows its keys, so its next power report agrees with the tile.
        ASSERT_TRUE(waitFor([&] { return tv.control.keypresses().size() > i; }))
            << "tap " << i << " did not reach the television";
        tv.control.powerMode = tv.control.keypresses().constLast();
    }
    EXPECT_TRUE(waitFor([&] { return tv.control.keypresses().size() >= taps; }))
        << "only " << tv.control.keypresses().size() << " of " << taps << " taps reached the television";
    const QStringList pressed = tv.control.keypresses();
    ASSERT_EQ(pressed.size(), taps);
    // The fake reports the set as on: the first tap switches it off, and
    // every tap after that flips it.
    for (int i = 0; i < taps; ++i)
        EXPECT_EQ(pressed[i], i % 2 == 0 ? QStringLiteral("PowerOff") : QStringLiteral("PowerOn")) << i;
    screenshot(QStringLiteral("panel-after-taps"));
}

} // namespace
