#pragma once

#include "integrations/homedata/HomePodReader.h"
#include "integrations/mysa/MysaDeviceState.h"
#include "model/DeviceConfig.h"
#include "model/JsonSensorSettingsFile.h"
#include "model/SensorDatabase.h"
#include "model/SensorReading.h"
#include "platform/Preferences.h"
#include "platform/Scheduler.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QUuid>

#include <memory>
#include <optional>

class BLECentralDelegate;
class BluetoothPeripheral;
class MinuteLogWriter;
class ScheduledTimer;
class SensorBridge;
class SensorHistory;
class SensorSettingsFile;

// The hub: the live lists of sensors and other Bluetooth devices and the
// state every part of the program reads, the HomeKit sensors' setting and
// the periodic work (history logging, silence sweep).
// Main thread only; the minute log is written on a thread of its own
// (MinuteLogWriter), so a read that holds the history never holds the
// window's thread.
//
// The lists, the bridge, the pairing code and the HomeKit sensors' switch have
// change signals; the peripherals and the Bluetooth delegate, which only a
// history download reads when it starts, have none. The lists and the bridge
// signal on every write; the other properties only when the new value
// differs from the old one. The setting's own work (writing the preference,
// dropping entries) runs after every assignment, also of the value already
// held.
class SensorStore : public QObject
{
    Q_OBJECT
public:
    using PeripheralMap = QHash<QUuid, std::shared_ptr<BluetoothPeripheral>>;

    // What the store is built from; the composition root makes every piece.
    // The store owns the parts handed over as unique pointers.
    struct Parts
    {
        std::unique_ptr<SensorDatabase> database;
        std::unique_ptr<JsonSensorSettingsFile> sensorSettingsFile;
        std::unique_ptr<HomePodReader> homepodReader;

        // The history and the settings file: `database` and
        // `sensorSettingsFile` when these are null. One of each is required.
        SensorHistory *history = nullptr;
        SensorSettingsFile *settingsFile = nullptr;
        // The loaded settings; sensorSettingsFile's load() when absent.
        std::optional<DeviceConfigMap> sensorSettings;
    };

    SensorStore(Parts parts, Preferences &preferences, Scheduler &scheduler, QObject *parent = nullptr);
    // The hub alone over a history and a settings file; no home reader.
    SensorStore(SensorHistory &history, SensorSettingsFile &settingsFile, DeviceConfigMap sensorSettings,
                Preferences &preferences, Scheduler &scheduler, QObject *parent = nullptr);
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

    const DeviceConfigMap &sensorSettings() const { return m_sensorSettings; }

    // The parts the store owns; absent only where a test left them out.
    SensorDatabase *database() const { return m_database.get(); }
    JsonSensorSettingsFile *sensorSettingsFile() const { return m_sensorSettingsFile.get(); }
    HomePodReader *homepodReader() const { return m_homepodReader.get(); }

    // Stores "homepodEnabled" first; when it cannot be stored (a line says
    // why) nothing changes and the answer is false. False also drops the
    // HomeKit sensors.
    bool homepodEnabled() const { return m_homepodEnabled; }
    bool setHomepodEnabled(bool enabled);

    // The HomeKit bridge, once it has started.
    const std::shared_ptr<SensorBridge> &bridge() const { return m_bridge; }
    void setBridge(std::shared_ptr<SensorBridge> bridge);

    SensorHistory &history() const { return *m_history; }
    Scheduler &scheduler() const { return m_scheduler; }
    Preferences &preferences() const { return m_preferences; }

    // List operations. A reading whose temperature or humidity is not a finite
    // number is not applied.

    // One decoded thermo-hygrometer advertisement. A sensor whose saved entry
    // holds another identity (none was saved, or another adapter's) adopts
    // the one heard: the entry takes it, the settings file is saved, and the
    // accessory of the old identity is withdrawn from the bridge.
    void update(const QUuid &uuid, const QString &name, const QString &alias, bool homekit, double tempF,
                double humidity, qint64 battery, qint64 rssi);
    // One advertisement of a tracked non-sensor device.
    void updateDevice(const QUuid &uuid, const QString &name, qint64 rssi);
    // One reading of a HomeKit temperature sensor (the home reader's hook).
    void applyHomepodReading(const QUuid &id, const QString &name, double tempF, double humidity);
    // The thermostats of one successful cloud poll.
    void applyMysaDevices(const QList<MysaDeviceState> &devices);
    void removeMysaSensors();
    void removeHomepodSensors();
    // Renames a sensor, listed or not (one that has left the list keeps its
    // entry in the settings file): its history rows, its settings entry and
    // its floor-plan pin follow the new display name together, or nothing
    // changes. Answers why nothing changed (the name is another sensor's, or
    // could not be stored), or empty.
    QString rename(const SensorReading &sensor, const QString &alias);
    // The same for a listed sensor; true when renamed (or not listed).
    bool rename(const QUuid &id, const QString &alias);
    // The display names of every other sensor, listed or in the settings
    // file: names a rename of `sensor` may not take.
    QStringList namesTakenFor(const SensorReading &sensor) const;
    void setHomeKit(const QUuid &id, bool enabled);

signals:
    void sensorsChanged();
    void devicesChanged();
    void homekitSetupCodeChanged();
    void homepodEnabledChanged();
    void bridgeChanged();

private:
    void movePin(const QString &from, const QString &to);
    // Finishes or undoes the renames a kill cut short, by the settings file.
    void resumeRenames();

    qsizetype indexOfSensor(const QUuid &id) const;
    void sortWarmestFirst();
    void removeSensorsOf(SensorSource source);
    void startTimers();
    void loggingTick();
    void silenceSweep();
    void adoptIdentity(const QString &name, const QUuid &id);

    Preferences &m_preferences;
    Scheduler &m_scheduler;
    std::unique_ptr<SensorDatabase> m_database;
    std::unique_ptr<JsonSensorSettingsFile> m_sensorSettingsFile;
    std::unique_ptr<HomePodReader> m_homepodReader;
    SensorHistory *m_history = nullptr;
    SensorSettingsFile *m_settingsFile = nullptr;
    // The minute log's own thread; declared after the history it writes to,
    // so it is stopped and joined before the database is destroyed.
    std::unique_ptr<MinuteLogWriter> m_minuteLog;
    std::unique_ptr<ScheduledTimer> m_loggingTimer;
    std::unique_ptr<ScheduledTimer> m_reachabilityTimer;

    QList<SensorReading> m_sensors;
    QList<DeviceReading> m_devices;
    // When each listed sensor and device was last heard, on the steady clock
    // (ms); lastSeen is the wall-clock time shown to the user.
    QHash<QUuid, qint64> m_heardAt;
    PeripheralMap m_peripherals;
    BLECentralDelegate *m_bleDelegate = nullptr;
    std::optional<QString> m_homekitSetupCode;
    DeviceConfigMap m_sensorSettings;
    bool m_homepodEnabled = false;
    std::shared_ptr<SensorBridge> m_bridge;
};
