#pragma once

#include "hub/SensorBridge.h"
#include "integrations/roku/RokuDeviceInfo.h"
#include "model/DeviceConfig.h"
#include "publishing/HomeKitBridgeWrite.h"

#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <memory>

class Bonjour;
class CredentialStore;
class HapAccessory;
class HapDevice;
class HapServer;
class HapService;
class Lamp;
class RokuController;
class Scheduler;

// What a test replaces; production leaves these at their default.
struct HomeKitBridgeOptions
{
    quint16 port = 0; // 0: chosen by the system
};

// Republishes the hub as a HomeKit bridge: the LED strip as a colour
// lightbulb, every sensor chosen for HomeKit as a thermometer with humidity
// and battery services, and every discovered television as a television
// accessory. Controller writes to the lamp and the televisions arrive on the
// accessory server's thread and are carried out on the main thread.
//
// Main thread only, apart from the hand-off of controller writes. Created
// through create(): the accessories hold their write handler weakly, so the
// bridge lives in a shared pointer.
class HomeKitBridge final : public SensorBridge
{
public:
    static const QString StorageFileName; // "hap.json" in the application-support folder

    // Publishes the lamp and the sensors of `knownSensors` marked for HomeKit
    // (in the given order) and starts the accessory server. Null with `error`
    // set when the storage folder cannot be made or the server cannot start.
    // The bridge's secrets are kept in `credentials`; it is advertised
    // through `bonjour`.
    static std::shared_ptr<HomeKitBridge> create(const QList<DeviceConfig> &knownSensors,
                                                 Scheduler &scheduler, CredentialStore &credentials,
                                                 Bonjour &bonjour, QString *error,
                                                 const HomeKitBridgeOptions &options = {});
    ~HomeKitBridge() override;
    HomeKitBridge(const HomeKitBridge &) = delete;
    HomeKitBridge &operator=(const HomeKitBridge &) = delete;

    // The pairing code, "XXX-XX-XXX".
    QString setupCode() const;

    // The HomeKit reset: stops the accessory server (controllers are cut
    // off and the advertisement goes), then deletes the pairing file and
    // both secrets for good. The bridge stays usable by the hub, but
    // nothing it does afterwards is stored. False when a deletion failed
    // (a line says which).
    bool resetPairing();
    // The same for a program whose bridge never started.
    static bool erasePairingData(CredentialStore &credentials);

    void addSensor(const SensorReading &sensor) override;
    void updateSensor(const SensorReading &sensor) override;
    void removeSensor(const QUuid &id) override;
    void markUnreachable(const QUuid &id) override;

    // Shows the lamp as on in HomeKit; no command reaches the strip.
    void notifyLEDPowerOn() override;

    // Publishes a television unless its serial number is already published.
    void addTV(const RokuDeviceInfo &info, std::shared_ptr<RokuController> controller) override;
    void updateTV(const QString &serial, bool powerOn) override;

    // The lamp that HomeKit's lightbulb shows and drives, held weakly. From
    // then on every power command it sends, whoever asked for it, sets the
    // lightbulb's On to match; a power the strip was already sent shows at once.
    Lamp *lamp() const;
    void setLamp(Lamp *lamp);

    // The accessory server's objects, for whoever needs to look at what is
    // published.
    HapDevice &device() const { return *m_device; }
    quint16 port() const;
    std::shared_ptr<HapAccessory> lightbulb() const { return m_lightbulb; }
    std::shared_ptr<HapAccessory> sensorAccessory(const QUuid &id) const;
    std::shared_ptr<HapAccessory> tvAccessory(const QString &serial) const;

    // Carries out one controller write on the main thread.
    void handleWrite(const HomeKitBridgeWrite &write);

private:
    struct SensorAccessory
    {
        std::shared_ptr<HapAccessory> thermometer;
        std::shared_ptr<HapService> humidity;
        std::shared_ptr<HapService> battery;
    };

    explicit HomeKitBridge(Scheduler &scheduler);
    static SensorAccessory makeSensor(const QString &name, const QUuid &id);
    static void setValues(const SensorAccessory &sensor, const SensorReading &reading);
    void handleLampWrite(const HomeKitBridgeWrite &write);
    void handleTvWrite(RokuController &controller, const HomeKitBridgeWrite &write);

    Scheduler &m_scheduler;
    std::shared_ptr<HomeKitBridgeWriteRelay> m_relay;
    std::unique_ptr<HapDevice> m_device;
    std::unique_ptr<HapServer> m_server;
    QHash<QUuid, SensorAccessory> m_accessories;
    std::shared_ptr<HapAccessory> m_lightbulb;
    QPointer<Lamp> m_lamp;
    QMetaObject::Connection m_lampPower;
    QHash<QString, std::shared_ptr<HapAccessory>> m_tvAccessories;
    QHash<const HapAccessory *, std::shared_ptr<RokuController>> m_tvControllers;
};
