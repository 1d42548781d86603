// The real program on a real X11 desktop (see RealDesktop.h), used as a
// person would: the tile they aim at while readings keep re-sorting the
// panel, windows from the status menu coming forward over a sensor's graph,
// the reset alert's keys, a panel position saved on a larger screen, and a
// start without any display.

#include "RealDesktop.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSettings>

namespace {

using namespace RealDesktop;

// The names of the sensors published to HomeKit, from the settings file.
QSet<QString> publishedSensors(const Program &program)
{
    QFile file(program.dataFile(QStringLiteral("devices.json")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QSet<QString> names;
    for (const QJsonValue &entry : QJsonDocument::fromJson(file.readAll()).array()) {
        if (entry.toObject().value(QStringLiteral("homekit")).toBool())
            names.insert(entry.toObject().value(QStringLiteral("name")).toString());
    }
    return names;
}

// A right-click at `at` opens the tile's menu; "HomeKit" is the second
// item the keyboard reaches (below the sensor's name and "Rename").
void chooseHomeKitAt(Program &program, QPoint at)
{
    ASSERT_TRUE(program.openMenu([&] { click(at, 3); })) << "the tile's menu did not open";
    keys({QStringLiteral("Down"), QStringLiteral("Down"), QStringLiteral("Return")});
}

// The pairing-code alert that switching a sensor on opens; "OK" closes it.
void closePairingCode(Program &program)
{
    Window alert = 0;
    ASSERT_TRUE(waitFor([&] {
        return (alert = program.windowNamed(QStringLiteral("HomeKit Pairing Code"))) != 0;
    })) << "the pairing-code alert did not open";
    ASSERT_TRUE(waitFor([&] { return activeWindow() == alert; })) << "the pairing-code alert is not active";
    keys({QStringLiteral("Return")});
    ASSERT_TRUE(waitFor([&] { return program.windowNamed(QStringLiteral("HomeKit Pairing Code")) == 0; }));
}

// "HomeKit" from the menu of the tile at `at`.
void toggleHomeKitAt(Program &program, QPoint at, bool on)
{
    const QSet<QString> before = publishedSensors(program);
    chooseHomeKitAt(program, at);
    if (!on) {
        ASSERT_TRUE(waitFor([&] { return publishedSensors(program) != before; })) << "nothing was switched";
        return;
    }
    closePairingCode(program);
}

TEST_F(Desktop, TheTileUnderThePointerKeepsItsSensorWhileReadingsArrive)
{
    Program program;
    program.start();
    Window panel = 0;
    ASSERT_TRUE(waitFor([&] { return (panel = program.panel()) != 0; }));
    ASSERT_TRUE(program.waitForLine(QStringLiteral("[HomeKit] Bridge started")));
    // Ten sensors whose warmest-first order changes with every reading, once a second.
    advertise(10);
    ASSERT_TRUE(waitFor([&] { return tileShown(panel, 3); }, 30000)) << "the sensors' tiles did not show";
    ASSERT_TRUE(advertisedRounds(2)) << "the sensors did not advertise";
    const QPoint tile = firstTile(panel);
    // Resting on a tile shows its whole name in a tooltip, though the panel
    // is not the active window.
    // Counted with the pointer away, before it comes: on a slow machine the
    // tooltip may show before a count taken between the two moves.
    xdotool({QStringLiteral("mousemove"), QStringLiteral("0"), QStringLiteral("0")});
    const qsizetype windows = program.windows().size();
    xdotool({QStringLiteral("mousemove"), QString::number(tile.x() + 20), QString::number(tile.y() + 20)});
    xdotool({QStringLiteral("mousemove"), QString::number(tile.x()), QString::number(tile.y())});
    EXPECT_TRUE(waitFor([&] { return program.windows().size() > windows; })) << "no tooltip showed";
    screenshot(QStringLiteral("panel-tooltip"));

    // The pointer stays on the tile: each right-click there reaches the same
    // sensor, so toggling HomeKit four times leaves it on, off, on, off for one.
    QSet<QString> seen;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        toggleHomeKitAt(program, tile, round % 2 == 0);
        if (round == 0)
            screenshot(QStringLiteral("after-first-toggle"));
        const QSet<QString> published = publishedSensors(program);
        seen += published;
        if (round % 2 == 0)
            EXPECT_EQ(published.size(), 1) << "HomeKit went to another sensor than the one under the pointer";
        else
            EXPECT_TRUE(published.isEmpty())
                << "HomeKit went to another sensor than the one under the pointer";
        ASSERT_TRUE(advertisedRounds(1)) << "the sensors stopped advertising"; // while the pointer rests
    }
    EXPECT_EQ(seen.size(), 1) << QStringList(seen.cbegin(), seen.cend()).join(QLatin1Char(' ')).toStdString();

    // The menu names its sensor.
    ASSERT_TRUE(program.openMenu([&] { click(tile, 3); }));
    screenshot(QStringLiteral("tile-context-menu"));
    keys({QStringLiteral("Escape")});

    // Once the pointer has left, the order catches up: coming back, the
    // pointer meets other sensors.
    QSet<QString> reached;
    for (int round = 0; round < 5 && reached.size() < 2; ++round) {
        xdotool({QStringLiteral("mousemove"), QStringLiteral("5"), QStringLiteral("5")});
        ASSERT_TRUE(advertisedRounds(2))
            << "the sensors stopped advertising"; // the order catches up and moves on
        const QSet<QString> before = publishedSensors(program);
        // The tile may now hold a sensor switched on in an earlier round.
        chooseHomeKitAt(program, tile);
        const bool switched = waitFor([&] { return publishedSensors(program) != before; });
        if (!switched)
            screenshot(QStringLiteral("nothing-switched"));
        ASSERT_TRUE(switched) << "nothing was switched";
        const QSet<QString> after = publishedSensors(program);
        reached += after - before;
        reached += before - after;
        if (after.size() > before.size()) // switched on
            closePairingCode(program);
    }
    EXPECT_GE(reached.size(), 2) << "the order never caught up after the pointer left";
}

// Opens the status menu and chooses the item `fromEnd` places above its end
// ("Quit Kestrune" is 1, "Reset HomeKit…" 2, "Settings…" 3), or with
// `fromTop` > 0 the item that many places below its top ("Show Window" is 1,
// "Graph All…" 2).
void chooseFromStatusMenu(Program &program, bool tray, int fromTop, int fromEnd)
{
    Desktop::openStatusMenu(program, tray);
    QStringList sequence;
    for (int i = 0; i < fromTop; ++i)
        sequence << QStringLiteral("Down");
    for (int i = 0; i < fromEnd; ++i)
        sequence << QStringLiteral("Up");
    sequence << QStringLiteral("Return");
    keys(sequence);
}

TEST_F(Desktop, WindowsFromTheStatusMenuComeForwardOverASensorsGraph)
{
    advertise(1);
    for (const bool tray : {false, true}) {
        SCOPED_TRACE(tray ? "with a tray host" : "without a tray host");
        if (tray)
            startTray();
        Program program;
        program.start();
        Window panel = 0;
        ASSERT_TRUE(waitFor([&] { return (panel = program.panel()) != 0; }));
        // The panel at the left edge, where the windows opening at the
        // screen's centre leave its background (the menu without a tray
        // host) free.
        xdotool({QStringLiteral("windowmove"), QString::number(panel), QStringLiteral("0"),
                 QStringLiteral("200")});
        ASSERT_TRUE(waitFor([&] { return geometry(panel).left() < 10; }));
        ASSERT_TRUE(waitFor([&] { return tileShown(panel, 0); }, 30000)) << "the sensor's tile did not show";
        const Window graph = program.openFirstTilesGraph(panel);
        if (!graph)
            screenshot(QStringLiteral("no-graph-%1").arg(tray));
        ASSERT_NE(graph, 0u) << "no graph window opened from the sensor's tile";
        ASSERT_TRUE(waitFor([&] { return activeWindow() == graph; }));
        // At the right edge, where the other windows leave a part of it to click.
        xdotool({QStringLiteral("windowmove"), QString::number(graph), QStringLiteral("800"),
                 QStringLiteral("40")});
        waitFor([&] { return geometry(graph).left() >= 790; }, 5000);

        struct Item
        {
            const char *title;
            int fromTop;
            int fromEnd;
        };
        const Item items[] = {{"Settings", 0, 3}, {"All Sensors", 2, 0}};
        for (int pass = 0; pass < 2; ++pass) {
            for (const Item &item : items) {
                SCOPED_TRACE(std::string(item.title) + (pass ? ", open already" : ", new"));
                // The sensor's graph is the active window when the menu is used.
                if (pass == 1 || &item != items) {
                    const QRect frame = geometry(graph);
                    click(QPoint(frame.right() - 30, frame.center().y()));
                    ASSERT_TRUE(waitFor([&] { return activeWindow() == graph; }))
                        << "the graph window did not take the focus back";
                }
                chooseFromStatusMenu(program, tray, item.fromTop, item.fromEnd);
                Window window = 0;
                ASSERT_TRUE(waitFor(
                    [&] { return (window = program.windowNamed(QString::fromUtf8(item.title))) != 0; }));
                const bool forward = waitFor([&] {
                    return activeWindow() == window && stackedAbove(window, graph)
                        && stackedAbove(window, panel);
                });
                screenshot(QStringLiteral("forward-%1-%2-%3")
                               .arg(tray)
                               .arg(pass)
                               .arg(QString::fromUtf8(item.title)));
                EXPECT_TRUE(forward) << "not the active window above the graph and the panel; active: "
                                     << windowName(activeWindow()).toStdString();
            }
        }
        program.process.kill();
        program.ended();
        stopTray();
    }
}

TEST_F(Desktop, ReturnAndEscapeCancelTheHomeKitReset)
{
    Program program;
    ASSERT_NO_FATAL_FAILURE(startBridgeWithTray(program));
    const QString hapFile = program.dataFile(QStringLiteral("hap.json"));
    for (const QString &key :
         {QStringLiteral("Return"), QStringLiteral("Escape"), QStringLiteral("KP_Enter")}) {
        SCOPED_TRACE(key.toStdString());
        chooseFromStatusMenu(program, true, 0, 2);
        Window alert = 0;
        ASSERT_TRUE(
            waitFor([&] { return (alert = program.windowNamed(QStringLiteral("Reset HomeKit?"))) != 0; }));
        ASSERT_TRUE(waitFor([&] { return activeWindow() == alert; }));
        if (key == QLatin1String("Return"))
            screenshot(QStringLiteral("reset-alert-cancel-default"));
        keys({key});
        ASSERT_TRUE(waitFor([&] { return program.windowNamed(QStringLiteral("Reset HomeKit?")) == 0; }))
            << "the alert stayed open";
        EXPECT_EQ(program.process.state(), QProcess::Running) << "the program reset and quit";
        EXPECT_TRUE(QFile::exists(hapFile));
        EXPECT_FALSE(program.logged(QStringLiteral("[HomeKit] Deleted")));
    }
}

// A desktop of its own, of a given size, for the programs this test starts
// while it lasts (through DISPLAY).
struct SmallerScreen
{
    QProcess desktop;
    QByteArray outerDisplay = qgetenv("DISPLAY");

    bool start(const QString &size)
    {
        desktop.start(qEnvironmentVariable("KESTRUNE_SOURCE_DIR")
                          + QStringLiteral("/tests/sandbox/with-desktop"),
                      {QStringLiteral("--size"), size, QStringLiteral("--"), QStringLiteral("sh"),
                       QStringLiteral("-c"), QStringLiteral("echo \"$DISPLAY\"; exec sleep 600")});
        if (!desktop.waitForStarted(10000))
            return false;
        if (!waitFor([&] { return desktop.canReadLine(); }, 120000))
            return false;
        qputenv("DISPLAY", desktop.readLine().trimmed());
        return true;
    }
    ~SmallerScreen()
    {
        qputenv("DISPLAY", outerDisplay);
        desktop.terminate();
        if (!desktop.waitForFinished(10000)) {
            desktop.kill();
            desktop.waitForFinished(5000);
        }
    }
};

TEST_F(Desktop, APanelPlacedOnALargerScreenIsWholeOnASmallerOne)
{
    Program program;
    // 1. On the 1280x800 screen the person drags the panel towards the
    // lower right, where a 640x480 screen would cut it, and quits.
    {
        program.start();
        Window panel = 0;
        ASSERT_TRUE(waitFor([&] { return (panel = program.panel()) != 0; }));
        const QRect before = geometry(panel);
        const QPoint grab(before.center().x(), before.top() + 8);
        const QPoint target(520, 330); // the panel's new top-left
        xdotool({QStringLiteral("mousemove"), QString::number(grab.x()), QString::number(grab.y()),
                 QStringLiteral("mousedown"), QStringLiteral("1")});
        for (int step = 1; step <= 10; ++step) {
            const QPoint at = grab + (target - before.topLeft()) * step / 10;
            xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
            QThread::msleep(50); // a hand's pace; where the panel ends up is waited for below
            // A busy machine may hand the move to the window manager late: a
            // hand would see the panel lag and wait for it before going on,
            // rather than let go while the window manager has not yet taken
            // the move. The first step only starts the move.
            if (step > 1) {
                const QPoint follows = before.topLeft() + (target - before.topLeft()) * step / 10;
                waitFor([&] { return (geometry(panel).topLeft() - follows).manhattanLength() < 12; }, 3000);
            }
        }
        xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
        ASSERT_TRUE(waitFor([&] { return (geometry(panel).topLeft() - target).manhattanLength() < 40; }))
            << "the drag did not move the panel";
        const bool saved = waitFor([&] {
            QSettings settings(program.configDir() + QStringLiteral("/Mirovane/Kestrune.ini"),
                               QSettings::IniFormat);
            const QPoint origin(qRound(settings.value(QStringLiteral("panelRelativeOriginX")).toDouble()),
                                qRound(settings.value(QStringLiteral("panelRelativeOriginY")).toDouble()));
            return (origin - target).manhattanLength() < 40;
        });
        ASSERT_TRUE(saved) << "the panel's new place was not saved";
        click(grab + (target - before.topLeft()));
        keys({QStringLiteral("ctrl+q")});
        ASSERT_TRUE(program.ended());
    }
    // 2. The same settings on a 640x480 screen.
    SmallerScreen small;
    ASSERT_TRUE(small.start(QStringLiteral("640x480")));
    Program again;
    ASSERT_EQ(QProcess::execute(
                  QStringLiteral("cp"),
                  {QStringLiteral("-a"), program.home.path() + QStringLiteral("/."), again.home.path()}),
              0);
    again.start();
    Window panel = 0;
    ASSERT_TRUE(waitFor([&] { return (panel = again.panel()) != 0; }));
    QRect frame;
    const bool whole = waitFor([&] {
        frame = geometry(panel);
        return QRect(0, 0, 640, 480).contains(frame);
    });
    screenshot(QStringLiteral("panel-on-smaller-screen"));
    EXPECT_TRUE(whole) << "panel at " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                       << frame.height();
    // The resize grip in its lower-right corner is within reach.
    EXPECT_LE(frame.right(), 639);
    EXPECT_LE(frame.bottom(), 479);
}

TEST_F(Desktop, AStartWithoutADisplayPrintsNoQtWarning)
{
    Program program;
    QHash<QString, QString> environment{{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen")},
                                        {QStringLiteral("DISPLAY"), QString()}};
    program.start(environment);
    ASSERT_TRUE(program.waitForLine(QStringLiteral("[HomeKit] Bridge started")));
    advertise(2);
    ASSERT_TRUE(advertisedRounds(3))
        << "the sensors did not advertise"; // tiles arrive in the offscreen panel
    program.process.terminate();
    ASSERT_TRUE(program.ended());
    program.process.setReadChannel(QProcess::StandardError);
    while (program.process.canReadLine())
        program.errorLines.append(QString::fromUtf8(program.process.readLine()).trimmed());
    EXPECT_TRUE(program.errorLines.isEmpty()) << program.errorLines.join(QLatin1Char('\n')).toStdString();
}

} // namespace
