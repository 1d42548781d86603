#include "desktop/shell/AppDelegate.h"

#include "desktop/graphs/AllSensorsGraphWindow.h"
#include "desktop/panel/ContentView.h"
#include "desktop/panel/FloatingPanel.h"
#include "desktop/panel/PanelPositionMemory.h"
#include "desktop/settings/SettingsView.h"
#include "desktop/shell/StatusIcon.h"
#include "desktop/widgets/DialogWidth.h"
#include "desktop/widgets/PlainText.h"
#include "desktop/widgets/WindowForward.h"
#include "desktop/widgets/WindowPlacement.h"
#include "hub/BluetoothScanner.h"
#include "hub/Lamp.h"
#include "hub/SensorBridge.h"
#include "hub/SensorStore.h"
#include "hub/Televisions.h"
#include "hub/Thermostats.h"
#include "integrations/homedata/HomeDataUnavailable.h"
#include "integrations/homedata/HomePodReader.h"
#include "integrations/mysa/MysaClient.h"
#include "model/JsonSensorSettingsFile.h"
#include "model/SensorDatabase.h"
#include "platform/BluetoothBlueZCentral.h"
#include "platform/CredentialStore.h"
#include "platform/Diagnostics.h"
#include "platform/LoginItem.h"
#include "platform/Paths.h"
#include "platform/Preferences.h"
#include "platform/Scheduler.h"
#include "platform/ScreenLayout.h"
#include "publishing/HomeKitBridge.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

namespace {

// Each menu action carries its role, so the delegate finds "the item whose
// action is toggleWebServer" whatever its title says.
const char *const roleProperty = "kestruneRole";
const char *const webServerRole = "toggleWebServer";
const char *const webServerStatusRole = "webServerStatus";
const char *const openAtLoginRole = "toggleOpenAtLogin";

bool askWithWarning(QWidget *above, const QString &message, const QString &informative, const QString &first,
                    const QString &second)
{
    // Parented to the panel, so the window manager keeps it above the
    // always-on-top panel instead of underneath it.
    QMessageBox alert(above);
    alert.setWindowModality(Qt::ApplicationModal);
    alert.setIcon(QMessageBox::Warning);
    alert.setWindowTitle(message);
    alert.setText(message);
    alert.setInformativeText(informative);
    // The first answer acts (and may destroy): it is never the default.
    // Return and Escape give the second; the first takes a click or its own
    // key, Alt and its first letter.
    QPushButton *firstButton =
        alert.addButton(QLatin1Char('&') + PlainText::mnemonicSafe(first), QMessageBox::AcceptRole);
    firstButton->setAutoDefault(false);
    QPushButton *secondButton = alert.addButton(PlainText::mnemonicSafe(second), QMessageBox::RejectRole);
    alert.setDefaultButton(secondButton);
    alert.setEscapeButton(secondButton);
    DialogWidth::fitTitle(alert);
    WindowForward::bring(alert);
    alert.exec();
    return alert.clickedButton() == firstButton;
}

void tellFailure(QWidget *above, const QString &message, const QString &informative)
{
    auto *alert = new QMessageBox(QMessageBox::Warning, message, message, QMessageBox::Ok, above);
    alert->setInformativeText(informative);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    DialogWidth::fitTitle(*alert);
    WindowForward::bring(*alert);
}

// Windows opened from the menu are the panel's own: the window manager then
// keeps them in the panel's always-on-top layer and above it. X11 names the
// owner (WM_TRANSIENT_FOR) only for dialog-type windows.
constexpr Qt::WindowFlags kOwnedWindow = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;

// Places a window opened from the menu beside the panel, where it hides
// none of the live readings; without a visible panel, centred on the
// primary screen.
void place(QWidget &window, const QWidget *panel)
{
    if (panel && panel->isVisible()) {
        WindowPlacement::placeBesidePanel(window, *panel);
    } else if (QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame = window.frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window.move(frame.topLeft());
    }
}

// A platform object the composition root must pass; a missing one is a
// programming error, caught at once rather than at its first use.
template <typename Service>
Service &required(Service *service, const char *what)
{
    if (!service)
        qFatal("AppDelegate: no %s given", what);
    return *service;
}

} // namespace

