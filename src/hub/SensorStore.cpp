#include "hub/SensorStore.h"

#include "hub/MinuteLogWriter.h"
#include "hub/SensorBridge.h"
#include "hub/StoredChoice.h"
#include "integrations/homedata/HomePodReader.h"
#include "model/JsonSensorSettingsFile.h"
#include "model/SensorDatabase.h"
#include "model/SensorHistory.h"
#include "model/SensorSettingsFile.h"
#include "platform/Diagnostics.h"
#include "platform/SettingsKeys.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include <algorithm>
#include <cmath>

using namespace std::chrono_literals;

namespace {
const QString &kHomepodEnabled = SettingsKeys::homepodEnabled;
constexpr auto kLoggingInterval = 60s;
constexpr auto kSweepInterval = 60s;
constexpr qint64 kReachabilityCutoffMs = 300 * 1000;
constexpr qint64 kRemovalCutoffMs = 900 * 1000;
} // namespace

namespace {
bool finite(double a, double b)
{
    return std::isfinite(a) && std::isfinite(b);
}
} // namespace

namespace {
SensorStore::Parts hubAloneParts(SensorHistory &history, SensorSettingsFile &settingsFile,
                                 DeviceConfigMap sensorSettings)
{
    SensorStore::Parts parts;
    parts.history = &history;
    parts.settingsFile = &settingsFile;
    parts.sensorSettings = std::move(sensorSettings);
    return parts;
}
} // namespace

SensorStore::SensorStore(SensorHistory &history, SensorSettingsFile &settingsFile,
                         DeviceConfigMap sensorSettings, Preferences &preferences, Scheduler &scheduler,
                         QObject *parent)
    : SensorStore(hubAloneParts(history, settingsFile, std::move(sensorSettings)), preferences, scheduler,
                  parent)
{
}

SensorStore::SensorStore(Parts parts, Preferences &preferences, Scheduler &scheduler, QObject *parent)
    : QObject(parent)
    , m_preferences(preferences)
    , m_scheduler(scheduler)
{
    m_homepodReader = std::move(parts.homepodReader);
    m_sensorSettingsFile = std::move(parts.sensorSettingsFile);
    m_database = std::move(parts.database);

    m_settingsFile = parts.settingsFile ? parts.settingsFile : m_sensorSettingsFile.get();
    m_history = parts.history ? parts.history : m_database.get();
    if (!m_settingsFile || !m_history)
        qFatal("SensorStore needs a history and a settings file");
    // A rename cut short is settled before the first minute is written, on
    // the writer's thread: the history may first be migrating its file.
    m_minuteLog = std::make_unique<MinuteLogWriter>(*m_history, [this] { resumeRenames(); });
    if (parts.sensorSettings)
        m_sensorSettings = std::move(*parts.sensorSettings);
    else if (m_sensorSettingsFile)
        m_sensorSettings = m_sensorSettingsFile->load();

    m_homepodEnabled = preferences.boolValue(kHomepodEnabled);

    startTimers();

    if (m_homepodReader) {
        QPointer<SensorStore> self(this);
        m_homepodReader->onUpdate = [self](const QUuid &id, const QString &name, double tempF,
                                           double humidity) {
            if (self && self->m_homepodEnabled)
                self->applyHomepodReading(id, name, tempF, humidity);
        };
    }
}

SensorStore::~SensorStore()
{
    // The minute log's thread may be waiting for the history's first-start
    // move into its new layout, and the history's end for the check of the
    // whole file that follows a start; quitting gives both up rather than
    // wait.
    if (m_database)
        m_database->stopBackgroundWork();
    if (m_homepodReader)
        m_homepodReader->onUpdate = nullptr;
}

void SensorStore::startTimers()
{
    QPointer<SensorStore> self(this);
    m_loggingTimer = m_scheduler.schedule(kLoggingInterval, true, [self] {
        if (self)
            self->loggingTick();
    });
    m_reachabilityTimer = m_scheduler.schedule(kSweepInterval, true, [self] {
        if (self)
            self->silenceSweep();
    });
}

void SensorStore::loggingTick()
{
    if (!m_sensors.isEmpty())
        m_minuteLog->log(m_sensors);
}

