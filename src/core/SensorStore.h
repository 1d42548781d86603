#pragma once

#include "core/DeviceConfig.h"
#include "core/RokuTV.h"
#include "core/SensorReading.h"
#include "integrations/MysaDeviceState.h"
#include "platform/Scheduler.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QUuid>

#include <memory>
#include <optional>

class BLECentralDelegate;
class BluetoothPeripheral;
class RokuScanner;
class SensorBridge;
class SensorHistory;
class SensorSettingsFile;

// The hub: the live lists of sensors and other Bluetooth devices and the
// state every part of the program reads. Main thread only.
//
// Each observed property has a change signal. The lists, the bridge and the
// television scanner signal on every write; the other properties only when
// the new value differs from the old one.
class SensorStore : public QObject
{
    Q_OBJECT
public:
    enum class LEDState { off, on, automatic };
    Q_ENUM(LEDState)

    using PeripheralMap = QHash<QUuid, std::shared_ptr<BluetoothPeripheral>>;

    SensorStore(SensorHistory &history, SensorSettingsFile &settingsFile,
                DeviceConfigMap deviceAliases, Scheduler &scheduler = Scheduler::system(),
                QObject *parent = nullptr);
    ~SensorStore() override;

    const QList<SensorReading> &sensors() const { return m_sensors; }
    const QList<DeviceReading> &devices() const { return m_devices; }

    const PeripheralMap &peripherals() const { return m_peripherals; }
    // Records (adds or replaces) the peripheral of a heard sensor.
    void setPeripheral(const QUuid &id, std::shared_ptr<BluetoothPeripheral> peripheral);

    BLECentralDelegate *bleDelegate() const { return m_bleDelegate; }
    void setBleDelegate(BLECentralDelegate *delegate);

    const std::optional<QString> &homekitSetupCode() const { return m_homekitSetupCode; }
    void setHomekitSetupCode(const std::optional<QString> &code);

    const QList<RokuTV> &rokuTVs() const { return m_rokuTVs; }
    void setRokuTVs(const QList<RokuTV> &tvs);

    const std::shared_ptr<RokuScanner> &rokuScanner() const { return m_rokuScanner; }
    void setRokuScanner(std::shared_ptr<RokuScanner> scanner);

    const DeviceConfigMap &deviceAliases() const { return m_deviceAliases; }

    bool homepodEnabled() const { return m_homepodEnabled; }
    void setHomepodEnabled(bool enabled);
    bool mysaEnabled() const { return m_mysaEnabled; }
    void setMysaEnabled(bool enabled);

    const std::shared_ptr<SensorBridge> &bridge() const { return m_bridge; }
    void setBridge(std::shared_ptr<SensorBridge> bridge);

    LEDState ledState() const { return m_ledState; }
    void setLedState(LEDState state);

    SensorHistory &history() const { return m_history; }
    Scheduler &scheduler() const { return m_scheduler; }

    // List operations. A reading whose temperature or humidity is not a finite
    // number is not applied.

    // One decoded thermo-hygrometer advertisement.
    void update(const QUuid &uuid, const QString &name, const QString &alias, bool homekit,
                double tempF, double humidity, qint64 battery, qint64 rssi);
    // One advertisement of a tracked non-sensor device.
    void updateDevice(const QUuid &uuid, const QString &name, qint64 rssi);
    // One reading of a HomeKit temperature sensor (the home reader's hook).
    void applyHomepodReading(const QUuid &id, const QString &name, double tempF, double humidity);
    // The thermostats of one successful cloud poll.
    void applyMysaDevices(const QList<MysaDeviceState> &devices);
    void removeMysaSensors();
    void removeHomepodSensors();
    void rename(const QUuid &id, const QString &alias);
    void setHomeKit(const QUuid &id, bool enabled);

signals:
    void sensorsChanged();
    void devicesChanged();
    void peripheralsChanged();
    void bleDelegateChanged();
    void homekitSetupCodeChanged();
    void rokuTVsChanged();
    void rokuScannerChanged();
    void homepodEnabledChanged();
    void mysaEnabledChanged();
    void bridgeChanged();
    void ledStateChanged();

private:
    qsizetype indexOfSensor(const QUuid &id) const;
    void sortWarmestFirst();
    void removeSensorsOf(SensorSource source);

    SensorHistory &m_history;
    SensorSettingsFile &m_settingsFile;
    Scheduler &m_scheduler;

    QList<SensorReading> m_sensors;
    QList<DeviceReading> m_devices;
    PeripheralMap m_peripherals;
    BLECentralDelegate *m_bleDelegate = nullptr;
    std::optional<QString> m_homekitSetupCode;
    QList<RokuTV> m_rokuTVs;
    std::shared_ptr<RokuScanner> m_rokuScanner;
    DeviceConfigMap m_deviceAliases;
    bool m_homepodEnabled = false;
    bool m_mysaEnabled = false;
    std::shared_ptr<SensorBridge> m_bridge;
    LEDState m_ledState = LEDState::off;
};
