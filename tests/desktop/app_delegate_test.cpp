/*
 * Tests the shell's AppDelegate by building it through Shell, a fixture that fills an
 * AppEnvironment with in-memory preferences, a fake login item, two fake screens, a manual
 * scheduler, an in-memory credential store and hooks that count bridge, television and scanner
 * starts. A test either calls launch(), which makes the delegate, calls
 * applicationDidFinishLaunching and then settle() to flush events and run scheduled tasks, or
 * calls make() alone to look at the delegate before launch. Assertions read back what Shell
 * recorded (alerts, failures, terminations, start counts) and find menu items by their visible
 * text. Some tests also touch real files through Paths and SettingsPreferences, and a few run the
 * real event loop or real message boxes.
 */
#include "desktop/panel/FloatingPanel.h"
#include "desktop/panel/PanelPositionMemory.h"
#include "desktop/settings/SettingsView.h"
#include "desktop/shell/AppDelegate.h"
#include "fakes/CapturedDiagnostics.h"
#include "fakes/FakeBluetoothCentral.h"
#include "fakes/FakeLoginItem.h"
#include "fakes/FakeScreenLayout.h"
#include "fakes/FakeStatusItem.h"
#include "fakes/ManualScheduler.h"
#include "fakes/MemoryCredentialStore.h"
#include "fakes/MemoryPreferences.h"
#include "fakes/RecordingSensorBridge.h"
#include "fakes/WithoutFileOverride.h"
#include "hub/BluetoothScanner.h"
#include "hub/SensorStore.h"
#include "platform/Paths.h"
#include "platform/SettingsPreferences.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Primary sits at the origin; external sits to its right (x starts at 1440) and 200 pixels higher.
// The unsigned value is what a test saves under PanelPositionMemory::displayIDKey to tie a saved
// position to this screen.
const ScreenInfo primary{QRect(0, 0, 1440, 900), 69733248u, {}};
const ScreenInfo external{QRect(1440, -200, 2560, 1440), 724061396u, {}};

// One delegate over fakes of everything that would reach the desktop, the
// network or the radio.
struct Shell
{
    // Used as the delegate's preferences unless settingsFile is set.
    MemoryPreferences preferences;
    // Not owned: the test that sets it keeps the object alive for the delegate's whole life.
    Preferences *settingsFile = nullptr; // a real settings file in place of `preferences`
    FakeLoginItem loginItem;
    FakeScreenLayout screens;
    ManualScheduler scheduler;
    MemoryCredentialStore credentials;
    // Points into the item the delegate owns. It stays null until the delegate calls
    // makeStatusItem, and each call moves it to the newest item.
    FakeStatusItem *statusItem = nullptr;
    // Copied into every status item made; false stands for a desktop without a tray host.
    bool statusItemAvailable = true;
    // Zero lets the server pick any free port. Tests set a port that is already taken to make
    // listening fail.
    quint16 webPort = 0;
    // While empty, a confirm call fails the test and answers false.
    std::optional<bool> confirmAnswer; // none: the test does not expect an alert
    QStringList alerts;
    // Filled two entries per failure: the message, then the informative text.
    QStringList failures; // what the user was told went wrong
    int terminations = 0;
    bool realTerminate = false; // the program's own quit
    bool realConfirm = false; // the program's own alert
    int rokuStarts = 0;
    int bridgeStarts = 0;
    // The known sensors handed to the most recent bridge start.
    QList<DeviceConfig> bridgeSensors;
    QString bridgeError; // non-empty: the bridge fails with it
    // Returned by every successful bridge start, so tests can compare it with store().bridge().
    std::shared_ptr<RecordingSensorBridge> bridge = std::make_shared<RecordingSensorBridge>();
    // Declared last so it is destroyed first, before the fakes and captured members its
    // environment points at.
    std::unique_ptr<AppDelegate> delegate;

    Shell() { screens.setScreens({primary, external}, false); }