void SensorStore::silenceSweep()
{
    // Silence is measured on the steady clock: after the wall clock steps
    // back, lastSeen lies in the future and would keep a silent sensor
    // listed (and logged with its last reading) until the clock caught up.
    const qint64 now = m_scheduler.steadyNow().count();
    const qint64 wallNow = m_scheduler.now().toMSecsSinceEpoch();
    const auto silentFor = [&](const QUuid &id, const QDateTime &lastSeen) {
        const auto heard = m_heardAt.constFind(id);
        return heard != m_heardAt.cend() ? now - *heard : wallNow - lastSeen.toMSecsSinceEpoch();
    };

    QList<SensorReading> kept;
    for (const SensorReading &sensor : std::as_const(m_sensors)) {
        if (silentFor(sensor.id, sensor.lastSeen) <= kRemovalCutoffMs) {
            kept.append(sensor);
            continue;
        }
        if (sensor.homekit && m_bridge)
            m_bridge->markUnreachable(sensor.id);
        m_peripherals.remove(sensor.id);
        m_heardAt.remove(sensor.id);
    }
    m_sensors = kept;
    m_devices.removeIf([&](const DeviceReading &d) {
        if (silentFor(d.id, d.lastSeen) <= kRemovalCutoffMs)
            return false;
        m_heardAt.remove(d.id);
        return true;
    });

    for (const SensorReading &sensor : std::as_const(m_sensors)) {
        if (sensor.homekit && m_bridge && silentFor(sensor.id, sensor.lastSeen) > kReachabilityCutoffMs)
            m_bridge->markUnreachable(sensor.id);
    }
    emit sensorsChanged();
    emit devicesChanged();
}

void SensorStore::setPeripheral(const QUuid &id, std::shared_ptr<BluetoothPeripheral> peripheral)
{
    m_peripherals.insert(id, std::move(peripheral));
}

void SensorStore::setBleDelegate(BLECentralDelegate *delegate)
{
    m_bleDelegate = delegate;
}

void SensorStore::setHomekitSetupCode(const std::optional<QString> &code)
{
    if (m_homekitSetupCode == code)
        return;
    m_homekitSetupCode = code;
    emit homekitSetupCodeChanged();
}

bool SensorStore::setHomepodEnabled(bool enabled)
{
    // The choice is stored first; when it cannot be (a line says why),
    // nothing changes, so the switch goes on showing what is stored.
    if (!storeChoice(m_preferences, kHomepodEnabled, enabled))
        return false;
    if (m_homepodEnabled != enabled) {
        m_homepodEnabled = enabled;
        emit homepodEnabledChanged();
    }
    if (!enabled)
        removeHomepodSensors();
    return true;
}

void SensorStore::setBridge(std::shared_ptr<SensorBridge> bridge)
{
    m_bridge = std::move(bridge);
    emit bridgeChanged();
}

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
    if (!finite(tempF, humidity))
        return;
    const QDateTime now = m_scheduler.now();
    m_heardAt.insert(uuid, m_scheduler.steadyNow().count());
    const qsizetype index = indexOfSensor(uuid);
    const bool appended = index < 0;
    if (!appended) {
        SensorReading &entry = m_sensors[index];
        entry.name = name;
        if (!alias.isEmpty())
            entry.alias = alias;
        entry.tempF = tempF;
        entry.humidity = humidity;
        entry.battery = battery;
        entry.rssi = rssi;
        entry.lastSeen = now;
    } else {
        m_sensors.append(SensorReading{uuid, name, alias, tempF, humidity, battery, rssi, now, homekit,
                                       SensorSource::govee});
        adoptIdentity(name, uuid);
        if (homekit && m_bridge)
            m_bridge->addSensor(m_sensors.last());
    }
    sortWarmestFirst();
    const qsizetype after = indexOfSensor(uuid);
    if (m_sensors[after].homekit && m_bridge)
        m_bridge->updateSensor(m_sensors[after]);
    emit sensorsChanged();
}

void SensorStore::adoptIdentity(const QString &name, const QUuid &id)
{
    const auto config = m_sensorSettings.find(name);
    if (config == m_sensorSettings.end() || config->uuid == id)
        return;
    // The entry was saved without an identity (a name-based one stands in)
    // or under another adapter's: the sensor is the one heard now, and the
    // accessory made for the old identity would stay dead beside it.
    const QUuid stale = config->uuid;
    config->uuid = id;
    if (m_bridge)
        m_bridge->removeSensor(stale);
    (void)m_settingsFile->save(m_sensors); // a failure is logged there; the hub runs on from memory
}

