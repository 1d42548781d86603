// The real program on a real X11 desktop: Xvfb with the openbox window
// manager (with-desktop), a real keyring (with-keyring), python-dbusmock's
// BlueZ on a private system bus (with-system-bus), all inside a private
// network namespace (isolated). It is driven by real input through xdotool
// and watched through the window manager's own view of its windows.
//
// Set KESTRUNE_SCREENSHOT_DIR to keep a screenshot of each checked moment.

#include "../integrations/roku_fake_television.h"
#include "fakes/MockBlueZ.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

const QString kAdapter = QStringLiteral("/org/bluez/hci0");

// Runs the event loop until `done` holds; false after `timeoutMs`.
bool waitFor(const std::function<bool()> &done, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

// Runs a tool to its end (at most 10 s) and gives its standard output.
QString run(const QString &program, const QStringList &arguments, int *exitCode = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QString xdotool(const QStringList &arguments)
{
    return run(QStringLiteral("xdotool"), arguments);
}

using Window = quint64;

QList<Window> windowList(const QString &text)
{
    QList<Window> windows;
    for (const QString &word : text.split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts)) {
        bool ok = false;
        const Window id = word.toULongLong(&ok, 0);
        if (ok && id)
            windows.append(id);
    }
    return windows;
}

// Managed windows from bottom to top, as the window manager stacks them.
QList<Window> stacking()
{
    const QString text = run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")});
    const qsizetype hash = text.indexOf(QLatin1Char('#'));
    return hash < 0 ? QList<Window>() : windowList(text.mid(hash + 1));
}

Window activeWindow()
{
    return xdotool({QStringLiteral("getactivewindow")}).toULongLong();
}

QRect geometry(Window window)
{
    const QString text = xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), QString::number(window)});
    QHash<QString, int> values;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals > 0)
            values.insert(line.left(equals), line.mid(equals + 1).toInt());
    }
    return QRect(values.value(QStringLiteral("X")), values.value(QStringLiteral("Y")),
                 values.value(QStringLiteral("WIDTH")), values.value(QStringLiteral("HEIGHT")));
}

QString windowName(Window window)
{
    return xdotool({QStringLiteral("getwindowname"), QString::number(window)});
}

void click(QPoint at, int button = 1)
{
    xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()), QStringLiteral("click"),
             QString::number(button)});
}

void keys(const QStringList &sequence)
{
    xdotool(QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("80")} + sequence);
}

void screenshot(const QString &name)
{
    const QString dir = qEnvironmentVariable("KESTRUNE_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    run(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), dir + QLatin1Char('/') + name + QStringLiteral(".png")});
}

using MockBlueZ::mock;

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

// The program under test, with data and settings folders of its own.
struct Program
{
    QTemporaryDir home;
    QProcess process;
    QStringList lines;

    void start()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this] {
            while (process.canReadLine())
                lines.append(QString::fromUtf8(process.readLine()).trimmed());
        });
        process.start(qEnvironmentVariable("KESTRUNE_BUILD_DIR") + QStringLiteral("/src/desktop/kestrune"), {});
        ASSERT_TRUE(process.waitForStarted(10000));
    }
    ~Program()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    QString dataFile(const QString &name) const { return home.filePath(QStringLiteral("data/Mirovane/") + name); }
    bool logged(const QString &text) const
    {
        return std::any_of(lines.begin(), lines.end(), [&](const QString &line) { return line.contains(text); });
    }
    bool waitForLine(const QString &text, int timeoutMs = 15000)
    {
        return waitFor([&] { return logged(text); }, timeoutMs);
    }
    bool ended(int timeoutMs = 10000)
    {
        return waitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
    }

    // Its visible top-level windows.
    QList<Window> windows() const
    {
        return windowList(xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                   QString::number(process.processId())}));
    }
    // The floating panel: the managed window with no title of its own (the
    // window system then shows the application's name).
    Window panel() const
    {
        const QList<Window> managed = stacking();
        for (Window window : windows()) {
            const QString name = windowName(window);
            if (managed.contains(window) && (name.isEmpty() || name == QLatin1String("Kestrune"))
                && geometry(window).width() >= 200)
                return window;
        }
        return 0;
    }
    Window windowNamed(const QString &name) const
    {
        for (Window window : windows()) {
            if (windowName(window) == name)
                return window;
        }
        return 0;
    }
    // The tray icon: the small window embedded in the tray.
    Window trayIcon() const
    {
        for (Window window : windowList(xdotool({QStringLiteral("search"), QStringLiteral("--pid"),
                                                 QString::number(process.processId())}))) {
            const QRect frame = geometry(window);
            if (frame.width() > 0 && frame.width() <= 48 && frame.height() <= 48 && frame.y() < 40)
                return window;
        }
        return 0;
    }
};