    // Every hook captures this, so the Shell must outlive the delegate it builds. Calling make
    // again replaces the previous delegate.
    AppDelegate &make()
    {
        AppEnvironment env;
        env.preferences = settingsFile ? settingsFile : &preferences;
        env.loginItem = &loginItem;
        env.screens = &screens;
        env.scheduler = &scheduler;
        env.credentials = &credentials;
        // Each new item is handed over to the delegate; the fixture keeps only a raw pointer to
        // it.
        env.makeStatusItem = [this] {
            auto item = std::make_unique<FakeStatusItem>();
            item->available = statusItemAvailable;
            statusItem = item.get();
            return item;
        };
        // With realConfirm set, env.confirm is left unset, and the message box test sees a real
        // QMessageBox.
        if (!realConfirm) {
            // Records all four strings of each alert in order, which is what ResetHomeKit compares
            // against.
            env.confirm = [this](const QString &message, const QString &informative, const QString &first,
                                 const QString &second) {
                alerts << message << informative << first << second;
                EXPECT_TRUE(confirmAnswer.has_value()) << "unexpected alert";
                return confirmAnswer.value_or(false);
            };
        }
        env.tellFailure = [this](const QString &message, const QString &informative) {
            failures << message << informative;
        };
        // Left unset when realTerminate is true; otherwise quitting only bumps the counter.
        if (!realTerminate)
            env.terminate = [this] { ++terminations; };
        env.webServerOptions.address = QHostAddress::LocalHost;
        env.webServerOptions.port = webPort;
        // BridgeStart holds the bridge, the setup code and an error. A failure returns a null
        // bridge, an empty code and bridgeError; success returns the shared bridge and a fixed
        // code.
        env.startBridge = [this](Lamp &, const QList<DeviceConfig> &known) {
            ++bridgeStarts;
            bridgeSensors = known;
            if (!bridgeError.isEmpty())
                return AppEnvironment::BridgeStart{nullptr, QString(), bridgeError};
            return AppEnvironment::BridgeStart{bridge, QStringLiteral("031-45-154"), QString()};
        };
        env.startTelevisionSearch = [this](Televisions &) { ++rokuStarts; };
        // A real BluetoothScanner over the store, lamp and settings file, with only the radio
        // replaced by a fake central.
        env.makeScanner = [](SensorStore &store, Lamp &lamp, JsonSensorSettingsFile &settingsFile) {
            return std::make_unique<BluetoothScanner>(store, lamp, settingsFile,
                                                      std::make_unique<FakeBluetoothCentral>());
        };
        delegate = std::make_unique<AppDelegate>(std::move(env));
        return *delegate;
    }

    AppDelegate &launch()
    {
        // The posted start-up task only runs during settle(), so anything it starts is visible
        // only after launch returns.
        make().applicationDidFinishLaunching();
        settle();
        return *delegate;
    }

    // Delivers pending window events and runs the posted start-up task.
    void settle()
    {
        // Posted events go first so the window events from launch are delivered. The scheduler's
        // pending tasks run last, after whatever those events queued.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        scheduler.runPending();
    }

    // Lists only visible actions, with separators as "-", so a hidden status line does not show up
    // in layout comparisons.
    QStringList menuTitles() const
    {
        QStringList titles;
        for (QAction *action : delegate->statusMenu()->actions()) {
            if (action->isVisible())
                titles << (action->isSeparator() ? QStringLiteral("-") : action->text());
        }
        return titles;
    }
    // Matches the exact text of any action, hidden ones included. It returns null when nothing
    // matches.
    QAction *menuItem(const QString &title) const
    {
        for (QAction *action : delegate->statusMenu()->actions()) {
            if (action->text() == title)
                return action;
        }
        return nullptr;
    }
};

TEST(AppDelegate, FirstLaunchBuildsMenuPanelAndRegistersTheLoginItem)
{
    CapturedDiagnostics log;
    Shell shell;
    AppDelegate &app = shell.launch();

    EXPECT_EQ(shell.loginItem.registerCalls, 1);
    EXPECT_TRUE(log.contains(QStringLiteral("[Login] Registered to open at login")));
    EXPECT_TRUE(shell.preferences.boolValue(QStringLiteral("didRegisterLoginItem")));

    // A missing "webServerEnabled" reads as off.
    EXPECT_EQ(app.webServer(), nullptr);
    // Index 2 is the web server switch; later tests read its title through menuTitles().at(2).
    EXPECT_EQ(shell.menuTitles(),
              (QStringList{"Show Window", "Graph All…", "Enable Web Server", "Open at Login", "-",
                           "Settings…", "-", "Reset HomeKit…", "-", "Quit Kestrune"}));
    // Only Settings and Quit carry shortcuts; every other action must have an empty key sequence.
    for (QAction *action : app.statusMenu()->actions()) {
        const QString title = action->text();
        const QKeySequence expected = title == "Settings…" ? QKeySequence(Qt::CTRL | Qt::Key_Comma)
            : title == "Quit Kestrune"                     ? QKeySequence(Qt::CTRL | Qt::Key_Q)
                                                           : QKeySequence();
        EXPECT_EQ(action->shortcut(), expected) << title.toStdString();
    }

    ASSERT_NE(shell.statusItem, nullptr);
    EXPECT_EQ(shell.statusItem->accessibilityDescription, QStringLiteral("Kestrune"));
    EXPECT_FALSE(shell.statusItem->image.isNull());

    // No saved position: centred on the primary screen at 272 x 300.
    ASSERT_NE(app.panel(), nullptr);
    EXPECT_TRUE(app.panel()->isVisible());
    EXPECT_EQ(app.panel()->frameGeometry().size(), QSize(272, 300));
    EXPECT_EQ(app.panel()->frameGeometry().center(), primary.frame.center());
    EXPECT_EQ(app.panel()->minimumSize(), QSize(240, 160));
    // Nothing is saved until the panel moves.
    EXPECT_FALSE(shell.preferences.contains(QStringLiteral("panelRelativeOriginX")));
}

