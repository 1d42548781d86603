#pragma once

#include "integrations/roku/RokuNetworkConfig.h"
#include "model/DeviceConfig.h"
#include "platform/StatusItem.h"
#include "publishing/WebServer.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

class BluetoothScanner;
class Bonjour;
class CredentialStore;
class JsonSensorSettingsFile;
class Lamp;
class LoginItem;
class Preferences;
class QWidget;
class Scheduler;
class ScreenLayout;
class SensorBridge;
class SensorDatabase;
class SensorStore;
class Televisions;
class Thermostats;

// The platform and the services the delegate builds on. The platform
// objects are required: the program's entry passes the real ones, tests
// their own. Every other member has a working default; tests replace what
// they must not touch for real.
struct AppEnvironment
{
    // What starting the HomeKit bridge gave: the bridge (already showing
    // the lamp) and its pairing code, or the error's description.
    struct BridgeStart
    {
        std::shared_ptr<SensorBridge> bridge;
        QString setupCode;
        QString error;
    };

    Preferences *preferences = nullptr; // required
    LoginItem *loginItem = nullptr; // required
    ScreenLayout *screens = nullptr; // required
    Scheduler *scheduler = nullptr; // required
    CredentialStore *credentials = nullptr; // required
    Bonjour *bonjour = nullptr; // required unless startBridge is given
    // No display: the panel and the status item exist but nobody sees them.
    bool headless = false;
    std::function<std::unique_ptr<StatusItem>()> makeStatusItem;
    // A modal warning with two buttons; true when the first was chosen.
    std::function<bool(const QString &message, const QString &informative, const QString &firstButton,
                       const QString &secondButton)>
        confirm;
    // A warning the user sees, for an action of theirs that failed.
    std::function<void(const QString &message, const QString &informative)> tellFailure;
    // Ends the program.
    std::function<void()> terminate;
    // Deletes the HomeKit pairing for good, given the running bridge (or
    // none). Default: the real bridge's reset, or the stored data's removal.
    std::function<void(const std::shared_ptr<SensorBridge> &running)> resetPairing;
    WebServer::Options webServerOptions;
    // The HomeKit accessory server's port; 0 lets the system choose.
    quint16 hapPort = 0;
    // Creates the HomeKit bridge over the given settings and gives it the
    // lamp. Default: the real bridge on hapPort, keeping its secrets in
    // `credentials`.
    std::function<BridgeStart(Lamp &lamp, const QList<DeviceConfig> &knownSensors)> startBridge;
    // Starts the television search. Default: the televisions' own, over rokuConfig.
    std::function<void(Televisions &televisions)> startTelevisionSearch;
    RokuNetworkConfig rokuConfig;
    std::function<std::unique_ptr<BluetoothScanner>(SensorStore &store, Lamp &lamp,
                                                    JsonSensorSettingsFile &settingsFile)>
        makeScanner;
    // The panel list view. Default: ContentView; null keeps the panel's placeholder.
    std::function<QWidget *(SensorStore &store, Lamp &lamp, Televisions &televisions,
                            Thermostats &thermostats)>
        makePanelContent;
    // The all-sensors graph view. Default: AllSensorsGraphWindow.
    std::function<QWidget *(SensorStore &store, SensorDatabase &database, Scheduler &scheduler)>
        makeAllSensorsGraph;
};
