/*
 * Tests that the floating panel's place is saved relative to the screen it sits on and restored at
 * launch or after a screen change. It also checks that a saved place is pulled back into the
 * usable area, and that the stored frame text round-trips. Memory drives PanelPositionMemory
 * directly over in-memory preferences and a fake screen layout. Desk starts a whole AppDelegate on
 * fakes with a manual scheduler, and calls settle() after each geometry change so queued handlers
 * run before the preferences are checked. The ScreenLayoutQt test reads the real screens of the
 * running QGuiApplication.
 */
#include "desktop/panel/FloatingPanel.h"
#include "desktop/panel/PanelPositionMemory.h"
#include "desktop/shell/AppDelegate.h"
#include "fakes/FakeLoginItem.h"
#include "fakes/FakeScreenLayout.h"
#include "fakes/FakeStatusItem.h"
#include "fakes/ManualScheduler.h"
#include "fakes/MemoryCredentialStore.h"
#include "fakes/MemoryPreferences.h"
#include "hub/BluetoothScanner.h"
#include "platform/ScreenLayoutQt.h"

#include <QScreen>

#include <QApplication>
#include <QMouseEvent>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Three screens: the laptop at the origin, a monitor to its right, and a screen to the left that
// has no display number.
const ScreenInfo laptop{QRect(0, 0, 1440, 900), 1u};
const ScreenInfo monitor{QRect(1440, 0, 2560, 1440), 2u};
const ScreenInfo unnamed{QRect(-1920, 0, 1920, 1080), std::nullopt};

// The members are built in declaration order, so the preferences and the fake screens exist before
// PanelPositionMemory takes references to them.
struct Memory
{
    MemoryPreferences preferences;
    FakeScreenLayout screens;
    PanelPositionMemory memory{preferences, screens};
    // Writes the keys the way an earlier save would have. The display number is written only when
    // one is given, so a case can have no stored number.
    void saved(double x, double y, double w, double h, const QRect &screen, std::optional<qint64> id)
    {
        preferences.setValue(PanelPositionMemory::relativeOriginXKey, x);
        preferences.setValue(PanelPositionMemory::relativeOriginYKey, y);
        preferences.setValue(PanelPositionMemory::widthKey, w);
        preferences.setValue(PanelPositionMemory::heightKey, h);
        preferences.setValue(PanelPositionMemory::screenFrameKey, PanelPositionMemory::rectText(screen));
        if (id)
            preferences.setValue(PanelPositionMemory::displayIDKey, *id);
    }
};

TEST(PanelPositionMemory, SaveWritesTheFrameRelativeToItsScreen)
{
    Memory m;
    m.screens.setScreens({laptop, monitor});
    // The frame lies on the monitor, so it is stored relative to the monitor's origin: 1500 − 1440
    // = 60 and 40 − 0 = 40. The width and height are stored as they are.
    m.memory.save(QRect(1500, 40, 300, 320));
    EXPECT_EQ(m.preferences.value("panelRelativeOriginX"), QVariant(60.0));
    EXPECT_EQ(m.preferences.value("panelRelativeOriginY"), QVariant(40.0));
    EXPECT_EQ(m.preferences.value("panelSavedWidth"), QVariant(300.0));
    EXPECT_EQ(m.preferences.value("panelSavedHeight"), QVariant(320.0));
    EXPECT_EQ(m.preferences.value("panelSavedScreenFrame"), QVariant("{{1440, 0}, {2560, 1440}}"));
    EXPECT_EQ(m.preferences.intValue("panelSavedDisplayID"), 2);

    // A screen without a display number keeps the old number.
    m.screens.setScreens({laptop, unnamed});
    // Relative to the unnamed screen: −1800 − (−1920) = 120. The stored number stays 2 because
    // this screen has none to write.
    m.memory.save(QRect(-1800, 10, 300, 320));
    EXPECT_EQ(m.preferences.intValue("panelSavedDisplayID"), 2);
    EXPECT_EQ(m.preferences.value("panelSavedScreenFrame"), QVariant("{{-1920, 0}, {1920, 1080}}"));

    // Off every screen: nothing is written.
    const int writes = m.preferences.writes();
    // The write counter proves that no key was touched, not even one that would keep its old
    // value.
    m.memory.save(QRect(9000, 9000, 300, 320));
    EXPECT_EQ(m.preferences.writes(), writes);
}