// `above` is stacked higher than `below`.
bool stackedAbove(Window above, Window below)
{
    const QList<Window> order = stacking();
    return order.indexOf(above) > order.indexOf(below) && order.indexOf(below) >= 0;
}

struct Desktop : ::testing::Test
{
    QProcess bluez;
    QProcess trayer;
    QProcess advertiser;

    void SetUp() override
    {
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "run under with-desktop";
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS")) << "run under with-system-bus";
        ASSERT_TRUE(MockBlueZ::start(bluez)) << "dbusmock did not appear on the bus";
        mock(QStringLiteral("bluez.AddAdapter('hci0', 'kestrune')"));
    }
    void TearDown() override
    {
        for (QProcess *process : {&advertiser, &trayer, &bluez}) {
            if (process->state() == QProcess::NotRunning)
                continue;
            process->terminate();
            if (!process->waitForFinished(5000)) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    void startTray()
    {
        trayer.start(QStringLiteral("trayer"),
                     {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
                      QStringLiteral("--widthtype"), QStringLiteral("request"), QStringLiteral("--height"),
                      QStringLiteral("28"), QStringLiteral("--SetDockType"), QStringLiteral("true"),
                      QStringLiteral("--expand"), QStringLiteral("true"), QStringLiteral("--transparent"),
                      QStringLiteral("false")});
        ASSERT_TRUE(trayer.waitForStarted(5000));
        ASSERT_TRUE(waitFor([] {
            return run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")}).contains(QLatin1String("window id"))
                && !windowList(xdotool({QStringLiteral("search"), QStringLiteral("--class"), QStringLiteral("trayer")})).isEmpty();
        }));
    }

    void stopTray()
    {
        if (trayer.state() == QProcess::NotRunning)
            return;
        trayer.terminate();
        if (!trayer.waitForFinished(5000)) {
            trayer.kill();
            trayer.waitForFinished(5000);
        }
    }

    void advertise(int sensors)
    {
        advertiser.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        advertiser.start(QStringLiteral("/usr/bin/python3"),
                         {qEnvironmentVariable("KESTRUNE_SOURCE_DIR") + QStringLiteral("/tests/desktop/advertise-sensors.py"),
                          QString::number(sensors)});
        ASSERT_TRUE(advertiser.waitForStarted(5000));
    }

    // The status menu's items, from the top, skipping separators and the
    // hidden web-server status line. A menu opened by keyboard from its end
    // reaches "Quit" with one Up and "Reset HomeKit…" with two.
    static void chooseFromMenuEnd(int upPresses)
    {
        QStringList sequence;
        for (int i = 0; i < upPresses; ++i)
            sequence << QStringLiteral("Up");
        sequence << QStringLiteral("Return");
        keys(sequence);
    }

    // Opens the status menu: at the tray icon when there is one, else from
    // the panel's background.
    static void openStatusMenu(Program &program, bool tray)
    {
        if (tray) {
            Window icon = 0;
            ASSERT_TRUE(waitFor([&] { return (icon = program.trayIcon()) != 0; })) << "no tray icon";
            click(geometry(icon).center());
        } else {
            const QRect panel = geometry(program.panel());
            click(QPoint(panel.center().x(), panel.top() + 8), 3);
        }
        QThread::msleep(400); // the menu maps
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
    // The panel starts centred, where the new windows open too.
    openStatusMenu(program, false);
    keys({QStringLiteral("Down"), QStringLiteral("Down"), QStringLiteral("Return")}); // "Graph All…"
    Window graphs = 0;
    ASSERT_TRUE(waitFor([&] { return (graphs = program.windowNamed(QStringLiteral("All Sensors"))) != 0; }));
    ASSERT_TRUE(waitFor([&] { return stackedAbove(graphs, panel) && activeWindow() == graphs; }, 5000))
        << "the graph window is not above the panel and active";
    screenshot(QStringLiteral("graph-window-above-panel"));
    keys({QStringLiteral("alt+F4")}); // the window manager closes it; it covered the panel
    ASSERT_TRUE(waitFor([&] { return program.windowNamed(QStringLiteral("All Sensors")) == 0; }));

    // Settings, by its shortcut on the panel. The click that gives the panel
    // the focus starts no move: the panel stays when the pointer goes on.
    const QRect frame = geometry(panel);
    click(QPoint(frame.center().x(), frame.top() + 8));
    xdotool({QStringLiteral("mousemove"), QString::number(frame.left() - 150), QString::number(frame.top() + 60)});
    QThread::msleep(300);
    EXPECT_EQ(geometry(panel).topLeft(), frame.topLeft()) << "a click started a move";
    keys({QStringLiteral("ctrl+comma")});
    Window settings = 0;
    ASSERT_TRUE(waitFor([&] { return (settings = program.windowNamed(QStringLiteral("Settings"))) != 0; }));
    ASSERT_TRUE(waitFor([&] { return stackedAbove(settings, panel) && activeWindow() == settings; }, 5000))
        << "the settings window is not above the panel and active";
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
    // The only tile is the sensor's: top left, under the close button's strip.
    const QRect frame = geometry(panel);
    const QPoint tile(frame.left() + 40, frame.top() + 24 + 8 + 38);
    waitFor([] { return false; }, 3000); // the tile arrives
    click(tile);
    Window graph = 0;
    ASSERT_TRUE(waitFor([&] {
        for (Window window : program.windows()) {
            if (window != panel && windowName(window).startsWith(QLatin1String("GVH5075")))
                graph = window;
        }
        return graph != 0;
    })) << "no graph window opened from the sensor's tile";
    ASSERT_TRUE(waitFor([&] { return stackedAbove(graph, panel) && activeWindow() == graph; }, 5000))
        << "the sensor's graph window is not above the panel and active";
    screenshot(QStringLiteral("sensor-graph-above-panel"));
}

TEST_F(Desktop, ResetHomeKitStopsTheBridgeDeletesItsIdentityAndQuits)
{
    startTray();
    Program program;
    program.start();
    ASSERT_TRUE(program.waitForLine(QStringLiteral("[HomeKit] Bridge started")));
    const QString hapFile = program.dataFile(QStringLiteral("hap.json"));
    ASSERT_TRUE(QFile::exists(hapFile));
    const QStringList keyQuery{QStringLiteral("lookup"), QStringLiteral("service"), QStringLiteral("Kestrune HomeKit bridge"),
                               QStringLiteral("account"), QStringLiteral("long-term private key")};
    const QStringList codeQuery{QStringLiteral("lookup"), QStringLiteral("service"), QStringLiteral("Kestrune HomeKit bridge"),
                                QStringLiteral("account"), QStringLiteral("setup code")};
    ASSERT_FALSE(run(QStringLiteral("secret-tool"), keyQuery).isEmpty());
    ASSERT_FALSE(run(QStringLiteral("secret-tool"), codeQuery).isEmpty());
    Window panel = 0;
    ASSERT_TRUE(waitFor([&] { return (panel = program.panel()) != 0; }));

    openStatusMenu(program, true);
    chooseFromMenuEnd(2);
    Window alert = 0;
    ASSERT_TRUE(waitFor([&] { return (alert = program.windowNamed(QStringLiteral("Reset HomeKit?"))) != 0; }));
    ASSERT_TRUE(waitFor([&] { return stackedAbove(alert, panel) && activeWindow() == alert; }, 5000))
        << "the reset alert is not above the panel and active";
    screenshot(QStringLiteral("reset-alert"));
    // The alert is modal: the panel no longer takes clicks, and Return
    // answers the visible default button.
    keys({QStringLiteral("Return")});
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
    ASSERT_TRUE(waitFor([&] { return tv.control.requests().contains(QStringLiteral("GET /query/device-info")); }, 15000))
        << "the television was not found";
    advertise(10);
    waitFor([] { return false; }, 2500); // the tiles arrive and start moving

    // The television's tile is the first one: top left, under the close button's strip.
    const QRect frame = geometry(panel);
    const QPoint tile(frame.left() + 40, frame.top() + 24 + 8 + 38);
    screenshot(QStringLiteral("panel-with-sensors"));
    const int taps = 20;
    for (int i = 0; i < taps; ++i) {
        click(tile);
        // The set follows its keys, so its next power report agrees with the tile.
        if (waitFor([&] { return tv.control.keypresses().size() > i; }, 3000))
            tv.control.powerMode = tv.control.keypresses().constLast();
    }
    EXPECT_TRUE(waitFor([&] { return tv.control.keypresses().size() >= taps; }, 10000))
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
