// Helpers of the tests that run the real program on a real X11 desktop
// (Xvfb with openbox, from with-desktop) and drive it with xdotool: the
// program with folders of its own, its windows as the window manager sees
// them, real clicks and keys, and screenshots.
//
// Set KESTRUNE_SCREENSHOT_DIR to keep a screenshot of each checked moment.
#pragma once

#include "RunningProgram.h"
#include "fakes/MockBlueZ.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace RealDesktop {

inline const QString kAdapter = QStringLiteral("/org/bluez/hci0");

// Runs a tool to its end (at most 10 s) and gives its standard output.
inline QString run(const QString &program, const QStringList &arguments, int *exitCode = nullptr)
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

inline QString xdotool(const QStringList &arguments)
{
    return run(QStringLiteral("xdotool"), arguments);
}

using Window = quint64;

inline QList<Window> windowList(const QString &text)
{
    QList<Window> windows;
    for (const QString &word :
         text.split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts)) {
        bool ok = false;
        const Window id = word.toULongLong(&ok, 0);
        if (ok && id)
            windows.append(id);
    }
    return windows;
}

// Managed windows from bottom to top, as the window manager stacks them.
inline QList<Window> stacking()
{
    const QString text =
        run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")});
    const qsizetype hash = text.indexOf(QLatin1Char('#'));
    return hash < 0 ? QList<Window>() : windowList(text.mid(hash + 1));
}

inline Window activeWindow()
{
    return xdotool({QStringLiteral("getactivewindow")}).toULongLong();
}

inline QRect geometry(Window window)
{
    const QString text =
        xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), QString::number(window)});
    QHash<QString, int> values;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals > 0)
            values.insert(line.left(equals), line.mid(equals + 1).toInt());
    }
    return QRect(values.value(QStringLiteral("X")), values.value(QStringLiteral("Y")),
                 values.value(QStringLiteral("WIDTH")), values.value(QStringLiteral("HEIGHT")));
}

inline QString windowName(Window window)
{
    return xdotool({QStringLiteral("getwindowname"), QString::number(window)});
}

inline void click(QPoint at, int button = 1)
{
    xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
             QStringLiteral("click"), QString::number(button)});
}

inline void keys(const QStringList &sequence)
{
    xdotool(QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("80")} + sequence);
}

// Closes `window` as a person does with the window manager's Alt+F4: made
// active first, as the window manager closes the active window. A key that
// came while the window manager was still handing over the focus is lost, so
// it is sent again while the window stays open (30 s in all).
inline bool closeWithTheWindowManager(Window window, const std::function<bool()> &closed)
{
    return waitFor(
        [&] {
            if (closed())
                return true;
            xdotool({QStringLiteral("windowactivate"), QString::number(window)});
            if (activeWindow() == window)
                keys({QStringLiteral("alt+F4")});
            return waitFor(closed, 3000);
        },
        30000);
}

inline void screenshot(const QString &name)
{
    const QString dir = qEnvironmentVariable("KESTRUNE_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    run(QStringLiteral("import"),
        {QStringLiteral("-window"), QStringLiteral("root"),
         dir + QLatin1Char('/') + name + QStringLiteral(".png")});
}

// The grey level (0-255) of the screen's pixel at `at`; -1 when unknown.
inline int greyAt(QPoint at)
{
    const QString text = run(QStringLiteral("import"),
                             {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-crop"),
                              QStringLiteral("1x1+%1+%2").arg(at.x()).arg(at.y()), QStringLiteral("txt:-")});
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("\\((\\d+),(\\d+),(\\d+)")).match(text);
    if (!match.hasMatch())
        return -1;
    return (match.captured(1).toInt() + match.captured(2).toInt() + match.captured(3).toInt()) / 3;
}

using MockBlueZ::mock;

// The panel's first tile (top left, under the close button's strip).
inline QPoint firstTile(Window panel)
{
    const QRect frame = geometry(panel);
    return QPoint(frame.left() + 40, frame.top() + 24 + 8 + 38);
}

// The plate of the panel's `index`th tile is drawn: a lighter grey than
// the panel's backing, in the plate's inset left of the name.
inline bool tileShown(Window panel, int index)
{
    const QRect frame = geometry(panel);
    const QPoint plate(frame.left() + 8 + 4 + (index % 2) * 128,
                       frame.top() + 24 + 8 + 40 + (index / 2) * 84);
    return greyAt(plate) > 28;
}

// The visible top-level windows of a running program.
inline QList<Window> windowsOf(const RunningProgram &program)
{
    return windowList(xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                               QStringLiteral("--pid"), QString::number(program.process.processId())}));
}

// The program under test, with data and settings folders of its own.
struct Program : RunningProgram
{
    QTemporaryDir home;