TEST(PanelPositionMemory, LaunchFrame)
{
    // The same number at a new position, and the same frame under a new number: these test the two
    // ways a saved screen can be found again.
    const ScreenInfo movedMonitor{QRect(-2560, -300, 2560, 1440), 2u};
    const ScreenInfo renumbered{monitor.frame, 77u};
    struct Case
    {
        const char *name;
        QList<ScreenInfo> screens;
        bool savedAnything;
        double w, h;
        std::optional<qint64> id;
        QString frameText;
        std::optional<QRect> expected;
    };
    const QString monitorText = PanelPositionMemory::rectText(monitor.frame);
    // An origin of (60, 40) is saved on the monitor in every case. Found by number after a move,
    // it lands at (−2560 + 60, −300 + 40). A number too large for 32 bits, or one that is no
    // longer present, falls back to matching the frame. A size of zero or less takes 272×300,
    // while a small positive size is kept.
    const Case cases[] = {
        {"nothing saved", {laptop, monitor}, false, 0, 0, 2, monitorText, std::nullopt},
        {"same screen", {laptop, monitor}, true, 300, 320, 2, monitorText, QRect(1500, 40, 300, 320)},
        {"screen moved, same number",
         {laptop, movedMonitor},
         true,
         300,
         320,
         2,
         monitorText,
         QRect(-2500, -260, 300, 320)},
        {"number gone, frame matches",
         {laptop, renumbered},
         true,
         300,
         320,
         2,
         monitorText,
         QRect(1500, 40, 300, 320)},
        {"zero and negative size take the defaults",
         {laptop, monitor},
         true,
         0,
         -5,
         2,
         monitorText,
         QRect(1500, 40, 272, 300)},
        {"below the minimum size stays",
         {laptop, monitor},
         true,
         100,
         50,
         2,
         monitorText,
         QRect(1500, 40, 100, 50)},
        {"screen gone", {laptop}, true, 300, 320, 2, monitorText, std::nullopt},
        {"number out of range, frame matches",
         {laptop, monitor},
         true,
         300,
         320,
         qint64(1) << 33,
         monitorText,
         QRect(1500, 40, 300, 320)},
        {"unparsable frame, no number",
         {laptop, monitor},
         true,
         300,
         320,
         std::nullopt,
         "garbage",
         std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Memory m;
        m.screens.setScreens(c.screens);
        if (c.savedAnything) {
            // saved() always writes the monitor's frame, and the next line overwrites it with the
            // case's text so that the unparsable case can be set up.
            m.saved(60, 40, c.w, c.h, monitor.frame, c.id);
            m.preferences.setValue(PanelPositionMemory::screenFrameKey, c.frameText);
        }
        EXPECT_EQ(m.memory.launchFrame(), c.expected);
    }
}

// A place saved on a 1280x800 screen, restored on the same display at
// 640x480 (or beside a dock), is moved, and if need be shrunk, wholly into
// the usable area; a moved-back panel too.
TEST(PanelPositionMemory, AFrameThatDoesNotFitIsMovedIntoTheUsableArea)
{
    const QRect large(0, 0, 1280, 800);
    const ScreenInfo small{QRect(0, 0, 640, 480), 2u};
    // The same display with a usable area that starts 28 points down, below a bar along the top.
    const ScreenInfo smallWithDock{QRect(0, 0, 640, 480), 2u, QRect(0, 28, 640, 452)};
    struct Case
    {
        const char *name;
        ScreenInfo screen;
        double x, y, w, h;
        QRect expected;
    };
    // The frame is clamped into the usable area. For a right or bottom overflow, x = 640 − 272 =
    // 368 and y = 480 − 300 = 180. A negative origin clamps to 0, and a frame larger than the
    // screen is cut to the screen. Under the bar, y goes from 0 to 28.
    const Case cases[] = {
        {"fits", small, 100, 100, 272, 300, QRect(100, 100, 272, 300)},
        {"partly off to the lower right", small, 500, 300, 272, 300, QRect(368, 180, 272, 300)},
        {"partly off to the upper left", small, -100, -50, 272, 300, QRect(0, 0, 272, 300)},
        {"wholly off", small, 1000, 700, 272, 300, QRect(368, 180, 272, 300)},
        {"larger than the screen", small, 40, 40, 900, 700, QRect(0, 0, 640, 480)},
        {"under a dock", smallWithDock, 60, 0, 272, 300, QRect(60, 28, 272, 300)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Memory m;
        m.screens.setScreens({c.screen});
        // The frame is saved as the large screen, but under number 2, so the small screen is found
        // by its number even though its frame differs.
        m.saved(c.x, c.y, c.w, c.h, large, 2);
        EXPECT_EQ(m.memory.launchFrame(), c.expected);
    }
    // Moved back onto the saved screen after a change, keeping its size.
    Memory m;
    m.screens.setScreens({laptop, small});
    m.saved(500, 300, 272, 300, large, 2);
    // The small screen is the second one here: its frame is (0,0) too, so
    // the panel sitting on the laptop (number 1) is moved onto number 2.
    EXPECT_EQ(m.memory.frameOnSavedScreen(QRect(900, 100, 272, 300)), QRect(368, 180, 272, 300));
}

TEST(PanelPositionMemory, RectTextRoundTripsAndRejectsGarbage)
{
    for (const QRect &r : {QRect(0, 0, 1440, 900), QRect(-1920, -300, 1920, 1080)})
        EXPECT_EQ(PanelPositionMemory::rectFromText(PanelPositionMemory::rectText(r)), r);
    // Rejected, in order: empty text, a missing height, a non-number, a negative width and a
    // coordinate too large. Each must give a null QRect.
    for (const char *text :
         {"", "{{0, 0}, {1440}}", "{{a, 0}, {1, 1}}", "{{0, 0}, {-5, 10}}", "{{99999999, 0}, {1, 1}}"})
        EXPECT_EQ(PanelPositionMemory::rectFromText(QString::fromLatin1(text)), QRect()) << text;
}

// The delegate's side: saving on every move, placing at launch and moving
// back after a screen change.
struct Desk
{
    MemoryPreferences preferences;
    FakeLoginItem loginItem;
    FakeScreenLayout screens;
    ManualScheduler scheduler;
    MemoryCredentialStore credentials;
    // Null until launch(). A second Desk can therefore be given preferences and screens before its
    // delegate exists.
    std::unique_ptr<AppDelegate> app;

    Desk() { screens.setScreens({laptop, monitor}, false); }
    FloatingPanel &launch()
    {
        // Set before the delegate is built, so that launch sees the login-item key as already
        // true.
        preferences.setValue(AppDelegate::didRegisterLoginItemKey, true);
        AppEnvironment env;
        env.preferences = &preferences;
        env.loginItem = &loginItem;
        env.screens = &screens;
        env.scheduler = &scheduler;
        env.credentials = &credentials;
        env.makeStatusItem = [] { return std::make_unique<FakeStatusItem>(); };
        // Neither a bridge nor a scanner is made: the bridge start returns a null bridge with a
        // message, and the scanner factory returns an empty pointer.
        env.startBridge = [](Lamp &, const QList<DeviceConfig> &) {
            return AppEnvironment::BridgeStart{nullptr, QString(), QStringLiteral("off in this test")};
        };
        env.makeScanner = [](SensorStore &, Lamp &, JsonSensorSettingsFile &) {
            return std::unique_ptr<BluetoothScanner>();
        };
        app = std::make_unique<AppDelegate>(std::move(env));
        app->applicationDidFinishLaunching();
        settle();
        return *app->panel();
    }
    void settle()
    {
        // Posted events are delivered first, and then the rest of the queue runs. Geometry changes
        // and the saves they queue have both happened by the time a test reads the preferences.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
};

TEST(PanelPosition, MovesAreSavedAndRestoredAtTheNextLaunch)
{
    Desk first;
    FloatingPanel &panel = first.launch();
    // On the monitor, so the stored origin is (1600 − 1440, 100 − 0) = (160, 100).
    panel.setGeometry(QRect(1600, 100, 280, 400));
    first.settle();
    EXPECT_EQ(first.preferences.doubleValue("panelRelativeOriginX"), 160.0);
    EXPECT_EQ(first.preferences.doubleValue("panelRelativeOriginY"), 100.0);
    EXPECT_EQ(first.preferences.doubleValue("panelSavedHeight"), 400.0);
    EXPECT_EQ(first.preferences.intValue("panelSavedDisplayID"), 2);

    // The monitor moved to the left of the laptop in the arrangement.
    Desk second;
    second.screens.setScreens({laptop, ScreenInfo{QRect(-2560, 0, 2560, 1440), 2u}}, false);
    // These six keys are all the place memory stores. Copying them stands in for a relaunch with
    // the same preferences.
    for (const char *key : {"panelRelativeOriginX", "panelRelativeOriginY", "panelSavedWidth",
                            "panelSavedHeight", "panelSavedScreenFrame", "panelSavedDisplayID"})
        second.preferences.setValue(key, first.preferences.value(key));
    // Found by number 2 at its new origin: (−2560 + 160, 0 + 100) = (−2400, 100). The saved
    // 280×400 is kept.
    EXPECT_EQ(second.launch().frameGeometry(), QRect(-2400, 100, 280, 400));
}

TEST(PanelPosition, ScreenChangeMovesThePanelBackHalfASecondLater)
{
    Desk desk;
    FloatingPanel &panel = desk.launch();
    // The panel sits on the laptop, while the keys remember the monitor (as
    // after the system moved the panel while the monitor slept).
    panel.setGeometry(QRect(200, 50, 250, 350));
    // Settling lets the move save the laptop's place. The keys are overwritten only after that, or
    // the save would replace them.
    desk.settle();
    auto rememberMonitor = [&] {
        desk.preferences.setValue("panelSavedDisplayID", 2);
        desk.preferences.setValue("panelSavedScreenFrame", PanelPositionMemory::rectText(monitor.frame));
        desk.preferences.setValue("panelRelativeOriginX", 160.0);
        desk.preferences.setValue("panelRelativeOriginY", 100.0);
    };
    rememberMonitor();

    // The saved screen is not connected: nothing moves.
    desk.screens.setScreens({laptop});
    // The scheduler runs well past the delay, yet the panel stays because the saved screen is
    // absent.
    desk.scheduler.advance(1s);
    desk.settle();
    EXPECT_EQ(panel.frameGeometry(), QRect(200, 50, 250, 350));

    // It comes back: half a second later the panel goes onto it, at the saved
    // origin with its current size, and that move is saved.
    desk.screens.setScreens({laptop, monitor});
    // 400 ms after the change the timer has not fired. The next 100 ms reaches the half second,
    // and the panel moves to (1440 + 160, 0 + 100).
    desk.scheduler.advance(400ms);
    desk.settle();
    EXPECT_EQ(panel.frameGeometry(), QRect(200, 50, 250, 350));
    desk.scheduler.advance(100ms);
    desk.settle();
    EXPECT_EQ(panel.frameGeometry(), QRect(1600, 100, 250, 350));
    EXPECT_EQ(desk.preferences.intValue("panelSavedDisplayID"), 2);
    // A width of 250 rather than a value from an earlier save shows that the move-back itself was
    // saved.
    EXPECT_EQ(desk.preferences.doubleValue("panelSavedWidth"), 250.0);

    // Already on the saved screen: a change moves nothing.
    panel.setGeometry(QRect(2000, 300, 250, 350));
    desk.settle();
    desk.screens.setScreens({laptop, monitor});
    desk.scheduler.advance(1s);
    desk.settle();
    EXPECT_EQ(panel.frameGeometry(), QRect(2000, 300, 250, 350));
}

TEST(PanelPosition, OtherWindowsMovingSaveNothing)
{
    Desk desk;
    desk.launch();
    desk.app->openSettings();
    desk.settle();
    // Counted after the settings window has opened and settled, so only writes caused by its
    // moving and resizing would count.
    const int writes = desk.preferences.writes();
    desk.app->settingsWindow()->move(700, 300);
    desk.app->settingsWindow()->resize(380, 500);
    desk.settle();
    EXPECT_EQ(desk.preferences.writes(), writes);
}

} // namespace

namespace {

TEST(ScreenLayoutQt, ReportsTheScreensWithAStableDisplayNumber)
{
    ScreenLayoutQt layout;
    const QList<ScreenInfo> screens = layout.screens();
    // Run against the real screens, so only relations are checked: one entry per screen, and the
    // first entry is the primary screen.
    ASSERT_EQ(screens.size(), QGuiApplication::screens().size());
    ASSERT_FALSE(screens.isEmpty());
    EXPECT_EQ(screens.first().frame, QGuiApplication::primaryScreen()->geometry());
    // A screen the platform does not name has no display number.
    const bool named = !QGuiApplication::primaryScreen()->name().isEmpty();
    EXPECT_EQ(screens.first().displayNumber.has_value(), named);
    // When present, the number is never 0. value_or(1) lets an unnamed screen pass this check.
    EXPECT_NE(screens.first().displayNumber.value_or(1), 0u);
    EXPECT_EQ(ScreenLayoutQt().screens(), screens); // the same identity every time

    // The panel's screen is the one holding most of it.
    EXPECT_EQ(layout.screenOf(QRect(screens.first().frame.topLeft(), QSize(10, 10))), screens.first());
    EXPECT_EQ(layout.screenOf(QRect(-100000, -100000, 10, 10)), std::nullopt);
}

} // namespace

namespace {

TEST(PanelPosition, DraggingTheBackgroundMovesThePanelAndSavesIt)
{
    Desk desk;
    FloatingPanel &panel = desk.launch();
    panel.setGeometry(QRect(100, 100, 272, 300));
    desk.settle();
    // In panel coordinates. The event goes to the child widget under that point, as a real press
    // would.
    const QPointF grab(136, 200); // on the content, away from the close button and the grip
    QWidget *target = panel.childAt(grab.toPoint());
    ASSERT_NE(target, nullptr);
    auto send = [&](QEvent::Type type, QPointF local, Qt::MouseButtons buttons) {
        // The panel point is mapped into the target's own coordinates, and the global position is
        // derived from that, so both positions in the event agree.
        const QPointF inTarget = target->mapFrom(&panel, local.toPoint());
        QMouseEvent event(type, inTarget, target->mapToGlobal(inTarget), Qt::LeftButton, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    };
    send(QEvent::MouseButtonPress, grab, Qt::LeftButton);
    // A 40×25 drag moves the frame from (100, 100) to (140, 125), and the release leads to a save
    // of that origin.
    send(QEvent::MouseMove, grab + QPointF(40, 25), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, grab + QPointF(40, 25), Qt::NoButton);
    desk.settle();
    EXPECT_EQ(panel.frameGeometry().topLeft(), QPoint(140, 125));
    EXPECT_EQ(desk.preferences.doubleValue("panelRelativeOriginX"), 140.0);
    EXPECT_EQ(desk.preferences.doubleValue("panelRelativeOriginY"), 125.0);
}

TEST(PanelPosition, AClickOnTheBackgroundStartsNoMove)
{
    Desk desk;
    FloatingPanel &panel = desk.launch();
    panel.setGeometry(QRect(100, 100, 272, 300));
    desk.settle();
    const QPointF grab(136, 200);
    QWidget *target = panel.childAt(grab.toPoint());
    ASSERT_NE(target, nullptr);
    // Unlike the drag test, the changed button and the held buttons are passed apart, so moves
    // carry NoButton as real move events do.
    auto send = [&](QEvent::Type type, QPointF local, Qt::MouseButton button, Qt::MouseButtons buttons) {
        const QPointF inTarget = target->mapFrom(&panel, local.toPoint());
        QMouseEvent event(type, inTarget, target->mapToGlobal(inTarget), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    };
    // A press and a jitter smaller than a drag, the release, then the
    // pointer wanders off: the panel stays.
    send(QEvent::MouseButtonPress, grab, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, grab + QPointF(1, 1), Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, grab + QPointF(1, 1), Qt::LeftButton, Qt::NoButton);
    send(QEvent::MouseMove, grab + QPointF(200, 90), Qt::NoButton, Qt::NoButton);
    desk.settle();
    EXPECT_EQ(panel.frameGeometry().topLeft(), QPoint(100, 100));
}

} // namespace