// A failed registration still sets didRegisterLoginItem, so the next launch does not try again.
TEST(AppDelegate, LoginItemIsRegisteredOnlyAtTheVeryFirstLaunch)
{
    CapturedDiagnostics log;
    Shell first;
    first.loginItem.failure = QStringLiteral("Operation not permitted");
    first.launch();
    EXPECT_TRUE(
        log.contains(QStringLiteral("[Login] Failed to register login item: Operation not permitted")));
    EXPECT_TRUE(first.preferences.boolValue(QStringLiteral("didRegisterLoginItem")));

    Shell later;
    later.preferences.setValue(QStringLiteral("didRegisterLoginItem"), true);
    later.launch();
    EXPECT_EQ(later.loginItem.registerCalls, 0);
}

// A settings file that is there but cannot be read: every setting reads as
// missing, yet it is not a first launch, and the file is the user's.
TEST(AppDelegate, AnUnreadableSettingsFileIsToldOnceAndNeverWrittenOver)
{
    // If this were read, the web server would start and the login item would count as registered.
    // The test checks the first does not happen and the file keeps these bytes.
    const QByteArray kept = "[General]\ndidRegisterLoginItem=true\nwebServerEnabled=true\n";
    // Three ways the file exists but cannot be read: no permissions, a directory at the path, or a
    // file the reader refuses for its size.
    enum class Fault { noPermission, folderInItsPlace, tooLarge };
    for (const Fault fault : {Fault::noPermission, Fault::folderInItsPlace, Fault::tooLarge}) {
        SCOPED_TRACE(int(fault));
        QTemporaryDir config;
        const QString path = config.filePath(QStringLiteral("Kestrune.ini"));
        QByteArray contents = kept;
        if (fault == Fault::folderInItsPlace) {
            ASSERT_TRUE(QDir().mkpath(path));
        } else {
            if (fault == Fault::tooLarge)
                contents += QByteArray(16 * 1024 * 1024, '\n');
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write(contents), contents.size());
            file.close();
            if (fault == Fault::noPermission) {
                // Empty permissions deny reading even to the owner. They are restored at the end
                // so the contents can be compared.
                ASSERT_TRUE(file.setPermissions({}));
            }
        }
        CapturedDiagnostics log;
        WithoutFileOverride asAUser;
        SettingsPreferences settings(path);
        Shell shell;
        shell.settingsFile = &settings;
        AppDelegate &app = shell.launch();

        EXPECT_EQ(shell.loginItem.registerCalls, 0);
        // Exactly one log line, however many settings are read during launch and the toggle.
        EXPECT_EQ(log.lines().filter(QStringLiteral("[Settings] Could not read ") + path).size(), 1)
            << log.lines().join('\n').toStdString();
        ASSERT_EQ(shell.failures.size(), 2);
        EXPECT_EQ(shell.failures[0], QStringLiteral("Settings could not be read"));
        EXPECT_TRUE(shell.failures[1].contains(path)) << shell.failures[1].toStdString();

        // A switch that stores its choice says it could not, and stays.
        shell.menuItem("Enable Web Server")->trigger();
        EXPECT_EQ(app.webServer(), nullptr);
        // Triggering the toggle adds one more message/informative pair because the choice could
        // not be stored, so there are four entries.
        EXPECT_EQ(shell.failures.size(), 4);
        EXPECT_EQ(shell.menuTitles().at(2), QStringLiteral("Enable Web Server"));
        // A directory has no bytes to compare.
        if (fault != Fault::folderInItsPlace) {
            QFile file(path);
            ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            // Byte-for-byte equal shows nothing was written over the user's file.
            EXPECT_TRUE(file.readAll() == contents);
        }
    }
}

TEST(AppDelegate, WebServerTogglesAndTheItemNamesTheNextAction)
{
    CapturedDiagnostics log;
    Shell shell;
    AppDelegate &app = shell.launch();

    shell.menuItem("Enable Web Server")->trigger();
    ASSERT_NE(app.webServer(), nullptr);
    EXPECT_NE(app.webServer()->port(), 0);
    EXPECT_TRUE(shell.preferences.boolValue(QStringLiteral("webServerEnabled")));
    EXPECT_EQ(shell.menuTitles().at(2), QStringLiteral("Disable Web Server"));

    shell.menuItem("Disable Web Server")->trigger();
    EXPECT_EQ(app.webServer(), nullptr);
    // Turning the server off stores an explicit false rather than removing the key.
    EXPECT_EQ(shell.preferences.value(QStringLiteral("webServerEnabled")), QVariant(false));
    EXPECT_TRUE(log.contains(QStringLiteral("[Web] Server stopped")));
    EXPECT_EQ(shell.menuTitles().at(2), QStringLiteral("Enable Web Server"));
}

