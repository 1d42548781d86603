#pragma once

#include "model/DeviceConfig.h"
#include "model/GoveeAdvertisement.h"
#include "platform/BluetoothCentral.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class BLECentralDelegate;
class JsonSensorSettingsFile;
class Lamp;
class Scheduler;
class SensorStore;

// Connects the Bluetooth central to the hub: names every advertising
// peripheral, connects the LED strip once, decodes thermo-hygrometer
// advertisements and hands each reading to the main thread, in order, with
// the sensor's saved alias and HomeKit flag. Creates the strip's controller
// when its write characteristic is found and gives it to the lamp.
//
// Created once on the main thread; the central's work runs on its own queue.
class BluetoothScanner : public QObject
{
    Q_OBJECT
public:
    using Peripheral = BluetoothCentral::Peripheral;
    // Reads the per-sensor settings as last saved, by advertised name.
    using ConfigLoader = std::function<DeviceConfigMap()>;

    // Builds the scanner over the given central (not null) and starts Bluetooth.
    BluetoothScanner(SensorStore &store, Lamp &lamp, ConfigLoader loadConfigs,
                     std::unique_ptr<BluetoothCentral> central, QObject *parent = nullptr);
    // The same with the per-sensor settings file: its map is loaded now and
    // again each time the file has been saved.
    BluetoothScanner(SensorStore &store, Lamp &lamp, JsonSensorSettingsFile &settingsFile,
                     std::unique_ptr<BluetoothCentral> central, QObject *parent = nullptr);
    // Takes the strip's controller back from the lamp (it drives the strip
    // through this scanner's delegate), then stops the central, which
    // disconnects what it connected; no hook runs into a scanner being destroyed.
    ~BluetoothScanner() override;

    BLECentralDelegate &delegate() const { return *m_delegate; }
    const DeviceConfigMap &configs() const { return m_configs; }

    // Advertised names of Bluetooth devices that are not sensors, with the
    // name the hub lists them under. Matched exactly, case-sensitive.
    static const QHash<QString, QString> &trackedDeviceNames();

    // The name the hub knows a peripheral by: its own name, else the
    // advertised local name (an empty name counts as none), else the first 8
    // characters of its identifier; spaces and tabs trimmed from both ends.
    static QString peripheralName(const BluetoothPeripheral &peripheral,
                                  const std::optional<QString> &localName);

public slots:
    // Loads the per-sensor settings again; call it (on the main thread) each
    // time the settings file has been written, so the next reading carries
    // the alias and HomeKit flag just saved.
    void reloadConfigs();

private:
    static std::optional<GoveeAdvertisement> decodeGovee(const QList<QByteArray> &manufacturerData);

    // The hooks, on the central's queue.
    void discovered(const Peripheral &peripheral, const QList<QByteArray> &manufacturerData,
                    std::optional<int> rssi, const std::optional<QString> &localName);
    void foundLinked(const Peripheral &peripheral);
    // A tracked device was seen: list it and connect the strip unless one is recorded.
    void trackedDeviceSeen(const Peripheral &peripheral, const QString &displayName, qint64 rssi);
    void stripConnected(const Peripheral &peripheral, const BluetoothCentral::Characteristic &writeChar);
    void stripDisconnected(const Peripheral &peripheral);

    // Runs `task` on the main thread after the hand-offs made before it,
    // unless the scanner is gone by then.
    void handOff(std::function<void(BluetoothScanner &)> task);

    SensorStore &m_store;
    Lamp &m_lamp;
    Scheduler &m_scheduler;
    ConfigLoader m_loadConfigs;
    DeviceConfigMap m_configs; // main thread only
    Peripheral m_ledPeripheral; // the central's queue only
    // Declared last so it is destroyed first: its queue stops before the rest goes.
    std::unique_ptr<BLECentralDelegate> m_delegate;
};