AppDelegate::AppDelegate(Environment environment, QObject *parent)
    : QObject(parent)
    , m_env(std::move(environment))
    , m_preferences(required(m_env.preferences, "preferences"))
    , m_loginItem(required(m_env.loginItem, "login item"))
    , m_scheduler(required(m_env.scheduler, "scheduler"))
    , m_credentials(required(m_env.credentials, "credential store"))
{
    if (!m_env.makeStatusItem)
        m_env.makeStatusItem = [] { return StatusItem::create(); };
    if (!m_env.confirm) {
        m_env.confirm = [this](const QString &message, const QString &informative, const QString &first,
                               const QString &second) {
            return askWithWarning(m_panel.get(), message, informative, first, second);
        };
    }
    if (!m_env.tellFailure) {
        m_env.tellFailure = [this](const QString &message, const QString &informative) {
            tellFailure(m_panel.get(), message, informative);
        };
    }
    // QCoreApplication::quit() first asks every window to close, and the
    // panel refuses where it is the only way back to the program; exit()
    // ends every running event loop without asking.
    if (!m_env.terminate)
        m_env.terminate = [] { QCoreApplication::exit(0); };
    if (!m_env.startBridge) {
        m_env.startBridge = [port = m_env.hapPort, credentials = &m_credentials, scheduler = &m_scheduler,
                             bonjour = &required(m_env.bonjour, "Bonjour publisher")](
                                Lamp &lamp, const QList<DeviceConfig> &known) {
            HomeKitBridgeOptions options;
            options.port = port;
            QString error;
            std::shared_ptr<HomeKitBridge> bridge =
                HomeKitBridge::create(known, *scheduler, *credentials, *bonjour, &error, options);
            if (!bridge)
                return BridgeStart{nullptr, QString(), error};
            bridge->setLamp(&lamp);
            return BridgeStart{bridge, bridge->setupCode(), QString()};
        };
    }
    if (!m_env.resetPairing) {
        m_env.resetPairing = [credentials = &m_credentials](const std::shared_ptr<SensorBridge> &running) {
            if (auto bridge = std::dynamic_pointer_cast<HomeKitBridge>(running))
                bridge->resetPairing();
            else
                HomeKitBridge::erasePairingData(*credentials);
        };
    }
    if (!m_env.startTelevisionSearch)
        m_env.startTelevisionSearch = [](Televisions &televisions) { televisions.start(); };
    if (!m_env.makeScanner) {
        m_env.makeScanner = [](SensorStore &store, Lamp &lamp, JsonSensorSettingsFile &settingsFile) {
            return std::make_unique<BluetoothScanner>(store, lamp, settingsFile,
                                                      std::make_unique<BluetoothBlueZCentral>());
        };
    }
    if (!m_env.makePanelContent)
        m_env.makePanelContent = [](SensorStore &store, Lamp &lamp, Televisions &televisions,
                                    Thermostats &thermostats) -> QWidget * {
            return new ContentView(store, lamp, televisions, thermostats);
        };
    if (!m_env.makeAllSensorsGraph)
        m_env.makeAllSensorsGraph = [](SensorStore &, SensorDatabase &database,
                                       Scheduler &scheduler) -> QWidget * {
            return new AllSensorsGraphWindow(database, scheduler);
        };

    // The one hub, with its own database, settings file and home reader; it
    // starts its own work at once. The thermostats' cloud client, made in the
    // same turn, restores its saved sign-in.
    SensorStore::Parts parts;
    parts.database =
        std::make_unique<SensorDatabase>(Paths::appSupportFile(QStringLiteral("sensor_history.sqlite")));
    parts.sensorSettingsFile =
        std::make_unique<JsonSensorSettingsFile>(JsonSensorSettingsFile::defaultPath());
    auto mysaClient = std::make_unique<MysaClient>(m_credentials, m_preferences, m_scheduler);
    // Linux has no home framework: the reader sees no homes.
    parts.homepodReader =
        std::make_unique<HomePodReader>(m_scheduler, std::make_unique<HomeData::UnavailableManager>());
    m_store = std::make_unique<SensorStore>(std::move(parts), m_preferences, m_scheduler);
    // The LED strip, driven from the panel whether or not HomeKit runs.
    m_lamp = std::make_unique<Lamp>(*m_store, m_preferences, m_scheduler);
    m_televisions = std::make_unique<Televisions>(*m_store, m_scheduler, m_env.rokuConfig);
    m_thermostats =
        std::make_unique<Thermostats>(*m_store, m_preferences, m_scheduler, std::move(mysaClient));
}

