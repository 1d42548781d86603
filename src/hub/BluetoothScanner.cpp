/*
 * Turns Bluetooth central callbacks into hub updates: each advertisement is named, matched against
 * the tracked device names or decoded as a sensor reading, and the resulting store or lamp change
 * is posted to the scheduler. The hooks run on the central's queue and touch only m_ledPeripheral
 * there; work on the store, lamp and config map goes through handOff, which drops a task once the
 * scanner is destroyed. One strip peripheral is recorded at a time; its controller is given to the
 * lamp on connect and taken back on its disconnect.
 */
#include "hub/BluetoothScanner.h"

#include "hub/Lamp.h"
#include "hub/SensorStore.h"
#include "integrations/ledstrip/LEDStripController.h"
#include "model/BLECentralDelegate.h"
#include "model/JsonSensorSettingsFile.h"
#include "platform/Diagnostics.h"
#include "platform/Uuids.h"

#include <QPointer>

namespace {

// Trims only spaces and tabs, unlike QString::trimmed, which also removes newlines and other
// whitespace.
QString trimBlanks(const QString &text)
{
    qsizetype begin = 0, end = text.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace

BluetoothScanner::BluetoothScanner(SensorStore &store, Lamp &lamp, ConfigLoader loadConfigs,
                                   std::unique_ptr<BluetoothCentral> central, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_lamp(lamp)
    , m_scheduler(store.scheduler())
    , m_loadConfigs(std::move(loadConfigs))
{
    // Loaded before the delegate starts, so the first reading already finds the saved aliases.
    reloadConfigs();
    Q_ASSERT(central);
    m_delegate = std::make_unique<BLECentralDelegate>(std::move(central));
    store.setBleDelegate(m_delegate.get());
    // The hooks may capture `this`: the delegate, and with it the queue that
    // runs them, is stopped before the scanner's other members go.
    m_delegate->onDiscover.set(
        [this](const Peripheral &peripheral, const QList<QByteArray> &data, std::optional<int> rssi,
               const std::optional<QString> &localName) { discovered(peripheral, data, rssi, localName); });
    m_delegate->onAlreadyConnected.set([this](const Peripheral &peripheral) { foundLinked(peripheral); });
    m_delegate->onConnect.set(
        [this](const Peripheral &peripheral, const BluetoothCentral::Characteristic &writeChar) {
            stripConnected(peripheral, writeChar);
        });
    m_delegate->onDisconnect.set([this](const Peripheral &peripheral) { stripDisconnected(peripheral); });
    // Started only after all four hooks are set.
    m_delegate->startWithQueue();
}

BluetoothScanner::BluetoothScanner(SensorStore &store, Lamp &lamp, JsonSensorSettingsFile &settingsFile,
                                   std::unique_ptr<BluetoothCentral> central, QObject *parent)
    : BluetoothScanner(
        store, lamp, [&settingsFile] { return settingsFile.load(); }, std::move(central), parent)
{
    // save() emits on the main thread before it returns, so the map is
    // current before the next hand-off runs.
    QObject::connect(&settingsFile, &JsonSensorSettingsFile::saved, this, &BluetoothScanner::reloadConfigs);
}

BluetoothScanner::~BluetoothScanner()
{
    // A controller built on this delegate would keep referring to it after the reset below, so the
    // lamp gives it up first.
    if (const auto &strip = m_lamp.strip(); strip && &strip->delegate == m_delegate.get())
        m_lamp.setStrip(nullptr);
    // Checked while the delegate still exists; the store is cleared afterwards only if it still
    // held this scanner's delegate.
    const bool published = m_store.bleDelegate() == m_delegate.get();
    m_delegate.reset();
    if (published)
        m_store.setBleDelegate(nullptr);
}

const QHash<QString, QString> &BluetoothScanner::trackedDeviceNames()
{
    static const QHash<QString, QString> names = {
        {QStringLiteral("ELK-BLEDOM"), QStringLiteral("LED Strips")},
    };
    return names;
}

// Example: no own name and local name " ELK-BLEDOM\t" give "ELK-BLEDOM", which matches the tracked
// list.
QString BluetoothScanner::peripheralName(const BluetoothPeripheral &peripheral,
                                         const std::optional<QString> &localName)
{
    QString name;
    const auto own = peripheral.name();
    if (own && !own->isEmpty())
        name = *own;
    else if (localName && !localName->isEmpty())
        name = *localName;
    else
        name = Uuids::text(peripheral.identifier()).left(8);
    return trimBlanks(name);
}

std::optional<GoveeAdvertisement> BluetoothScanner::decodeGovee(const QList<QByteArray> &manufacturerData)
{
    return GoveeAdvertisement::decode(manufacturerData);
}

void BluetoothScanner::reloadConfigs()
{
    // Without a loader the map is empty: readings get no alias and homekit false.
    m_configs = m_loadConfigs ? m_loadConfigs() : DeviceConfigMap();
}

void BluetoothScanner::handOff(std::function<void(BluetoothScanner &)> task)
{
    // One scheduler keeps tasks in hand-off order; the QPointer turns a task that runs after
    // destruction into nothing.
    m_scheduler.post([self = QPointer<BluetoothScanner>(this), task = std::move(task)] {
        if (self)
            task(*self);
    });
}

void BluetoothScanner::trackedDeviceSeen(const Peripheral &peripheral, const QString &displayName,
                                         qint64 rssi)
{
    const QUuid id = peripheral->identifier();
    // The listing is updated on the main thread, while m_ledPeripheral is read and set here on the
    // central's queue.
    handOff([id, displayName, rssi](BluetoothScanner &self) {
        self.m_store.updateDevice(id, displayName, rssi);
    });
    // Only the first tracked peripheral is connected; later sightings, other strips included, only
    // refresh the listing until a disconnect clears it.
    if (!m_ledPeripheral) {
        m_ledPeripheral = peripheral;
        m_delegate->beginConnection(peripheral);
    }
}

void BluetoothScanner::discovered(const Peripheral &peripheral, const QList<QByteArray> &manufacturerData,
                                  std::optional<int> rssi, const std::optional<QString> &localName)
{
    // Advertisements without signal strength are ignored.
    if (!peripheral || !rssi)
        return;
    const QUuid id = peripheral->identifier();
    const qint64 signal = *rssi;
    const QString name = peripheralName(*peripheral, localName);

    // Tracked names are checked before decoding, so a tracked device is never stored as a sensor.
    const auto tracked = trackedDeviceNames().constFind(name);
    if (tracked != trackedDeviceNames().cend()) {
        trackedDeviceSeen(peripheral, tracked.value(), signal);
        return;
    }

    const auto reading = decodeGovee(manufacturerData);
    if (!reading)
        return;
    // The config lookup runs on the main thread, where m_configs lives, keyed by the peripheral's
    // name, not its identifier.
    handOff([id, peripheral, name, reading = *reading, signal](BluetoothScanner &self) {
        self.m_store.setPeripheral(id, peripheral);
        const auto config = self.m_configs.constFind(name);
        const QString alias = config != self.m_configs.cend() ? config->alias : QString();
        const bool homekit = config != self.m_configs.cend() && config->homekit;
        self.m_store.update(id, name, alias, homekit, reading.tempF, reading.humidity, reading.battery,
                            signal);
    });
}

void BluetoothScanner::foundLinked(const Peripheral &peripheral)
{
    // A strip still linked (from an earlier run) does not advertise: connect
    // it now, which takes the link over, or it would never be driven again.
    // Other linked devices are left to whoever linked them.
    if (!peripheral)
        return;
    const auto tracked = trackedDeviceNames().constFind(peripheralName(*peripheral, std::nullopt));
    if (tracked != trackedDeviceNames().cend())
        trackedDeviceSeen(peripheral, tracked.value(), 0); // no signal strength while linked
}

void BluetoothScanner::stripConnected(const Peripheral &peripheral,
                                      const BluetoothCentral::Characteristic &writeChar)
{
    if (!peripheral || !writeChar)
        return;
    handOff([peripheral, writeChar](BluetoothScanner &self) {
        self.m_lamp.setStrip(std::make_shared<LEDStripController>(peripheral, writeChar, *self.m_delegate));
        Diagnostics::log(LogArea::LedStrip, QStringLiteral("Connected and ready"));
    });
}

void BluetoothScanner::stripDisconnected(const Peripheral &peripheral)
{
    // Disconnects of other peripherals are ignored; clearing the record lets the next tracked
    // sighting connect again.
    if (!peripheral || peripheral != m_ledPeripheral)
        return;
    m_ledPeripheral.reset();
    handOff([](BluetoothScanner &self) {
        self.m_lamp.setStrip(nullptr);
        Diagnostics::log(LogArea::LedStrip, QStringLiteral("Disconnected"));
    });
}
