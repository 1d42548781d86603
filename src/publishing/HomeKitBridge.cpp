/*
 * Publishes sensors, an LED-strip lamp and TVs as HomeKit accessories through a HAP device and its
 * server. `create` checks the credential store, makes the storage folder, and builds the lightbulb
 * plus one thermometer per eligible known sensor; it then creates the device and starts the
 * server, and returns null with a reason on any failure. Afterwards the sensor and TV methods keep
 * the two maps in step with the device. Controller writes come back through `m_relay` to
 * `handleWrite`, which passes them on to the lamp or to the TV controller registered for that
 * accessory. `setLamp` mirrors the lamp's power onto the lightbulb's On.
 */
#include "publishing/HomeKitBridge.h"

#include "hap/HapAccessory.h"
#include "hap/HapDevice.h"
#include "hap/HapIdentity.h"
#include "hap/HapServer.h"
#include "hap/HapSetupCode.h"
#include "hub/Lamp.h"
#include "integrations/roku/RokuController.h"
#include "integrations/roku/RokuRemoteKey.h"
#include "platform/CredentialStore.h"
#include "platform/Diagnostics.h"
#include "platform/Paths.h"
#include "platform/Scheduler.h"
#include "platform/Uuids.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>
#include <filesystem>
#include <system_error>

const QString HomeKitBridge::StorageFileName = QStringLiteral("hap.json");

namespace {

using K = HapCharacteristicKind;
using S = HapServiceKind;

HapInformation information(const QString &name, const QString &serial)
{
    return {name, serial, QStringLiteral("unknown"), QStringLiteral("unknown"), QStringLiteral("1")};
}

// The first 8 hexadecimal digits of the id's upper-case text.
QString serialOf(const QUuid &id)
{
    return Uuids::text(id).left(8);
}

std::shared_ptr<HapCharacteristic> characteristicOf(const HapAccessory &accessory, S service, K kind)
{
    const auto s = accessory.service(service);
    return s ? s->characteristic(kind) : nullptr;
}

std::shared_ptr<HapCharacteristic> characteristicOf(const std::shared_ptr<HapService> &service, K kind)
{
    return service ? service->characteristic(kind) : nullptr;
}

void set(const std::shared_ptr<HapCharacteristic> &characteristic, const QVariant &value)
{
    // A value the characteristic refuses (not finite, not one of its valid
    // values) leaves the last one it had.
    if (characteristic)
        (void)characteristic->setValue(value);
}

// Bool is not counted as an integer, so callers can tell an On or Mute bool from a numeric write.
bool isInteger(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

std::optional<double> numberOf(const QVariant &value)
{
    // Strings and other types give none, even when they would convert, so a text value is never
    // treated as a number.
    if (isInteger(value) || value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float)
        return value.toDouble();
    return std::nullopt;
}

// The lamp's current value of a colour characteristic; 0 when it has none.
double currentNumber(const HapAccessory &lamp, K kind)
{
    const auto c = characteristicOf(lamp, S::Lightbulb, kind);
    // A missing characteristic and a non-numeric value both read as 0.
    return c ? numberOf(c->value()).value_or(0) : 0;
}

// The folder that holds the pairing file, made when missing.
bool makeStorageFolder(QString *path, QString *error)
{
    // Without a writable data location there is nowhere to put the folder, so this fails before
    // building any path.
    if (QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).isEmpty()) {
        *error = QStringLiteral("No application-support folder");
        return false;
    }
    const QString folder = Paths::appSupportDir();
    std::error_code ec;
    // An existing folder is not an error here; only a real failure sets `ec`.
    std::filesystem::create_directories(std::filesystem::path(folder.toStdString()), ec);
    if (ec) {
        *error = QStringLiteral("Cannot create %1: %2").arg(folder, QString::fromStdString(ec.message()));
        return false;
    }
    *path = folder + QLatin1Char('/') + HomeKitBridge::StorageFileName;
    return true;
}

} // namespace

HomeKitBridge::HomeKitBridge(Scheduler &scheduler)
    : m_scheduler(scheduler)
{
}