AppDelegate::~AppDelegate()
{
    delete m_settingsWindow;
    delete m_allSensorsGraphWindow;
    m_panel.reset();
    m_statusMenu.reset();
    m_statusItem.reset();
    m_webServer.reset();
    m_scanner.reset();
    m_thermostats.reset();
    m_televisions.reset();
    m_lamp.reset();
    m_store.reset();
}

SensorDatabase &AppDelegate::database() const
{
    return *m_store->database();
}

JsonSensorSettingsFile &AppDelegate::sensorSettingsFile() const
{
    return *m_store->sensorSettingsFile();
}

void AppDelegate::applicationDidFinishLaunching()
{
    if (m_launched)
        return;
    m_launched = true;

    // An accessory program: a tool panel and a tray item, no main window,
    // and closing windows never ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    // The login item, registered on the very first launch only; later an
    // installed program takes over an entry that starts another copy.
    registerLoginItemOnFirstLaunch();
    if (QString previous, error; !m_loginItem.followProgram(&previous, &error))
        Diagnostics::log(LogArea::Login, QStringLiteral("Failed to change login item: ") + error);
    else if (!previous.isEmpty())
        Diagnostics::log(
            LogArea::Login,
            QStringLiteral("Open at Login now starts this program (it started %1)").arg(previous));

    // The web server, when the user left it on. A server that cannot listen
    // is dropped at once, so the menu offers to start it again; the
    // preference keeps the user's wish for the next launch, and the menu
    // says why it is not running.
    if (m_preferences.boolValue(webServerEnabledKey))
        startWebServer(&m_webServerFailure);

    // The status item: the thermometer in the tray.
    m_statusItem = m_env.makeStatusItem();
    m_statusItem->setImage(StatusIcon::thermometer(StatusIcon::inkFor(QGuiApplication::palette())),
                           QStringLiteral("Kestrune"));
    // A theme switch between light and dark changes the application's
    // palette; the icon is drawn again in the new ink.
    qApp->installEventFilter(this);
    connect(m_statusItem.get(), &StatusItem::clicked, this, &AppDelegate::handleStatusItemClick);

    // The status menu, not attached to the item.
    buildStatusMenu();

    // The floating panel, placed where it was.
    const bool trayHost = m_statusItem->isAvailable();
    m_panel = std::make_unique<FloatingPanel>(trayHost);
    // Without a tray host nothing could bring a hidden panel back: its close
    // button minimises it, and its context menu is the status menu.
    m_panel->setHidesOnClose(trayHost);
    if (!trayHost) {
        // Headless, the start said so already, and there is no panel to click.
        if (!m_env.headless)
            Diagnostics::log(
                LogArea::Program,
                QStringLiteral("No system tray was found: right-click the panel to open the menu; start "
                               "Kestrune again to bring a closed or minimised panel back"));
        connect(m_panel.get(), &FloatingPanel::contextMenuRequested, this,
                [this](QPoint at) { m_statusMenu->popup(at); });
    }
    m_screens = &required(m_env.screens, "screen layout");
    m_positionMemory = std::make_unique<PanelPositionMemory>(m_preferences, *m_screens);
    restorePanelPosition();

    // A screen added, removed or rearranged moves the panel back onto
    // the screen it was saved on.
    connect(m_screens, &ScreenLayout::changed, this, &AppDelegate::screensDidChange);

    // The panel's list.
    if (QWidget *content = m_env.makePanelContent(*m_store, *m_lamp, *m_televisions, *m_thermostats))
        m_panel->setContent(content);

    // The menu's two key equivalents work while the panel has the focus.
    for (QAction *action : m_statusMenu->actions()) {
        if (!action->shortcut().isEmpty())
            m_panel->addAction(action);
    }

    // Showing delivers the placement above as a move; only moves and
    // resizes after it are saved.
    m_panel->bringToFront(false);
    connect(m_panel.get(), &FloatingPanel::moved, this, &AppDelegate::savePanelPosition);
    connect(m_panel.get(), &FloatingPanel::resized, this, &AppDelegate::savePanelPosition);

    tellUnreadableFiles();

    startConnections();
}

