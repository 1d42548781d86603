/*
 * Applies every change to the hub's state. Each reading path finds the entry by id, updates it or
 * appends a new one, re-sorts the list warmest first and emits sensorsChanged; the setters store a
 * value and signal it. Of the reading paths, only update talks to the HomeKit bridge. rename and
 * setHomeKit write the whole sensor list to the settings file, and rename also moves stored
 * history from the old display name to the new one. Times come from the injected scheduler, so
 * lastSeen follows its clock.
 */
#include "core/SensorStore.h"

#include "core/SensorBridge.h"
#include "core/SensorHistory.h"
#include "core/SensorSettingsFile.h"

#include <algorithm>
#include <cmath>

namespace {
// NaN would break the ordering that sortWarmestFirst relies on, so both values must be finite.
bool finite(double a, double b)
{
    return std::isfinite(a) && std::isfinite(b);
}
} // namespace

SensorStore::SensorStore(SensorHistory &history, SensorSettingsFile &settingsFile,
                         DeviceConfigMap deviceAliases, Scheduler &scheduler, QObject *parent)
    : QObject(parent),
      m_history(history),
      m_settingsFile(settingsFile),
      m_scheduler(scheduler),
      m_deviceAliases(std::move(deviceAliases))
{
}

SensorStore::~SensorStore() = default;

// Skips only when the id already maps to this same pointer; a different pointer replaces the old
// one and signals.
void SensorStore::setPeripheral(const QUuid &id, std::shared_ptr<BluetoothPeripheral> peripheral)
{
    auto it = m_peripherals.find(id);
    if (it != m_peripherals.end() && it.value() == peripheral)
        return;
    m_peripherals.insert(id, std::move(peripheral));
    emit peripheralsChanged();
}

void SensorStore::setBleDelegate(BLECentralDelegate *delegate)
{
    if (m_bleDelegate == delegate)
        return;
    m_bleDelegate = delegate;
    emit bleDelegateChanged();
}

void SensorStore::setHomekitSetupCode(const std::optional<QString> &code)
{
    if (m_homekitSetupCode == code)
        return;
    m_homekitSetupCode = code;
    emit homekitSetupCodeChanged();
}

// Always signals, even when the new list is identical.
void SensorStore::setRokuTVs(const QList<RokuTV> &tvs)
{
    m_rokuTVs = tvs;
    emit rokuTVsChanged();
}

void SensorStore::setRokuScanner(std::shared_ptr<RokuScanner> scanner)
{
    m_rokuScanner = std::move(scanner);
    emit rokuScannerChanged();
}

void SensorStore::setHomepodEnabled(bool enabled)
{
    if (m_homepodEnabled == enabled)
        return;
    m_homepodEnabled = enabled;
    emit homepodEnabledChanged();
}

void SensorStore::setMysaEnabled(bool enabled)
{
    if (m_mysaEnabled == enabled)
        return;
    m_mysaEnabled = enabled;
    emit mysaEnabledChanged();
}

void SensorStore::setBridge(std::shared_ptr<SensorBridge> bridge)
{
    m_bridge = std::move(bridge);
    emit bridgeChanged();
}

void SensorStore::setLedState(LEDState state)
{
    if (m_ledState == state)
        return;
    m_ledState = state;
    emit ledStateChanged();
}

// Linear search that returns -1 when the id is absent. Positions change after every sort, so
// callers look the id up again rather than keep an index.
qsizetype SensorStore::indexOfSensor(const QUuid &id) const
{
    for (qsizetype i = 0; i < m_sensors.size(); ++i) {
        if (m_sensors[i].id == id)
            return i;
    }
    return -1;
}

void SensorStore::sortWarmestFirst()
{
    // Stable: entries of equal temperature keep their order, so a sensor that
    // has just been appended stays behind older ones of the same reading.
    std::stable_sort(m_sensors.begin(), m_sensors.end(),
                     [](const SensorReading &a, const SensorReading &b) { return a.tempF > b.tempF; });
}

void SensorStore::update(const QUuid &uuid, const QString &name, const QString &alias, bool homekit,
                         double tempF, double humidity, qint64 battery, qint64 rssi)
{
    // The homekit argument is used only when the entry is created; an existing entry keeps its own
    // setting, for example one changed by setHomeKit.
    if (!finite(tempF, humidity))
        return;
    const QDateTime now = m_scheduler.now();
    const qsizetype index = indexOfSensor(uuid);
    const bool appended = index < 0;
    if (!appended) {
        SensorReading &entry = m_sensors[index];
        entry.name = name;
        // An empty alias leaves the stored one, so an advertisement without an alias does not undo
        // a rename.
        if (!alias.isEmpty())
            entry.alias = alias;
        entry.tempF = tempF;
        entry.humidity = humidity;
        entry.battery = battery;
        entry.rssi = rssi;
        entry.lastSeen = now;
    } else {
        m_sensors.append(SensorReading{uuid, name, alias, tempF, humidity, battery, rssi, now,
                                       homekit, SensorSource::govee});
        // A new HomeKit sensor is added to the bridge before sorting and then also gets
        // updateSensor below, which marks it reachable.
        if (homekit && m_bridge)
            m_bridge->addSensor(m_sensors.last());
    }
    sortWarmestFirst();
    // The sort may have moved the entry, so it is looked up again; it is still present because
    // nothing removed it.
    const qsizetype after = indexOfSensor(uuid);
    if (m_sensors[after].homekit && m_bridge)
        m_bridge->updateSensor(m_sensors[after]);
    emit sensorsChanged();
}