HomeKitBridge::~HomeKitBridge()
{
    // The connection is cut first so the lamp's power changes no longer reach this bridge's
    // lightbulb once it is gone.
    QObject::disconnect(m_lampPower);
    // The server's thread ends before the accessories and the device go.
    m_server.reset();
}

std::shared_ptr<HomeKitBridge> HomeKitBridge::create(const QList<DeviceConfig> &knownSensors,
                                                     Scheduler &scheduler, CredentialStore &credentials,
                                                     Bonjour &bonjour, QString *error,
                                                     const HomeKitBridgeOptions &options)
{
    QString why;
    // Every failure path copies the collected reason into `error`, when one was given, and yields
    // null.
    auto fail = [&]() -> std::shared_ptr<HomeKitBridge> {
        if (error)
            *error = why;
        return nullptr;
    };
    std::shared_ptr<HomeKitBridge> bridge(new HomeKitBridge(scheduler));
    // The relay is made before any accessory so it can be set as the write handler for the lamp
    // and for TVs added later.
    bridge->m_relay = std::make_shared<HomeKitBridgeWriteRelay>(scheduler, bridge);

    // The bridge's keys live in the credential store alone. A store that is
    // locked or cannot be reached leaves the identity where it is, and the
    // shell tries again every minute: say what the user can do about it, once,
    // before the lines of a start.
    if (const auto probe = credentials.read(HapIdentity::CredentialService, HapIdentity::PrivateKeyAccount);
        probe.status == CredentialStore::Status::Unavailable) {
        why = probe.locked
            ? QStringLiteral("The keyring is locked. HomeKit keeps the bridge's keys there and waits: unlock "
                             "it, and HomeKit starts within a minute (hap.json stays as it is)")
            : QStringLiteral("No Secret Service can be reached: %1. HomeKit keeps the bridge's keys in one: "
                             "start a keyring such as gnome-keyring and unlock it (README, \"A keyring "
                             "without a desktop\"), and HomeKit starts within a minute")
                  .arg(probe.error);
        return fail();
    }

    QString path;
    if (!makeStorageFolder(&path, &why))
        return fail();
    Diagnostics::log(LogArea::HomeKit, QStringLiteral("Storage path: ") + path);
    Diagnostics::log(LogArea::HomeKit,
                     QStringLiteral("Storage exists: ")
                         + (QFileInfo::exists(path) ? QStringLiteral("true") : QStringLiteral("false")));
    HapFileStorage storage(path);

    bridge->m_lightbulb =
        HapAccessory::lightbulb(information(QStringLiteral("LED Strip"), QStringLiteral("LED-001")), {},
                                HapLightbulbColour::HueSaturation, true);
    // The lamp counts toward the accessory limit checked below, because it is the first entry.
    QList<std::shared_ptr<HapAccessory>> published{bridge->m_lightbulb};

    // The server would refuse the whole list for one sensor that breaks a
    // limit (a serial number taken twice, too many accessories): such a
    // sensor is left out instead, so the others and the lamp still appear.
    QSet<QString> serials{QStringLiteral("BT-001"), QStringLiteral("LED-001")};
    // The serial set starts with the bridge's and the lamp's serials. A sensor whose first 8 id
    // digits repeat one already used, including a uuid listed twice, is therefore skipped.
    for (const DeviceConfig &config : knownSensors) {
        if (!config.homekit)
            continue;
        const QString name = config.alias.isEmpty() ? QStringLiteral("Sensor") : config.alias;
        const QString serial = serialOf(config.uuid);
        // The list is kept at most `MaxAccessories - 1` long. If the limit were 100, that would be
        // the lamp plus 98 sensors.
        if (serials.contains(serial) || published.size() >= HapDevice::MaxAccessories - 1) {
            Diagnostics::log(LogArea::HomeKit,
                             QStringLiteral("Skipped sensor ") + name
                                 + (serials.contains(serial)
                                        ? QStringLiteral(": serial number %1 is taken").arg(serial)
                                        : QStringLiteral(": too many accessories")));
            continue;
        }
        serials.insert(serial);
        SensorAccessory sensor = makeSensor(name, config.uuid);
        // A known sensor shows as unreachable until `updateSensor` brings its first reading.
        sensor.thermometer->setReachable(false);
        bridge->m_accessories.insert(config.uuid, sensor);
        published.append(sensor.thermometer);
    }

    HapDeviceOptions deviceOptions;
    deviceOptions.credentials = &credentials;
    bridge->m_device =
        HapDevice::create(information(QStringLiteral("Kestrune"), QStringLiteral("BT-001")),
                          HapSetupCode::generateCode(), std::move(storage), published, &why, deviceOptions);
    if (!bridge->m_device)
        return fail();

    HapServerOptions serverOptions;
    serverOptions.port = options.port;
    // `options.port` is passed through as is; the port actually in use is read back from the
    // server for the log line below.
    bridge->m_server = HapServer::start(*bridge->m_device, bonjour, serverOptions, &why);
    if (!bridge->m_server)
        return fail();

    Diagnostics::log(LogArea::HomeKit, QStringLiteral("Server started"));
    // What a controller sees of the bridge, for finding it (avahi-browse, a
    // firewall rule): the port changes at each start unless one is set.
    Diagnostics::log(LogArea::HomeKit,
                     QStringLiteral("Accessory server on port %1, accessory id %2")
                         .arg(bridge->m_server->port())
                         .arg(bridge->m_device->deviceId()));
    Diagnostics::log(LogArea::HomeKit, QStringLiteral("Accessories: ") + QString::number(published.size()));
    // The lamp only takes writes once the device and server exist, so a failed start leaves no
    // handler on it.
    bridge->m_lightbulb->setWriteHandler(bridge->m_relay);
    return bridge;
}