void AppDelegate::tellUnreadableFiles()
{
    // Each has had its line; the user learns of them once, in one alert.
    QStringList files;
    if (const QString settings = m_preferences.unreadableFile(); !settings.isEmpty())
        files << settings;
    if (JsonSensorSettingsFile *settingsFile = m_store->sensorSettingsFile();
        settingsFile && !settingsFile->unreadable().isEmpty())
        files << settingsFile->path();
    if (files.isEmpty())
        return;
    m_env.tellFailure(QStringLiteral("Settings could not be read"),
                      QStringLiteral("Kestrune could not read %1. It is left as it is, and changes are not "
                                     "saved until it can be read.")
                          .arg(files.join(QStringLiteral(" and "))));
}

bool AppDelegate::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange && m_statusItem) {
        m_statusItem->setImage(StatusIcon::thermometer(StatusIcon::inkFor(QGuiApplication::palette())),
                               QStringLiteral("Kestrune"));
    }
    return QObject::eventFilter(watched, event);
}

void AppDelegate::startConnections()
{
    // The HomeKit bridge over the saved per-sensor settings; without it the
    // program runs on without HomeKit, and it is tried again every minute.
    startBridge();

    // The television search, with or without a bridge.
    m_env.startTelevisionSearch(*m_televisions);

    // Last, the Bluetooth scanner.
    m_scanner = m_env.makeScanner(*m_store, *m_lamp, sensorSettingsFile());
}

void AppDelegate::startBridge()
{
    // The per-sensor settings as saved now, in the map's order.
    const QList<DeviceConfig> knownSensors = sensorSettingsFile().load().values();
    BridgeStart started = m_env.startBridge(*m_lamp, knownSensors);
    if (!started.bridge) {
        if (started.error != m_bridgeFailure)
            Diagnostics::log(LogArea::HomeKit, QStringLiteral("Bridge failed to start: ") + started.error);
        m_bridgeFailure = started.error;
        if (!m_bridgeRetry)
            m_bridgeRetry =
                m_scheduler.schedule(std::chrono::minutes(1), true, [self = QPointer<AppDelegate>(this)] {
                    if (self)
                        self->startBridge();
                });
        return;
    }
    m_bridgeRetry.reset();
    m_store->setBridge(started.bridge);
    m_store->setHomekitSetupCode(started.setupCode);
    // The pairing code is the bridge's secret: the panel shows it on request only.
    Diagnostics::log(LogArea::HomeKit, QStringLiteral("Bridge started"));
}

void AppDelegate::registerLoginItemOnFirstLaunch()
{
    // A flag that could not be read is not a first launch: the user may
    // have removed the login item since.
    if (m_preferences.boolValue(didRegisterLoginItemKey) || !m_preferences.unreadableFile().isEmpty())
        return;
    if (QString error; !m_loginItem.registerItem(&error)) {
        Diagnostics::log(LogArea::Login, QStringLiteral("Failed to register login item: ") + error);
    } else {
        const QString caveat = m_loginItem.caveat();
        Diagnostics::log(
            LogArea::Login,
            QStringLiteral("Registered to open at login")
                + (caveat.isEmpty() ? QString() : QStringLiteral(" (") + caveat + QLatin1Char(')')));
    }
    // A failed write says so in its own line; the next launch then tries once more.
    (void)m_preferences.setValue(didRegisterLoginItemKey, true);
}

bool AppDelegate::startWebServer(QString *why)
{
    auto server = std::make_unique<WebServer>(database(), *m_store, m_env.webServerOptions, m_preferences);
    if (!server->start(why))
        return false;
    m_webServer = std::move(server);
    if (why)
        why->clear();
    return true;
}