TEST(AppDelegate, WebServerStartsAtLaunchWhenLeftOn)
{
    Shell shell;
    shell.preferences.setValue(QStringLiteral("webServerEnabled"), true);
    AppDelegate &app = shell.launch();
    ASSERT_NE(app.webServer(), nullptr);
    EXPECT_NE(app.webServer()->port(), 0);
    EXPECT_EQ(shell.menuTitles().at(2), QStringLiteral("Disable Web Server"));
}

TEST(AppDelegate, AWebServerThatCannotListenIsNeverShownAsRunning)
{
    // Holds a localhost port so the delegate's server, given the same port through webPort, cannot
    // listen on it.
    QTcpServer occupant;
    ASSERT_TRUE(occupant.listen(QHostAddress::LocalHost, 0));
    CapturedDiagnostics log;
    Shell shell;
    shell.webPort = occupant.serverPort();
    AppDelegate &app = shell.launch();
    QAction *status = nullptr;
    // Takes the last action whose text starts with the failure prefix. It exists from launch but
    // stays hidden until a start fails.
    for (QAction *action : app.statusMenu()->actions()) {
        if (action->text().startsWith(QStringLiteral("Web server failed")))
            status = action;
    }
    ASSERT_NE(status, nullptr);
    EXPECT_FALSE(status->isVisible());

    shell.menuItem("Enable Web Server")->trigger();
    EXPECT_EQ(app.webServer(), nullptr);
    EXPECT_FALSE(shell.preferences.boolValue(QStringLiteral("webServerEnabled")));
    EXPECT_EQ(shell.menuTitles().at(2), QStringLiteral("Enable Web Server"));
    // A failed start adds one pair to failures, and the informative text also appears in the
    // status item.
    ASSERT_EQ(shell.failures.size(), 2);
    EXPECT_EQ(shell.failures[0], QStringLiteral("The web server could not start"));
    EXPECT_FALSE(shell.failures[1].isEmpty());
    EXPECT_TRUE(status->isVisible());
    EXPECT_TRUE(status->text().contains(shell.failures[1]));

    // Once the port is free, the same item starts it.
    const quint16 port = occupant.serverPort();
    occupant.close();
    ASSERT_EQ(shell.webPort, port);
    shell.menuItem("Enable Web Server")->trigger();
    ASSERT_NE(app.webServer(), nullptr);
    EXPECT_TRUE(shell.preferences.boolValue(QStringLiteral("webServerEnabled")));
    EXPECT_EQ(shell.menuTitles().at(2), QStringLiteral("Disable Web Server"));
    EXPECT_FALSE(status->isVisible());
}

// A start that fails at launch shows the status line but calls tellFailure nowhere, and keeps the
// stored wish.
TEST(AppDelegate, AWebServerLeftOnThatCannotListenAtLaunchSaysWhy)
{
    QTcpServer occupant;
    ASSERT_TRUE(occupant.listen(QHostAddress::LocalHost, 0));
    Shell shell;
    shell.webPort = occupant.serverPort();
    shell.preferences.setValue(QStringLiteral("webServerEnabled"), true);
    AppDelegate &app = shell.launch();
    EXPECT_EQ(app.webServer(), nullptr);
    EXPECT_EQ(shell.menuTitles().at(2), QStringLiteral("Enable Web Server"));
    bool statusShown = false;
    // Short-circuits once one visible failure line is found.
    for (QAction *action : app.statusMenu()->actions())
        statusShown = statusShown
            || (action->isVisible() && action->text().startsWith(QStringLiteral("Web server failed")));
    EXPECT_TRUE(statusShown);
    // The user's wish stays for the next launch; no alert greets the login.
    EXPECT_TRUE(shell.preferences.boolValue(QStringLiteral("webServerEnabled")));
    EXPECT_TRUE(shell.failures.isEmpty());
}

