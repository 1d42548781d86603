#pragma once

#include "desktop/shell/AppEnvironment.h"
#include "platform/SettingsKeys.h"
#include "platform/StatusItem.h"
#include "publishing/WebServer.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class BluetoothScanner;
class CredentialStore;
class JsonSensorSettingsFile;
class FloatingPanel;
class HomePodReader;
class Lamp;
class MysaClient;
class LoginItem;
class PanelPositionMemory;
class Preferences;
class QAction;
class QMenu;
class ScheduledTimer;
class Scheduler;
class ScreenLayout;
class SensorBridge;
class SensorDatabase;
class SensorStore;
class Televisions;
class Thermostats;

// The composition root: creates the one hub (with its lamp and televisions)
// when it is constructed, and once the event loop runs
// (applicationDidFinishLaunching) the login item, the web server, the status
// item with its menu and the floating panel, and last starts the hub's
// connections: the HomeKit bridge, the television search and the Bluetooth
// scanner. Main thread only.
class AppDelegate : public QObject
{
    Q_OBJECT
public:
    using Environment = AppEnvironment;
    using BridgeStart = AppEnvironment::BridgeStart;

    explicit AppDelegate(Environment environment, QObject *parent = nullptr);
    ~AppDelegate() override;

    // The launch sequence; runs once.
    void applicationDidFinishLaunching();

    // The status item's click and the menu's actions.
    void handleStatusItemClick(StatusItem::Click click);
    void showPanel();
    void openAllSensorsGraph();
    void toggleWebServer();
    void toggleOpenAtLogin();
    void openSettings();
    void resetHomeKit();
    // "Quit Kestrune", and the way every other ending (a termination signal) goes.
    void quit();
    // The menu is about to open.
    void menuNeedsUpdate();

    SensorStore &store() const { return *m_store; }
    Lamp &lamp() const { return *m_lamp; }
    Televisions &televisions() const { return *m_televisions; }
    Thermostats &thermostats() const { return *m_thermostats; }
    SensorDatabase &database() const;
    JsonSensorSettingsFile &sensorSettingsFile() const;
    StatusItem *statusItem() const { return m_statusItem.get(); }
    QMenu *statusMenu() const { return m_statusMenu.get(); }
    FloatingPanel *panel() const { return m_panel.get(); }
    QWidget *allSensorsGraphWindow() const { return m_allSensorsGraphWindow; }
    QWidget *settingsWindow() const { return m_settingsWindow; }
    BluetoothScanner *scanner() const { return m_scanner.get(); }
    WebServer *webServer() const { return m_webServer.get(); }

    static inline const QString &webServerEnabledKey = SettingsKeys::webServerEnabled;
    static inline const QString &didRegisterLoginItemKey = SettingsKeys::didRegisterLoginItem;

private:
    void registerLoginItemOnFirstLaunch();
    void tellUnreadableFiles();
    bool startWebServer(QString *why);
    void updateWebServerItems();
    void buildStatusMenu();
    // The last step of the launch: the bridge, the television search and,
    // last, the Bluetooth scanner.
    void startConnections();
    // Starts the HomeKit bridge with the saved sensors; while it cannot
    // start (a locked or absent keyring), tries again every minute.
    void startBridge();
    void savePanelPosition();
    void restorePanelPosition();
    void screensDidChange();
    void restorePanelToSavedScreen();
    QAction *menuAction(const char *role) const;
    bool eventFilter(QObject *watched, QEvent *event) override;

    Environment m_env;
    Preferences &m_preferences;
    LoginItem &m_loginItem;
    Scheduler &m_scheduler;
    CredentialStore &m_credentials;
    ScreenLayout *m_screens = nullptr; // resolved at launch: the real one needs the GUI

    std::unique_ptr<SensorStore> m_store;
    std::unique_ptr<Lamp> m_lamp;
    std::unique_ptr<Televisions> m_televisions;
    std::unique_ptr<Thermostats> m_thermostats;
    std::unique_ptr<BluetoothScanner> m_scanner;
    std::unique_ptr<ScheduledTimer> m_bridgeRetry;
    QString m_bridgeFailure; // the last reason told, so that a retry repeats none
    std::unique_ptr<WebServer> m_webServer;
    std::unique_ptr<StatusItem> m_statusItem;
    std::unique_ptr<QMenu> m_statusMenu;
    std::unique_ptr<FloatingPanel> m_panel;
    std::unique_ptr<PanelPositionMemory> m_positionMemory;
    QPointer<QWidget> m_allSensorsGraphWindow;
    QPointer<QWidget> m_settingsWindow;
    std::vector<std::unique_ptr<ScheduledTimer>> m_screenChangeRuns;
    bool m_launched = false;
    QString m_webServerFailure; // why the web server is not running although asked to
};