void AppDelegate::buildStatusMenu()
{
    m_statusMenu = std::make_unique<QMenu>();
    QMenu &menu = *m_statusMenu;
    menu.addAction(QStringLiteral("Show Window"), this, &AppDelegate::showPanel);
    menu.addAction(QStringLiteral("Graph All…"), this, &AppDelegate::openAllSensorsGraph);
    QAction *web = menu.addAction(m_webServer ? QStringLiteral("Disable Web Server")
                                              : QStringLiteral("Enable Web Server"),
                                  this, &AppDelegate::toggleWebServer);
    web->setProperty(roleProperty, QString::fromLatin1(webServerRole));
    QAction *webStatus = menu.addAction(QString());
    webStatus->setProperty(roleProperty, QString::fromLatin1(webServerStatusRole));
    webStatus->setEnabled(false);
    updateWebServerItems();
    QAction *login = menu.addAction(QStringLiteral("Open at Login"), this, &AppDelegate::toggleOpenAtLogin);
    login->setProperty(roleProperty, QString::fromLatin1(openAtLoginRole));
    login->setCheckable(true);
    menu.addSeparator();
    QAction *settings = menu.addAction(QStringLiteral("Settings…"), this, &AppDelegate::openSettings);
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    menu.addSeparator();
    menu.addAction(QStringLiteral("Reset HomeKit…"), this, &AppDelegate::resetHomeKit);
    menu.addSeparator();
    QAction *quit = menu.addAction(QStringLiteral("Quit Kestrune"), this, &AppDelegate::quit);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(&menu, &QMenu::aboutToShow, this, &AppDelegate::menuNeedsUpdate);
}

QAction *AppDelegate::menuAction(const char *role) const
{
    if (!m_statusMenu)
        return nullptr;
    for (QAction *action : m_statusMenu->actions()) {
        if (action->property(roleProperty).toString() == QLatin1String(role))
            return action;
    }
    return nullptr;
}

void AppDelegate::handleStatusItemClick(StatusItem::Click click)
{
    if (click == StatusItem::Click::left && m_panel && !m_panel->isVisible())
        m_panel->bringToFront(true);
    if (m_statusItem && m_statusMenu)
        m_statusItem->openMenu(*m_statusMenu);
}

void AppDelegate::showPanel()
{
    if (!m_panel)
        return;
    // "Show Window" is how the user gets a panel back that went off the
    // screen's edge: the whole panel comes back into view.
    const QRect frame = m_panel->frameGeometry();
    const QRect kept = m_screens ? m_screens->keptOnScreen(frame) : frame;
    if (kept != frame)
        m_panel->setGeometry(
            QRect(kept.topLeft() + (m_panel->geometry().topLeft() - frame.topLeft()), kept.size()));
    // The panel maps without asking for the focus (so a start or a tray
    // click leaves the user's window active); here the user asked for it,
    // and a window manager that prevents focus stealing (openbox) leaves a
    // window that was mapped that way unfocused whatever it asks later.
    const bool quietly = m_panel->testAttribute(Qt::WA_ShowWithoutActivating);
    m_panel->setAttribute(Qt::WA_ShowWithoutActivating, false);
    if (QWindow *window = m_panel->windowHandle())
        window->setProperty("_q_showWithoutActivating", false);
    m_panel->bringToFront(true);
    m_panel->setAttribute(Qt::WA_ShowWithoutActivating, quietly);
    if (QWindow *window = m_panel->windowHandle())
        window->setProperty("_q_showWithoutActivating", quietly);
}

void AppDelegate::toggleWebServer()
{
    // The choice is stored before it is acted on: a server switched off
    // that comes back at the next launch was never switched off.
    const bool on = !m_webServer;
    if (!m_preferences.setValue(webServerEnabledKey, on)) {
        m_env.tellFailure(QStringLiteral("The web server setting could not be saved"),
                          on ? QStringLiteral("The web server stays off.")
                             : QStringLiteral("The web server keeps running."));
    } else if (!on) {
        m_webServer->stop();
        m_webServer.reset();
        Diagnostics::log(LogArea::Web, QStringLiteral("Server stopped"));
        m_webServerFailure.clear();
    } else if (!startWebServer(&m_webServerFailure)) {
        // A failed write says so in its own line; the next launch tries again.
        (void)m_preferences.setValue(webServerEnabledKey, false);
        m_env.tellFailure(QStringLiteral("The web server could not start"), m_webServerFailure);
    }
    updateWebServerItems();
}

void AppDelegate::updateWebServerItems()
{
    if (QAction *item = menuAction(webServerRole))
        item->setText(m_webServer ? QStringLiteral("Disable Web Server")
                                  : QStringLiteral("Enable Web Server"));
    if (QAction *status = menuAction(webServerStatusRole)) {
        status->setText(PlainText::mnemonicSafe(QStringLiteral("Web server failed: ") + m_webServerFailure));
        status->setVisible(!m_webServer && !m_webServerFailure.isEmpty());
    }
}