TEST(AppDelegate, StatusItemClicks)
{
    struct Case
    {
        const char *name;
        bool panelVisible;
        StatusItem::Click click;
        bool panelVisibleAfter;
    };
    // Each case gives the panel's visibility before the click, the click kind, and the visibility
    // expected both while the menu is open and afterwards.
    const Case cases[] = {
        {"right click on a hidden panel", false, StatusItem::Click::right, false},
        {"left click on a hidden panel", false, StatusItem::Click::left, true},
        {"left click on a visible panel", true, StatusItem::Click::left, true},
        {"right click on a visible panel", true, StatusItem::Click::right, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Shell shell;
        AppDelegate &app = shell.launch();
        app.panel()->setVisible(c.panelVisible);
        const QRect before = app.panel()->frameGeometry();
        bool panelVisibleWhileMenuOpen = false;
        // Runs while the fake menu is open, recording whether the panel was already shown at that
        // moment.
        shell.statusItem->whileOpen = [&](QMenu &) { panelVisibleWhileMenuOpen = app.panel()->isVisible(); };

        shell.statusItem->click(c.click);

        ASSERT_EQ(shell.statusItem->openedMenus.size(), 1); // every click opens the menu
        EXPECT_EQ(shell.statusItem->openedMenus.first().first(), QStringLiteral("Show Window"));
        EXPECT_EQ(panelVisibleWhileMenuOpen, c.panelVisibleAfter); // shown before the menu opens
        EXPECT_EQ(app.panel()->isVisible(), c.panelVisibleAfter);
        // No click moves or resizes the panel.
        EXPECT_EQ(app.panel()->frameGeometry(), before);
    }
}

TEST(AppDelegate, ShowWindowBringsAHiddenPanelBack)
{
    Shell shell;
    AppDelegate &app = shell.launch();
    // With a tray host the close button only hides the panel, and Show Window brings it back.
    app.panel()->closeButton()->click();
    EXPECT_FALSE(app.panel()->isVisible()); // closing only hides
    shell.menuItem("Show Window")->trigger();
    EXPECT_TRUE(app.panel()->isVisible());
}

TEST(AppDelegate, WithoutATrayHostThePanelStaysReachable)
{
    Shell shell;
    shell.statusItemAvailable = false;
    AppDelegate &app = shell.launch();
    // Without Qt::Tool the panel gets a taskbar entry, since there is no tray icon to reach it.
    EXPECT_FALSE(app.panel()->windowFlags().testFlag(Qt::Tool)); // it has a taskbar entry

    // Without a tray host, closing minimises the panel instead of hiding it; settle() lets the
    // minimise take effect.
    app.panel()->closeButton()->click();
    shell.settle();
    EXPECT_TRUE(app.panel()->isVisible());
    EXPECT_TRUE(app.panel()->isMinimized());

    // Its context menu is the status menu.
    bool menuShown = false;
    // The queued close runs inside the menu's own event processing, so the menu returns and the
    // test goes on.
    QObject::connect(app.statusMenu(), &QMenu::aboutToShow, [&] {
        menuShown = true;
        QMetaObject::invokeMethod(app.statusMenu(), &QMenu::close, Qt::QueuedConnection);
    });
    emit app.panel()->contextMenuRequested(QPoint(10, 10));
    EXPECT_TRUE(menuShown);
}

TEST(AppDelegate, OpenAtLoginFollowsTheLiveStatus)
{
    using Status = LoginItem::Status;
    struct Case
    {
        Status status;
        int registers;
        int unregisters;
        bool checkedBefore;
    };
    // Only enabled counts as checked: triggering then unregisters once. Every other status
    // registers once.
    const Case cases[] = {
        {Status::enabled, 0, 1, true},
        {Status::notRegistered, 1, 0, false},
        {Status::requiresApproval, 1, 0, false},
        {Status::notFound, 1, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.status));
        Shell shell;
        shell.preferences.setValue(QStringLiteral("didRegisterLoginItem"), true);
        shell.launch();
        shell.loginItem.setStatus(c.status);
        // The right click makes the menu refresh its checked state from the login item's current
        // status.
        shell.statusItem->click(StatusItem::Click::right); // the menu updates as it opens
        EXPECT_EQ(shell.menuItem("Open at Login")->isChecked(), c.checkedBefore);

        shell.menuItem("Open at Login")->trigger();
        EXPECT_EQ(shell.loginItem.registerCalls, c.registers);
        EXPECT_EQ(shell.loginItem.unregisterCalls, c.unregisters);
        // The flag stays true whether the item was registered or unregistered.
        EXPECT_TRUE(shell.preferences.boolValue(QStringLiteral("didRegisterLoginItem")));
    }
}

TEST(AppDelegate, OpenAtLoginFailureIsLoggedAndLeavesTheStatus)
{
    CapturedDiagnostics log;
    Shell shell;
    shell.preferences.setValue(QStringLiteral("didRegisterLoginItem"), true);
    shell.launch();
    shell.loginItem.setStatus(LoginItem::Status::enabled);
    // The failing unregister leaves the status enabled, so the item reads checked again when the
    // menu reopens.
    shell.loginItem.failure = QStringLiteral("Read-only file system");
    shell.menuItem("Open at Login")->trigger();
    EXPECT_TRUE(log.contains(QStringLiteral("[Login] Failed to change login item: Read-only file system")));
    shell.statusItem->click(StatusItem::Click::right);
    EXPECT_TRUE(shell.menuItem("Open at Login")->isChecked());
}