void SensorStore::updateDevice(const QUuid &uuid, const QString &name, qint64 rssi)
{
    const QDateTime now = m_scheduler.now();
    m_heardAt.insert(uuid, m_scheduler.steadyNow().count());
    auto it = std::find_if(m_devices.begin(), m_devices.end(),
                           [&](const DeviceReading &d) { return d.id == uuid; });
    if (it != m_devices.end()) {
        it->name = name;
        it->rssi = rssi;
        it->lastSeen = now;
    } else {
        m_devices.append(DeviceReading{uuid, name, rssi, now});
    }
    emit devicesChanged();
}

void SensorStore::applyHomepodReading(const QUuid &id, const QString &name, double tempF, double humidity)
{
    if (!finite(tempF, humidity))
        return;
    const QDateTime now = m_scheduler.now();
    m_heardAt.insert(id, m_scheduler.steadyNow().count());
    const qsizetype index = indexOfSensor(id);
    if (index >= 0) {
        SensorReading &entry = m_sensors[index];
        entry.name = name;
        entry.tempF = tempF;
        entry.humidity = humidity;
        entry.lastSeen = now;
    } else {
        m_sensors.append(
            SensorReading{id, name, QString(), tempF, humidity, -1, 0, now, false, SensorSource::homepod});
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
        m_heardAt.insert(device.id, m_scheduler.steadyNow().count());
        const qsizetype index = indexOfSensor(device.id);
        if (index >= 0) {
            SensorReading &entry = m_sensors[index];
            entry.name = device.name;
            entry.tempF = device.tempF;
            entry.humidity = device.humidity;
            entry.lastSeen = now;
        } else {
            const auto config = m_sensorSettings.constFind(device.name);
            const QString alias = config != m_sensorSettings.cend() ? config->alias : QString();
            m_sensors.append(SensorReading{device.id, device.name, alias, device.tempF, device.humidity, -1,
                                           0, now, false, SensorSource::mysa});
        }
    }
    sortWarmestFirst();
    emit sensorsChanged();
}