void AppDelegate::toggleOpenAtLogin()
{
    QString error;
    const bool changed = m_loginItem.status() == LoginItem::Status::enabled
        ? m_loginItem.unregisterItem(&error)
        : m_loginItem.registerItem(&error);
    if (!changed)
        Diagnostics::log(LogArea::Login, QStringLiteral("Failed to change login item: ") + error);
}

void AppDelegate::menuNeedsUpdate()
{
    if (QAction *item = menuAction(openAtLoginRole))
        item->setChecked(m_loginItem.status() == LoginItem::Status::enabled);
}

void AppDelegate::openAllSensorsGraph()
{
    if (m_allSensorsGraphWindow && m_allSensorsGraphWindow->isVisible()) {
        WindowForward::bring(*m_allSensorsGraphWindow);
        return;
    }
    delete m_allSensorsGraphWindow; // a closed window is replaced, not shown again
    QWidget *window = m_env.makeAllSensorsGraph(*m_store, database(), m_scheduler);
    window->setParent(m_panel.get(), kOwnedWindow | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    window->setWindowTitle(QStringLiteral("All Sensors"));
    window->resize(560, 600);
    place(*window, m_panel.get());
    WindowForward::bring(*window);
    m_allSensorsGraphWindow = window;
}

void AppDelegate::openSettings()
{
    if (m_settingsWindow && m_settingsWindow->isVisible()) {
        WindowForward::bring(*m_settingsWindow);
        return;
    }
    delete m_settingsWindow;
    // The hub's poll reports its own failures; the sign-in counts as done
    // once the poll has started.
    auto pollNow = [this](std::function<void()> done) {
        m_thermostats->pollNow();
        done();
    };
    auto *window = new SettingsView(*m_store, *m_thermostats, *m_thermostats->client(),
                                    *m_store->homepodReader(), m_preferences, pollNow, m_panel.get());
    window->setWindowFlags(kOwnedWindow | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    window->setWindowTitle(QStringLiteral("Settings"));
    window->adjustSize(); // the view's own preferred size
    place(*window, m_panel.get());
    WindowForward::bring(*window);
    m_settingsWindow = window;
}

void AppDelegate::resetHomeKit()
{
    const bool confirmed = m_env.confirm(
        QStringLiteral("Reset HomeKit?"),
        QStringLiteral("This will delete all HomeKit pairing data. You will need to re-pair the bridge in "
                       "the Home app. The app will quit after resetting."),
        QStringLiteral("Reset & Quit"), QStringLiteral("Cancel"));
    if (!confirmed)
        return;
    // The running accessory server would write the old identity back at its
    // next change (a television found, a controller paired): the bridge
    // stops it before deleting, and stores nothing afterwards.
    if (m_env.resetPairing)
        m_env.resetPairing(m_store->bridge());
    m_env.terminate();
}

void AppDelegate::quit()
{
    m_env.terminate();
}

void AppDelegate::savePanelPosition()
{
    if (m_panel && m_positionMemory)
        m_positionMemory->save(m_panel->frameGeometry());
}

void AppDelegate::restorePanelPosition()
{
    if (std::optional<QRect> frame = m_positionMemory->launchFrame()) {
        // A place that lies off every screen (a screen arrangement that
        // changed while the program was not running) is pulled onto the
        // nearest one; one that is partly visible stays as it was saved.
        if (!m_screens->screenOf(*frame))
            frame = m_screens->keptOnScreen(*frame);
        m_panel->setGeometry(*frame);
        return;
    }
    m_panel->resize(FloatingPanel::initialSize);
    const QList<ScreenInfo> screens = m_screens->screens();
    if (!screens.isEmpty()) {
        QRect frame(QPoint(), m_panel->size());
        frame.moveCenter(screens.first().frame.center());
        m_panel->move(frame.topLeft());
    }
}

void AppDelegate::screensDidChange()
{
    std::erase_if(m_screenChangeRuns, [](const auto &run) { return !run->isActive(); });
    m_screenChangeRuns.push_back(
        m_scheduler.schedule(std::chrono::milliseconds(500), false, [self = QPointer<AppDelegate>(this)] {
            if (self)
                self->restorePanelToSavedScreen();
        }));
}

void AppDelegate::restorePanelToSavedScreen()
{
    if (!m_panel || !m_positionMemory)
        return;
    if (const std::optional<QRect> frame = m_positionMemory->frameOnSavedScreen(m_panel->frameGeometry()))
        m_panel->setGeometry(*frame);
}