TEST(AppDelegate, ResetHomeKit)
{
    struct Case
    {
        const char *name;
        bool confirm;
        bool fileExists;
        bool deleted;
        bool terminated;
    };
    // Cancel keeps the credentials and the file and does not quit. Confirming always quits,
    // deleting hap.json only when it existed.
    const Case cases[] = {
        {"cancel", false, true, false, false},
        {"reset with a pairing file", true, true, true, true},
        {"reset without a pairing file", true, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CapturedDiagnostics log;
        Shell shell;
        shell.launch();
        const QString hapFile = Paths::appSupportFile(QStringLiteral("hap.json"));
        // Removed first so each case starts from its own file state, whatever an earlier case left
        // behind.
        QFile::remove(hapFile);
        if (c.fileExists) {
            QFile file(hapFile);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("{}");
        }
        const QString service = QStringLiteral("Kestrune HomeKit bridge");
        // Both accounts sit under one service. After a confirmed reset each one reads NotFound;
        // after cancel each reads Ok.
        shell.credentials.write(service, QStringLiteral("long-term private key"), QStringLiteral("a2V5"));
        shell.credentials.write(service, QStringLiteral("setup code"), QStringLiteral("031-45-154"));
        shell.confirmAnswer = c.confirm;
        shell.menuItem("Reset HomeKit…")->trigger();
        for (const char *account : {"long-term private key", "setup code"}) {
            EXPECT_EQ(shell.credentials.read(service, QString::fromLatin1(account)).status,
                      c.confirm ? CredentialStore::Status::NotFound : CredentialStore::Status::Ok)
                << account;
        }

        EXPECT_EQ(
            shell.alerts,
            (QStringList{"Reset HomeKit?",
                         "This will delete all HomeKit pairing data. You will need to re-pair the bridge "
                         "in the Home app. The app will quit after resetting.",
                         "Reset & Quit", "Cancel"}));
        // The file is left only when it existed and the reset was cancelled.
        EXPECT_EQ(QFile::exists(hapFile), c.fileExists && !c.deleted);
        EXPECT_EQ(log.contains(QStringLiteral("[HomeKit] Deleted hap.json")), c.deleted);
        EXPECT_EQ(shell.terminations, c.terminated ? 1 : 0);
    }
}

TEST(AppDelegate, StartupTaskRunsOncePerProcessWithTheSavedSensors)
{
    CapturedDiagnostics log;
    Shell shell;
    // make() alone builds the delegate without launching, so no scanner or bridge exists yet.
    AppDelegate &app = shell.make();
    EXPECT_EQ(app.scanner(), nullptr);
    EXPECT_FALSE(app.store().bridge());

    app.applicationDidFinishLaunching();
    shell.settle();

    EXPECT_EQ(shell.bridgeStarts, 1);
    EXPECT_EQ(app.store().bridge(), shell.bridge);
    EXPECT_EQ(app.store().homekitSetupCode(), std::optional<QString>(QStringLiteral("031-45-154")));
    EXPECT_EQ(shell.rokuStarts, 1);
    EXPECT_NE(app.scanner(), nullptr);
    EXPECT_TRUE(log.contains(QStringLiteral("[HomeKit] Bridge started")));
    // The setup code must never appear in the diagnostics.
    for (const QString &line : log.lines())
        EXPECT_FALSE(line.contains(QStringLiteral("031-45-154"))) << line.toStdString();

    // Closing and showing the panel again shows the content again: nothing more starts.
    app.panel()->close();
    shell.settle();
    app.showPanel();
    shell.settle();
    EXPECT_EQ(shell.bridgeStarts, 1);
    EXPECT_EQ(shell.rokuStarts, 1);
}

TEST(AppDelegate, StartupTaskRunsOnWithoutABridge)
{
    CapturedDiagnostics log;
    Shell shell;
    shell.bridgeError = QStringLiteral("Address already in use");
    AppDelegate &app = shell.launch();
    EXPECT_TRUE(log.contains(QStringLiteral("[HomeKit] Bridge failed to start: Address already in use")));
    EXPECT_FALSE(app.store().bridge());
    EXPECT_FALSE(app.store().homekitSetupCode().has_value());
    EXPECT_EQ(shell.rokuStarts, 1);
    EXPECT_NE(app.scanner(), nullptr);
}

// The keyring comes back (unlocked, or its daemon started): the bridge
// starts within a minute, without a restart, and says so once.
TEST(AppDelegate, ABridgeThatCouldNotStartStartsOnceItCan)
{
    // The error names an unreachable keyring, so the delegate keeps retrying the bridge on the
    // scheduler.
    CapturedDiagnostics log;
    Shell shell;
    shell.bridgeError = QStringLiteral("The credential store cannot be reached: the keyring is locked");
    AppDelegate &app = shell.launch();
    // One start during launch. Two more minutes give three starts in all, one retry per minute,
    // but the failure is logged only once.
    EXPECT_EQ(shell.bridgeStarts, 1);
    shell.scheduler.advance(std::chrono::minutes(2));
    EXPECT_EQ(shell.bridgeStarts, 3);
    EXPECT_FALSE(app.store().bridge());
    EXPECT_EQ(log.lines().count(QStringLiteral("[HomeKit] Bridge failed to start: ") + shell.bridgeError), 1);

    // Once the error clears, the next retry a minute later succeeds (start 4) and the bridge and
    // code land in the store.
    shell.bridgeError.clear();
    shell.scheduler.advance(std::chrono::minutes(1));
    EXPECT_EQ(app.store().bridge(), shell.bridge);
    EXPECT_EQ(app.store().homekitSetupCode(), std::optional<QString>(QStringLiteral("031-45-154")));
    EXPECT_EQ(log.lines().count(QStringLiteral("[HomeKit] Bridge started")), 1);
    // Five more minutes add no starts: retries stop after success.
    shell.scheduler.advance(std::chrono::minutes(5));
    EXPECT_EQ(shell.bridgeStarts, 4);
}

TEST(AppDelegate, StartupTaskGivesTheBridgeEverySavedSensor)
{
    // Written to the real app-support folder before launch and removed at the end, so later tests
    // start without it.
    QFile file(Paths::appSupportFile(QStringLiteral("devices.json")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        R"([{"uuid":"0A1B2C3D-0000-4000-8000-000000000001","name":"GVH5075_AAAA","alias":"Den","homekit":true},
                  {"uuid":"0A1B2C3D-0000-4000-8000-000000000002","name":"GVH5075_BBBB","alias":"","homekit":false}])");
    file.close();
    Shell shell;
    shell.launch();
    QStringList names;
    for (const DeviceConfig &config : shell.bridgeSensors)
        names << config.alias + "/" + (config.homekit ? "on" : "off");
    names.sort();
    // The second sensor has an empty alias and homekit off, giving "/off". Both sensors reach the
    // bridge, homekit flag and all.
    EXPECT_EQ(names, (QStringList{"/off", "Den/on"}));
    QFile::remove(file.fileName());
}

TEST(AppDelegate, GraphAndSettingsWindowsAreBroughtForwardOrBuiltAgain)
{
    Shell shell;
    AppDelegate &app = shell.launch();
    struct Case
    {
        const char *item;
        // Called fresh each time so the test sees the delegate's current window, not a cached one.
        std::function<QWidget *()> window;
        QString title;
    };
    const Case cases[] = {
        {"Graph All…", [&] { return app.allSensorsGraphWindow(); }, QStringLiteral("All Sensors")},
        {"Settings…", [&] { return app.settingsWindow(); }, QStringLiteral("Settings")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.item);
        shell.menuItem(c.item)->trigger();
        QPointer<QWidget> first = c.window();
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->isVisible());
        EXPECT_EQ(first->windowTitle(), c.title);

        shell.menuItem(c.item)->trigger();
        // A second trigger brings the same window forward instead of building another.
        EXPECT_EQ(c.window(), first.data());

        first->close();
        shell.settle();
        shell.menuItem(c.item)->trigger();
        EXPECT_NE(c.window(), first.data());
        EXPECT_TRUE(c.window()->isVisible());
        // After close and settle the QPointer is null, so the closed window was deleted and the
        // next trigger built a new one.
        EXPECT_TRUE(first.isNull()); // the closed one is dropped
    }
    // 560 x 600, unless the view asks for more.
    EXPECT_EQ(app.allSensorsGraphWindow()->size(),
              QSize(560, 600).expandedTo(app.allSensorsGraphWindow()->minimumSize()));
    EXPECT_EQ(app.settingsWindow()->width(), 380);
}

} // namespace