bool HomeKitBridge::resetPairing()
{
    // The server goes first: a controller it still served could change the
    // pairings between the deletion and the end.
    m_server.reset();
    QFile file(m_device->storagePath());
    const bool existed = file.exists();
    // The result is `erase`'s own, while the log line depends only on the file having existed and
    // now being absent.
    const bool clean = m_device->erase();
    if (existed && !file.exists())
        Diagnostics::log(LogArea::HomeKit, QStringLiteral("Deleted hap.json"));
    return clean;
}

// Works without a running bridge, at the same path `create` uses; it returns false when there is
// no data location.
bool HomeKitBridge::erasePairingData(CredentialStore &credentials)
{
    if (QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).isEmpty())
        return false;
    const HapFileStorage storage(Paths::appSupportDir() + QLatin1Char('/') + StorageFileName);
    bool removed = false;
    const bool clean = HapIdentity::eraseStored(storage, credentials, &removed);
    if (removed)
        Diagnostics::log(LogArea::HomeKit, QStringLiteral("Deleted hap.json"));
    return clean;
}

QString HomeKitBridge::setupCode() const
{
    // `m_device` is non-null for every bridge `create` returns.
    return m_device->setupCode();
}

quint16 HomeKitBridge::port() const
{
    // After `resetPairing` has dropped the server, this returns 0.
    return m_server ? m_server->port() : 0;
}

HomeKitBridge::SensorAccessory HomeKitBridge::makeSensor(const QString &name, const QUuid &id)
{
    auto humidity = HapService::humiditySensor();
    auto battery = HapService::battery();
    auto thermometer = HapAccessory::thermometer(information(name, serialOf(id)), {humidity, battery});
    return {thermometer, humidity, battery};
}

// Fahrenheit is converted to Celsius, so 77 becomes 25. The battery is clamped to 0–100: a level
// of 10 shows 10 with low set to 1, while -1 shows 0 with low set to 0.
void HomeKitBridge::setValues(const SensorAccessory &sensor, const SensorReading &reading)
{
    set(characteristicOf(*sensor.thermometer, S::TemperatureSensor, K::CurrentTemperature),
        (reading.tempF - 32) * 5 / 9);
    set(characteristicOf(sensor.humidity, K::CurrentRelativeHumidity), reading.humidity);
    set(characteristicOf(sensor.battery, K::BatteryLevel), std::clamp<qint64>(reading.battery, 0, 100));
    // A source without a battery reports -1: that is no reason for a warning.
    const bool low = reading.battery >= 0 && reading.battery < 15;
    set(characteristicOf(sensor.battery, K::StatusLowBattery), low ? 1 : 0);
}