void SensorStore::updateDevice(const QUuid &uuid, const QString &name, qint64 rssi)
{
    const QDateTime now = m_scheduler.now();
    auto it = std::find_if(m_devices.begin(), m_devices.end(),
                           [&](const DeviceReading &d) { return d.id == uuid; });
    if (it != m_devices.end()) {
        it->name = name;
        it->rssi = rssi;
        it->lastSeen = now;
    } else {
        m_devices.append(DeviceReading{uuid, name, rssi, now});
    }
    // Devices are not sorted, and this signals on every advertisement, whether anything changed or
    // not.
    emit devicesChanged();
}

void SensorStore::applyHomepodReading(const QUuid &id, const QString &name, double tempF,
                                      double humidity)
{
    if (!finite(tempF, humidity))
        return;
    const QDateTime now = m_scheduler.now();
    const qsizetype index = indexOfSensor(id);
    if (index >= 0) {
        SensorReading &entry = m_sensors[index];
        entry.name = name;
        entry.tempF = tempF;
        entry.humidity = humidity;
        entry.lastSeen = now;
    } else {
        // HomePod entries have no alias, battery -1 and rssi 0, stay off HomeKit, and are not
        // passed to the bridge here.
        m_sensors.append(SensorReading{id, name, QString(), tempF, humidity, -1, 0, now, false,
                                       SensorSource::homepod});
    }
    sortWarmestFirst();
    emit sensorsChanged();
}

void SensorStore::applyMysaDevices(const QList<MysaDeviceState> &devices)
{
    const QDateTime now = m_scheduler.now();
    for (const MysaDeviceState &device : devices) {
        if (!finite(device.tempF, device.humidity))
            continue;
        const qsizetype index = indexOfSensor(device.id);
        if (index >= 0) {
            SensorReading &entry = m_sensors[index];
            entry.name = device.name;
            entry.tempF = device.tempF;
            entry.humidity = device.humidity;
            entry.lastSeen = now;
        } else {
            // The configured alias is looked up by device name, and only when the entry is first
            // created.
            const auto config = m_deviceAliases.constFind(device.name);
            const QString alias = config != m_deviceAliases.cend() ? config->alias : QString();
            m_sensors.append(SensorReading{device.id, device.name, alias, device.tempF,
                                           device.humidity, -1, 0, now, false, SensorSource::mysa});
        }
    }
    // One sort and one signal cover the whole batch, emitted even when the list is empty or every
    // device was skipped.
    sortWarmestFirst();
    emit sensorsChanged();
}

void SensorStore::removeSensorsOf(SensorSource source)
{
    // Signals even when no entry matched.
    m_sensors.removeIf([source](const SensorReading &s) { return s.source == source; });
    emit sensorsChanged();
}

void SensorStore::removeMysaSensors()
{
    removeSensorsOf(SensorSource::mysa);
}

void SensorStore::removeHomepodSensors()
{
    removeSensorsOf(SensorSource::homepod);
}

void SensorStore::rename(const QUuid &id, const QString &alias)
{
    const qsizetype index = indexOfSensor(id);
    if (index < 0)
        return;
    // The display name is taken before and after the alias change, because history rows are keyed
    // by display name.
    const QString oldName = m_sensors[index].displayName();
    m_sensors[index].alias = alias;
    const QString newName = m_sensors[index].displayName();
    emit sensorsChanged();
    // The whole list is saved, not just this entry.
    m_settingsFile.save(m_sensors);
    m_history.rename(oldName, newName);
}

void SensorStore::setHomeKit(const QUuid &id, bool enabled)
{
    const qsizetype index = indexOfSensor(id);
    if (index < 0)
        return;
    m_sensors[index].homekit = enabled;
    emit sensorsChanged();
    m_settingsFile.save(m_sensors);
    if (!m_bridge)
        return;
    // addSensor does nothing for an existing accessory, so enabling twice adds only one.
    if (enabled)
        m_bridge->addSensor(m_sensors[index]);
    else
        m_bridge->removeSensor(id);
}