namespace {

TEST(AppDelegate, QuitEndsTheEventLoopEvenWhenThePanelRefusesToClose)
{
    // Without a tray host close only minimises, so quitting cannot rely on the panel closing.
    Shell shell;
    shell.statusItemAvailable = false; // the panel only minimises on close
    shell.realTerminate = true;
    AppDelegate &app = shell.launch();
    ASSERT_FALSE(app.panel()->hidesOnClose());
    QAction *quit = shell.menuItem("Quit Kestrune");
    ASSERT_NE(quit, nullptr);
    // Queued so the trigger runs inside exec() below, not before the loop exists.
    QTimer::singleShot(0, quit, &QAction::trigger);
    // A quit that did not end the loop, however busy the machine; the
    // deadline goes with this test.
    QObject deadline;
    // The deadline exits with 1. A return of 0 means quitting ended the loop, and destroying
    // deadline at test end cancels the timer.
    QTimer::singleShot(30000, &deadline, [] { QCoreApplication::exit(1); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    // Still visible: quitting never asked the panel to close.
    EXPECT_TRUE(app.panel()->isVisible()); // it was never asked
}

TEST(AppDelegate, PanelPlacesOffTheSavedScreenComeBackWhollyOntoIt)
{
    Shell shell;
    // Saved relative to the primary screen, but far beyond its right edge.
    shell.preferences.setValue(PanelPositionMemory::relativeOriginXKey, 5000.0);
    shell.preferences.setValue(PanelPositionMemory::relativeOriginYKey, 100.0);
    shell.preferences.setValue(PanelPositionMemory::widthKey, 272.0);
    shell.preferences.setValue(PanelPositionMemory::heightKey, 300.0);
    shell.preferences.setValue(PanelPositionMemory::displayIDKey, qint64(*primary.displayNumber));
    AppDelegate &app = shell.launch();
    const QRect frame = app.panel()->geometry();
    EXPECT_EQ(frame, QRect(1440 - 272, 100, 272, 300));
}

TEST(AppDelegate, ShowWindowBringsAPartlyHiddenPanelFullyBack)
{
    Shell shell;
    AppDelegate &app = shell.launch();
    // At x -100 and height 300 from y 800, the panel spills 100 past the left edge and 200 below
    // the 900 bottom.
    app.panel()->setGeometry(QRect(QPoint(-100, 800), QSize(272, 300))); // off the left and bottom edges
    shell.menuItem("Show Window")->trigger();
    EXPECT_TRUE(primary.frame.contains(app.panel()->geometry()))
        << app.panel()->x() << "," << app.panel()->y();
}

TEST(AppDelegate, WindowsOpenAsThePanelsOwnSoTheyStayAboveIt)
{
    Shell shell;
    AppDelegate &app = shell.launch();
    shell.menuItem("Settings…")->trigger();
    shell.menuItem("Graph All…")->trigger();
    for (QWidget *window : {app.settingsWindow(), app.allSensorsGraphWindow()}) {
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(window->isWindow());
        // Both a child widget of the panel and transient for its window handle, so they stay above
        // it.
        EXPECT_EQ(window->parentWidget(), app.panel());
        ASSERT_NE(window->windowHandle(), nullptr);
        EXPECT_EQ(window->windowHandle()->transientParent(), app.panel()->windowHandle());
    }
}

} // namespace

namespace {

// "&" marks a mnemonic in a button's text: the reset alert's buttons show
// it as it is, the alert belongs to the panel (so it opens above it) and it
// is modal. Resetting is never the default: Return, Enter and Escape cancel;
// a click resets, and the reset button has its own key (Alt+R).
TEST(AppDelegate, TheResetAlertShowsItsTextsAboveThePanelAndOnlyItsOwnKeyResets)
{
    struct Case
    {
        const char *name;
        int key;
        Qt::KeyboardModifiers modifiers;
        int terminations;
    };
    // A key of 0 means the case clicks the reset button instead of pressing a key.
    const Case cases[] = {
        {"Return", Qt::Key_Return, Qt::NoModifier, 0},
        {"Enter", Qt::Key_Enter, Qt::KeypadModifier, 0},
        {"Escape", Qt::Key_Escape, Qt::NoModifier, 0},
        {"a click on the reset button", 0, Qt::NoModifier, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Shell shell;
        shell.realConfirm = true;
        AppDelegate &app = shell.launch();
        QStringList shown;
        QString defaultButton;
        QWidget *owner = nullptr;
        bool modal = false;
        // The zero timer fires inside the alert's modal loop, once the alert is the active modal
        // widget.
        QTimer::singleShot(0, [&] {
            auto *alert = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!alert) {
                ADD_FAILURE() << "no modal alert";
                return;
            }
            owner = alert->parentWidget();
            modal = alert->isModal();
            for (QAbstractButton *button : alert->buttons())
                shown << button->text();
            if (alert->defaultButton())
                defaultButton = alert->defaultButton()->text();
            // The reset button is the one with AcceptRole: the first button if it has that role,
            // otherwise the second.
            QAbstractButton *reset = alert->buttons().value(0);
            if (alert->buttonRole(reset) != QMessageBox::AcceptRole)
                reset = alert->buttons().value(1);
            EXPECT_EQ(reset->shortcut(), QKeySequence(Qt::ALT | Qt::Key_R));
            if (c.key)
                QTest::keyClick(alert, Qt::Key(c.key), c.modifiers);
            else
                reset->click();
            // Rejecting a still-open alert lets the modal loop return so the remaining cases can
            // run.
            if (alert->isVisible()) {
                ADD_FAILURE() << "the key left the alert open";
                alert->reject();
            }
        });
        shell.menuItem("Reset HomeKit…")->trigger();
        // The doubled "&&" shows a literal ampersand, and "&R" gives the mnemonic behind the Alt+R
        // shortcut.
        EXPECT_TRUE(shown.contains(QStringLiteral("&Reset && Quit"))) << shown.join(u'|').toStdString();
        EXPECT_EQ(defaultButton, QStringLiteral("Cancel"));
        EXPECT_EQ(owner, app.panel());
        EXPECT_TRUE(modal);
        EXPECT_EQ(shell.terminations, c.terminations);
    }
}

} // namespace