    // `environment` adds to or overrides what the program is started with.
    void start(const QHash<QString, QString> &environment = {})
    {
        RunningProgram::start(home, QStringLiteral("xcb"), QString(), true, environment);
    }

    QString configDir() const { return home.filePath(QStringLiteral("config")); }
    QString dataFile(const QString &name) const
    {
        return home.filePath(QStringLiteral("data/Mirovane/") + name);
    }

    // Its visible top-level windows.
    QList<Window> windows() const { return windowsOf(*this); }
    // Does what opens one of its menus (`open`) and waits until a new window
    // is there to take the keys that choose from it.
    bool openMenu(const std::function<void()> &open) const
    {
        const QList<Window> before = windows();
        open();
        if (!waitFor([&] {
                const QList<Window> now = windows();
                return std::any_of(now.begin(), now.end(),
                                   [&](Window window) { return !before.contains(window); });
            }))
            return false;
        // Real time: the menu grabs the keyboard as it maps, which no other
        // client can see, and keys sent before that go astray. The grab
        // follows the map within milliseconds; this allows far more.
        QThread::msleep(400);
        return true;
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
    // The graph window of an advertised sensor, once one is open.
    Window sensorGraph() const
    {
        Window graph = 0;
        for (Window window : windows()) {
            if (windowName(window).startsWith(QLatin1String("GVH5075")))
                graph = window;
        }
        return graph;
    }
    // Clicks the first tile of `panel`, once its sensor's tile is drawn,
    // until the sensor's graph opens; gives that window, or 0.
    Window openFirstTilesGraph(Window panel) const
    {
        if (!waitFor([&] { return tileShown(panel, 0); }, 30000))
            return 0;
        Window graph = 0;
        for (int attempt = 0; attempt < 4 && !graph; ++attempt) {
            click(firstTile(panel));
            waitFor([&] { return (graph = sensorGraph()) != 0; }, 5000);
        }
        return graph;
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
inline bool stackedAbove(Window above, Window below)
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
        for (QProcess *process : {&advertiser, &trayer, &bluez})
            stop(*process);
    }

    // Ends a helper process: asked first, then forced.
    static void stop(QProcess &process)
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    void startTray()
    {
        trayer.start(QStringLiteral("trayer"),
                     {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                      QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                      QStringLiteral("--height"), QStringLiteral("28"), QStringLiteral("--SetDockType"),
                      QStringLiteral("true"), QStringLiteral("--expand"), QStringLiteral("true"),
                      QStringLiteral("--transparent"), QStringLiteral("false")});
        ASSERT_TRUE(trayer.waitForStarted(5000));
        ASSERT_TRUE(waitFor([] {
            return run(QStringLiteral("xprop"),
                       {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
                       .contains(QLatin1String("window id"))
                && !windowList(xdotool({QStringLiteral("search"), QStringLiteral("--class"),
                                        QStringLiteral("trayer")}))
                        .isEmpty();
        }));
    }

    void stopTray() { stop(trayer); }

    // Starts `program` with a tray host and waits until its bridge runs
    // with an identity on disk (its hap.json).
    void startBridgeWithTray(Program &program)
    {
        startTray();
        program.start();
        ASSERT_TRUE(program.waitForLine(QStringLiteral("[HomeKit] Bridge started")));
        ASSERT_TRUE(QFile::exists(program.dataFile(QStringLiteral("hap.json"))));
    }

    // Sensors named GVH5075_0001, ... or, when given, by `names`.
    void advertise(int sensors, const QStringList &names = {})
    {
        advertiser.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        advertiser.start(QStringLiteral("/usr/bin/python3"),
                         QStringList{qEnvironmentVariable("KESTRUNE_SOURCE_DIR")
                                         + QStringLiteral("/tests/desktop/advertise-sensors.py"),
                                     QString::number(sensors)}
                             + names);
        ASSERT_TRUE(advertiser.waitForStarted(5000));
    }

    // Waits until every advertised sensor has been heard `rounds` more times.
    bool advertisedRounds(int rounds, int timeoutMs = 30000)
    {
        advertiser.readAllStandardOutput(); // the rounds before this call
        QByteArray seen;
        return waitFor(
            [&] {
                seen += advertiser.readAllStandardOutput();
                return seen.count("round ") >= rounds;
            },
            timeoutMs);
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
        QPoint at;
        if (tray) {
            Window icon = 0;
            ASSERT_TRUE(waitFor([&] { return (icon = program.trayIcon()) != 0; })) << "no tray icon";
            at = geometry(icon).center();
        } else {
            const QRect panel = geometry(program.panel());
            at = QPoint(panel.center().x(), panel.top() + 8);
        }
        ASSERT_TRUE(program.openMenu([&] { click(at, tray ? 1 : 3); })) << "the status menu did not open";
    }
};

} // namespace RealDesktop