// Ids already present, including sensors published by `create`, are ignored. The entry is inserted
// before the device call and removed again if the device refuses it, so the map never holds an
// accessory the device lacks.
void HomeKitBridge::addSensor(const SensorReading &sensor)
{
    if (m_accessories.contains(sensor.id))
        return;
    const SensorAccessory made = makeSensor(sensor.displayName(), sensor.id);
    setValues(made, sensor);
    m_accessories.insert(sensor.id, made);
    QString why;
    if (!m_device->addAccessories({made.thermometer}, &why)) {
        m_accessories.remove(sensor.id);
        Diagnostics::log(LogArea::HomeKit,
                         QStringLiteral("Could not add sensor ") + sensor.displayName() + QStringLiteral(": ")
                             + why);
    }
}

void HomeKitBridge::updateSensor(const SensorReading &sensor)
{
    // An unknown id is ignored. A known one is marked reachable before its values are set.
    const auto it = m_accessories.constFind(sensor.id);
    if (it == m_accessories.cend())
        return;
    it->thermometer->setReachable(true);
    setValues(*it, sensor);
}

void HomeKitBridge::removeSensor(const QUuid &id)
{
    const auto it = m_accessories.find(id);
    if (it == m_accessories.end())
        return;
    // The pointer is copied first because erasing invalidates the iterator that holds it.
    const auto thermometer = it->thermometer;
    m_accessories.erase(it);
    m_device->removeAccessories({thermometer});
}

void HomeKitBridge::markUnreachable(const QUuid &id)
{
    const auto it = m_accessories.constFind(id);
    if (it != m_accessories.cend())
        it->thermometer->setReachable(false);
}

std::shared_ptr<HapAccessory> HomeKitBridge::sensorAccessory(const QUuid &id) const
{
    const auto it = m_accessories.constFind(id);
    return it == m_accessories.cend() ? nullptr : it->thermometer;
}

// This only ever sets On to true and does nothing when there is no lightbulb.
void HomeKitBridge::notifyLEDPowerOn()
{
    if (m_lightbulb)
        set(characteristicOf(*m_lightbulb, S::Lightbulb, K::On), true);
}

void HomeKitBridge::addTV(const RokuDeviceInfo &info, std::shared_ptr<RokuController> controller)
{
    // TVs are keyed by serial to prevent duplicates, and by accessory pointer so `handleWrite` can
    // find the controller. On a refused add, both entries are rolled back.
    if (m_tvAccessories.contains(info.serial))
        return;
    const QList<HapInputSource> inputs{
        {QStringLiteral("Home Screen"), 1}, {QStringLiteral("HDMI 1"), 3}, {QStringLiteral("HDMI 2"), 3}};
    auto tv = HapAccessory::television(information(info.name, info.serial), inputs, {});
    set(characteristicOf(*tv, S::Television, K::Active), info.powerOn ? 1 : 0);
    tv->setWriteHandler(m_relay);
    m_tvAccessories.insert(info.serial, tv);
    m_tvControllers.insert(tv.get(), std::move(controller));
    QString why;
    if (!m_device->addAccessories({tv}, &why)) {
        m_tvAccessories.remove(info.serial);
        m_tvControllers.remove(tv.get());
        Diagnostics::log(LogArea::HomeKit,
                         QStringLiteral("Could not add TV ") + info.name + QStringLiteral(": ") + why);
        return;
    }
    Diagnostics::log(LogArea::HomeKit, QStringLiteral("Added TV: ") + info.name);
}

void HomeKitBridge::updateTV(const QString &serial, bool powerOn)
{
    // An unknown serial gives a null pointer, so nothing happens.
    const auto tv = m_tvAccessories.value(serial);
    if (!tv)
        return;
    set(characteristicOf(*tv, S::Television, K::Active), powerOn ? 1 : 0);
    tv->setReachable(true);
}

std::shared_ptr<HapAccessory> HomeKitBridge::tvAccessory(const QString &serial) const
{
    return m_tvAccessories.value(serial);
}

Lamp *HomeKitBridge::lamp() const
{
    return m_lamp.data();
}