void SensorStore::removeSensorsOf(SensorSource source)
{
    m_sensors.removeIf([&](const SensorReading &s) {
        if (s.source != source)
            return false;
        m_heardAt.remove(s.id);
        return true;
    });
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

bool SensorStore::rename(const QUuid &id, const QString &alias)
{
    const qsizetype index = indexOfSensor(id);
    return index < 0 || rename(m_sensors[index], alias).isEmpty();
}

QStringList SensorStore::namesTakenFor(const SensorReading &sensor) const
{
    QStringList taken;
    for (const SensorReading &other : m_sensors) {
        if (other.id != sensor.id)
            taken << other.displayName();
    }
    // Sensors out of range (or not heard since the start) keep their names.
    const SensorSettingsFile::Saved saved = m_settingsFile->readSaved();
    const DeviceConfigMap &configs =
        saved.state == SensorSettingsFile::Saved::State::read ? saved.saved : m_sensorSettings;
    for (auto it = configs.cbegin(); it != configs.cend(); ++it) {
        if (it.key() != sensor.name && it->uuid != sensor.id)
            taken << (it->alias.isEmpty() ? it.key() : it->alias);
    }
    taken.removeDuplicates();
    return taken;
}

QString SensorStore::rename(const SensorReading &given, const QString &alias)
{
    // The listed entry when there is one; a sensor that has left the list
    // is renamed in the settings file all the same.
    const qsizetype index = indexOfSensor(given.id);
    SensorReading sensor = index >= 0 ? m_sensors[index] : given;
    const QString oldName = sensor.displayName();
    sensor.alias = alias;
    const QString newName = sensor.displayName();

    if (namesTakenFor(sensor).contains(newName))
        return QStringLiteral("Another sensor is already named \u201c%1\u201d. Saving would merge their "
                              "histories.")
            .arg(newName);
    // Rows under the new name that are not this sensor's own (from before
    // it had an alias) belong to a sensor no longer known by name.
    if (newName != oldName && newName != sensor.name && m_history->hasHistory(newName))
        return QStringLiteral("History is already stored under \u201c%1\u201d. Saving would merge it "
                              "with this sensor's.")
            .arg(newName);

    // The rows move first, together with a note of the rename, in one
    // transaction; then the settings file; then the note goes. A start that
    // finds the note finishes or undoes the rename by what the settings
    // file holds, so names and history never part.
    QString error;
    const bool moved = newName != oldName;
    // The minutes still waiting to be written go with the rows.
    if (moved && !m_minuteLog->rename(oldName, newName, [&] {
            return m_history->rename(oldName, newName, &error);
        }))
        return QStringLiteral("The new name could not be saved to the history (%1), so the sensor keeps "
                              "its name.")
            .arg(error);
    QList<SensorReading> renamed = m_sensors;
    if (index >= 0)
        renamed[index] = sensor;
    else
        renamed.append(sensor);
    if (!m_settingsFile->save(renamed)) {
        if (moved && !m_minuteLog->rename(newName, oldName, [&] {
                return m_history->revertRename(oldName, newName, &error);
            }))
            Diagnostics::log(LogArea::Devices,
                             QStringLiteral("Could not move the history of \"%1\" back yet (%2); "
                                            "the next start does")
                                 .arg(oldName, error));
        return QStringLiteral(
            "The new name could not be saved to the settings file, so the sensor keeps its name.");
    }
    if (moved && !m_history->finishRename(oldName, newName, &error))
        Diagnostics::log(
            LogArea::Devices,
            QStringLiteral("Renamed \"%1\" to \"%2\"; the history notes it until the next start (%3)")
                .arg(oldName, newName, error));
    if (const auto config = m_sensorSettings.find(sensor.name); config != m_sensorSettings.end())
        config->alias = alias;
    if (index >= 0) {
        m_sensors[index].alias = alias;
        emit sensorsChanged();
    }
    movePin(oldName, newName);
    return {};
}

void SensorStore::resumeRenames()
{
    const QList<std::pair<QString, QString>> pending = m_history->pendingRenames();
    if (pending.isEmpty())
        return;
    using State = SensorSettingsFile::Saved::State;
    const SensorSettingsFile::Saved saved = m_settingsFile->readSaved();
    for (const auto &[from, to] : pending) {
        if (saved.state == State::unusable) {
            Diagnostics::log(LogArea::Devices,
                             QStringLiteral("A rename of \"%1\" to \"%2\" was cut short; it is finished or "
                                            "undone once the settings file can be read")
                                 .arg(from, to));
            continue;
        }
        // The settings file is written whole, so it holds either name: the
        // new one as an entry's display name, or the old one (or no file).
        bool showsFrom = false;
        bool showsTo = false;
        for (auto it = saved.saved.cbegin(); it != saved.saved.cend(); ++it) {
            const QString shown = it->alias.isEmpty() ? it.key() : it->alias;
            showsFrom |= shown == from;
            showsTo |= shown == to;
        }
        const bool finish = showsTo || (saved.state == State::read && !showsFrom);
        QString error;
        const bool done =
            finish ? m_history->finishRename(from, to, &error) : m_history->revertRename(from, to, &error);
        Diagnostics::log(
            LogArea::Devices,
            done ? QStringLiteral("A rename of \"%1\" to \"%2\" was cut short; it is %3")
                       .arg(from, to, finish ? QStringLiteral("finished") : QStringLiteral("undone"))
                 : QStringLiteral("A rename of \"%1\" to \"%2\" was cut short and could not be "
                                  "%3 yet (%4)")
                       .arg(from, to, finish ? QStringLiteral("finished") : QStringLiteral("undone"), error));
    }
}

void SensorStore::movePin(const QString &from, const QString &to)
{
    if (from == to)
        return;
    QJsonObject pins =
        QJsonDocument::fromJson(m_preferences.stringValue(SettingsKeys::sensorPositions).toUtf8()).object();
    if (!pins.contains(from))
        return;
    pins.insert(to, pins.take(from));
    (void)m_preferences.setValue(SettingsKeys::sensorPositions, // a failure is logged there
                                 QString::fromUtf8(QJsonDocument(pins).toJson(QJsonDocument::Compact)));
}

void SensorStore::setHomeKit(const QUuid &id, bool enabled)
{
    const qsizetype index = indexOfSensor(id);
    if (index < 0)
        return;
    m_sensors[index].homekit = enabled;
    emit sensorsChanged();
    (void)m_settingsFile->save(m_sensors); // a failure is logged there; the hub runs on from memory
    if (!m_bridge)
        return;
    if (enabled)
        m_bridge->addSensor(m_sensors[index]);
    else
        m_bridge->removeSensor(id);
}