void HomeKitBridge::setLamp(Lamp *lamp)
{
    // The previous lamp's connection is cut before replacing it; passing null just detaches.
    QObject::disconnect(m_lampPower);
    m_lamp = lamp;
    if (!lamp)
        return;
    // The panel, the colour timer and HomeKit itself all switch the strip;
    // the lightbulb's On follows each of them, and subscribed controllers
    // hear of it. A strip driven before the bridge came shows as it is.
    std::weak_ptr<HapAccessory> lightbulb = m_lightbulb;
    // The lambda holds only a weak reference, so the connection does not keep the lightbulb alive.
    const auto show = [lightbulb](bool on) {
        if (const auto l = lightbulb.lock())
            set(characteristicOf(*l, S::Lightbulb, K::On), on);
    };
    if (const std::optional<bool> power = lamp->power())
        show(*power);
    m_lampPower = QObject::connect(lamp, &Lamp::powerChanged, lamp, show);
}

void HomeKitBridge::handleWrite(const HomeKitBridgeWrite &write)
{
    // Lightbulb writes are dropped when there is no lamp or the lamp has no strip. Any other
    // accessory is looked up among the TVs, and unknown ones are ignored.
    if (m_lightbulb && write.accessory == m_lightbulb.get()) {
        if (m_lamp && m_lamp->strip())
            handleLampWrite(write);
        return;
    }
    if (const auto controller = m_tvControllers.value(write.accessory))
        handleTvWrite(*controller, write);
}

void HomeKitBridge::handleLampWrite(const HomeKitBridgeWrite &write)
{
    // Only the Lightbulb service is handled. On must be a bool and Brightness an integer, so any
    // other value type is dropped.
    if (write.service != S::Lightbulb)
        return;
    switch (write.characteristic) {
    case K::On:
        // Switching off also ends the lamp's automatic mode.
        if (write.value.typeId() == QMetaType::Bool)
            m_lamp->setPower(write.value.toBool());
        return;
    case K::Brightness:
        if (isInteger(write.value))
            m_lamp->setBrightness(int(write.value.toLongLong()));
        return;
    case K::Hue:
        // The other colour channel comes from the lightbulb's current value. For example, a hue
        // write of 120 while saturation is 50 calls setColor(120, 50), and a non-numeric hue keeps
        // the current hue.
        m_lamp->setColor(float(numberOf(write.value).value_or(currentNumber(*m_lightbulb, K::Hue))),
                         float(currentNumber(*m_lightbulb, K::Saturation)));
        return;
    case K::Saturation:
        m_lamp->setColor(float(currentNumber(*m_lightbulb, K::Hue)),
                         float(numberOf(write.value).value_or(currentNumber(*m_lightbulb, K::Saturation))));
        return;
    default:
        return;
    }
}

void HomeKitBridge::handleTvWrite(RokuController &controller, const HomeKitBridgeWrite &write)
{
    const bool onTelevision = write.service == S::Television;
    const bool onSpeaker = write.service == S::TelevisionSpeaker;
    // Only integer or bool values go on, so `toLongLong` below cannot come from some other type.
    if (!isInteger(write.value) && write.value.typeId() != QMetaType::Bool)
        return;
    const qint64 value = write.value.toLongLong();
    switch (write.characteristic) {
    case K::Active:
        // Active acts only on 0 or 1; anything else is ignored.
        if (onTelevision && isInteger(write.value) && (value == 0 || value == 1))
            controller.setPower(value == 1);
        return;
    case K::RemoteKey:
        if (onTelevision && isInteger(write.value))
            if (const auto key = rokuRemoteKeyFromHapKey(int(std::clamp<qint64>(value, -1, 255))))
                controller.sendRemoteKey(*key);
        return;
    case K::VolumeSelector:
        // VolumeSelector 0 raises the volume and 1 lowers it.
        if (onSpeaker && isInteger(write.value) && value == 0)
            controller.volumeUp();
        else if (onSpeaker && isInteger(write.value) && value == 1)
            controller.volumeDown();
        return;
    case K::Mute:
        // Only a true Mute acts; a false write does nothing.
        if (onSpeaker && write.value.typeId() == QMetaType::Bool && write.value.toBool())
            controller.mute();
        return;
    default:
        return;
    }
}
