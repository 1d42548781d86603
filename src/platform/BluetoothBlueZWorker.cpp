/*
 * Drives BlueZ over the system D-Bus from the thread that owns this object. start hooks three
 * bus-wide signals and a service watcher. loadManagedObjects then reads the object tree, adopting
 * the first adapter it meets and the devices under that adapter's path. Per-device state lives in
 * m_devices keyed by object path, while m_handles keeps one Peripheral per path across
 * disappearances, so a device that comes back gets the same handle. Property changes go through
 * updateDevice and become discovered, connected, alreadyConnected and disconnected events.
 * Services are read by a fresh GetManagedObjects once a discoverServices request and
 * ServicesResolved coincide, and characteristics are handed out from that cache.
 */
#include "platform/BluetoothBlueZWorker.h"

#include "platform/BluetoothName.h"
#include "platform/BluetoothUuids.h"
#include "platform/Diagnostics.h"
#include "platform/Uuids.h"

#include "BlueZAdapter1.h"
#include "BlueZDevice1.h"
#include "BlueZGattCharacteristic1.h"
#include "BlueZGattService1.h"
#include "BlueZObjectManager.h"
#include "BlueZProperties.h"
#include "BlueZPropertyNames.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QMetaMethod>

#include <algorithm>

namespace {

namespace Adapter1 = BlueZProperty::Adapter1;
namespace Device1 = BlueZProperty::Device1;
namespace GattService1 = BlueZProperty::GattService1;
namespace GattCharacteristic1 = BlueZProperty::GattCharacteristic1;

// Every proxy and signal hook addresses this bus name. The interface names come from the generated
// proxies, so the keys matched in InterfacesAdded, InterfacesRemoved and PropertiesChanged are the
// ones the proxies call.
const QString kService = QStringLiteral("org.bluez");
const QString kAdapter = QString::fromLatin1(BlueZAdapter1::staticInterfaceName());
const QString kDevice = QString::fromLatin1(BlueZDevice1::staticInterfaceName());
const QString kGattService = QString::fromLatin1(BlueZGattService1::staticInterfaceName());
const QString kGattCharacteristic = QString::fromLatin1(BlueZGattCharacteristic1::staticInterfaceName());

// The signals are followed straight on the connection, with their interface
// and member names taken from the generated proxies: PropertiesChanged on
// every object path at once, which a proxy (bound to one path) cannot do,
// and the object manager's two alike.
template <typename Signal>
QString signalName(Signal signal)
{
    // fromSignal(...).name() yields the bare member, for example "PropertiesChanged" without its
    // parameter list, which is the form QDBusConnection::connect takes.
    return QString::fromLatin1(QMetaMethod::fromSignal(signal).name());
}

// One bus-level subscription. An empty path matches every object. slot is a SLOT() string whose
// argument list tells QtDBus what to deliver, and the trailing QDBusMessage of the first hook is
// how the slot learns the emitting object's path.
struct SignalHook
{
    QString path;
    QString interface;
    QString name;
    const char *slot;
};

// The same list serves start (connect) and the destructor (disconnect), so both use identical
// arguments. It is built once, on first call.
const QList<SignalHook> &signalHooks()
{
    static const QList<SignalHook> hooks = {
        {QString(), QString::fromLatin1(BlueZProperties::staticInterfaceName()),
         signalName(&BlueZProperties::PropertiesChanged),
         SLOT(onPropertiesChanged(QString, QVariantMap, QStringList, QDBusMessage))},
        {QStringLiteral("/"), QString::fromLatin1(BlueZObjectManager::staticInterfaceName()),
         signalName(&BlueZObjectManager::InterfacesAdded),
         SLOT(onInterfacesAdded(QDBusObjectPath, BlueZInterfaces))},
        {QStringLiteral("/"), QString::fromLatin1(BlueZObjectManager::staticInterfaceName()),
         signalName(&BlueZObjectManager::InterfacesRemoved),
         SLOT(onInterfacesRemoved(QDBusObjectPath, QStringList))},
    };
    return hooks;
}

// Longer than any advertisement can carry; anything above is not radio data.
constexpr qsizetype kMaxManufacturerPayload = 512;
// An advertisement has room for a handful of entries at most.
constexpr qsizetype kMaxManufacturerEntries = 16;
// A characteristic value longer than this is passed on as an empty optional instead of its bytes
// (see onPropertiesChanged).
constexpr qsizetype kMaxValue = 4096;
// Handles of forgotten devices kept at most (devices with changing private
// addresses must not grow the table without bound).
constexpr qsizetype kMaxKeptHandles = 1024;

// Container-typed properties arrive as an unparsed QDBusArgument. Comparing the signature first
// keeps qdbus_cast from demarshalling a different shape. A value of any other type, or with
// another signature, gives nullopt.
std::optional<QDBusArgument> argumentOf(const QVariant &value, const char *signature)
{
    if (value.userType() != qMetaTypeId<QDBusArgument>())
        return std::nullopt;
    QDBusArgument arg = value.value<QDBusArgument>();
    if (arg.currentSignature() != QLatin1String(signature))
        return std::nullopt;
    return arg;
}

// Every manufacturer entry as the radio carried it: the company identifier
// little-endian, then the payload; by company identifier.
QList<QByteArray> manufacturerEntries(const QVariant &value)
{
    // A value that is not "a{qv}" yields an empty list.
    QList<QByteArray> entries;
    const auto arg = argumentOf(value, "a{qv}");
    if (!arg)
        return entries;
    const auto data = qdbus_cast<BlueZManufacturerData>(*arg);
    for (auto it = data.cbegin(); it != data.cend(); ++it) {
        const quint16 company = it.key();
        const QVariant payload = it.value().variant();
        // continue rather than break: once 16 entries are kept, every later one is skipped, and so
        // is any payload that is not a byte array.
        if (entries.size() >= kMaxManufacturerEntries || payload.userType() != QMetaType::QByteArray)
            continue;
        const QByteArray bytes = payload.toByteArray();
        if (bytes.size() > kMaxManufacturerPayload)
            continue;
        // Example: company 0x1234 with payload 01 02 becomes the bytes 34 12 01 02.
        QByteArray out;
        out.append(char(company & 0xff));
        out.append(char(company >> 8));
        out.append(bytes);
        entries.append(out);
    }
    return entries;
}

// Any flag missing from the table adds 0 and is ignored. Example: {"read", "notify"} gives Read |
// Notify.
quint8 propertyBits(const QStringList &flags)
{
    static const QHash<QString, quint8> bits = {
        {QStringLiteral("broadcast"), BluetoothCharacteristic::Broadcast},
        {QStringLiteral("read"), BluetoothCharacteristic::Read},
        {QStringLiteral("write-without-response"), BluetoothCharacteristic::WriteWithoutResponse},
        {QStringLiteral("write"), BluetoothCharacteristic::Write},
        {QStringLiteral("notify"), BluetoothCharacteristic::Notify},
        {QStringLiteral("indicate"), BluetoothCharacteristic::Indicate},
    };
    quint8 result = 0;
    for (const QString &flag : flags)
        result |= bits.value(flag, 0);
    return result;
}

// The Service property normally arrives as an object path. The result must equal the service's key
// (its object path) for discoverCharacteristics to match them.
QString pathOf(const QVariant &value)
{
    if (value.userType() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

// Called only on finished calls (from onReply callbacks). nullopt means success; otherwise the
// error name and message, joined by ": ".
std::optional<QString> errorOf(const QDBusPendingCall &reply)
{
    if (reply.isError())
        return reply.error().name() + QStringLiteral(": ") + reply.error().message();
    return std::nullopt;
}

} // namespace

// Only stores its inputs; no bus traffic happens until start.
BluetoothBlueZWorker::BluetoothBlueZWorker(BluetoothCentralEvents *events, QObject *parent)
    : QObject(parent)
    , m_events(events)
    , m_bus(QDBusConnection::systemBus())
{
}

BluetoothBlueZWorker::~BluetoothBlueZWorker()
{
    if (m_bus.isConnected()) {
        for (const SignalHook &hook : signalHooks())
            m_bus.disconnect(kService, hook.path, hook.interface, hook.name, this, hook.slot);
    }
}

// Without a system bus it reports unavailable and sets nothing else up. The BlueZ types are
// registered before any proxy is made so their replies can be demarshalled. A hook that fails to
// connect is only logged, and start carries on.
void BluetoothBlueZWorker::start()
{
    if (!m_bus.isConnected()) {
        Diagnostics::log(LogArea::Bluetooth, QStringLiteral("No system bus; running without Bluetooth"));
        report(BluetoothCentralEvents::State::unavailable);
        return;
    }
    registerBlueZTypes();
    m_objectManager = new BlueZObjectManager(kService, QStringLiteral("/"), m_bus, this);
    // Objects coming and going, and every object's changes: the adapter, the
    // devices and their characteristics.
    for (const SignalHook &hook : signalHooks()) {
        if (!m_bus.connect(kService, hook.path, hook.interface, hook.name, this, hook.slot))
            Diagnostics::log(LogArea::Bluetooth,
                             QStringLiteral("Cannot follow BlueZ's ") + hook.name + QStringLiteral(": ")
                                 + m_bus.lastError().message());
    }

    // BlueZ may start, stop or restart while the program runs.
    m_watcher = new QDBusServiceWatcher(
        kService, m_bus,
        QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration, this);
    // A BlueZ (re)start reloads the whole tree. Its stop drops the adapter and every device.
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] { loadManagedObjects(); });
    connect(m_watcher, &QDBusServiceWatcher::serviceUnregistered, this,
            [this] { loseAdapter(QStringLiteral("BlueZ stopped")); });
    // Covers the case where BlueZ was already running when start was called.
    loadManagedObjects();
}

// Remembers the last state sent, so loadManagedObjects can avoid sending unavailable twice in a
// row.
void BluetoothBlueZWorker::report(BluetoothCentralEvents::State state)
{
    m_reportedState = state;
    m_events->centralStateChanged(state);
}

// One proxy per device path, made on first use and dropped in onInterfacesRemoved and loseAdapter.
BlueZDevice1 &BluetoothBlueZWorker::deviceProxy(const QString &path)
{
    auto &proxy = m_deviceProxies[path];
    if (!proxy)
        proxy = std::make_shared<BlueZDevice1>(kService, path, m_bus);
    return *proxy;
}

BlueZGattCharacteristic1 &BluetoothBlueZWorker::characteristicProxy(const QString &path)
{
    auto &proxy = m_characteristicProxies[path];
    if (!proxy)
        proxy = std::make_shared<BlueZGattCharacteristic1>(kService, path, m_bus);
    return *proxy;
}

// The watcher is a child of this worker and the connection uses this worker as context, so a reply
// arriving after the worker is deleted never reaches done. deleteLater is used because the watcher
// is still emitting finished when the lambda runs.
void BluetoothBlueZWorker::onReply(const QDBusPendingCall &pending,
                                   std::function<void(const QDBusPendingCall &)> done)
{
    auto *watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [done = std::move(done)](QDBusPendingCallWatcher *w) {
                w->deleteLater();
                done(*w);
            });
}

// Called at start, on BlueZ registering, and after the adopted adapter is removed. Each call reads
// the full tree and feeds every object through addInterfaces; objects already known are only
// updated.
void BluetoothBlueZWorker::loadManagedObjects()
{
    onReply(m_objectManager->GetManagedObjects(), [this](const QDBusPendingCall &call) {
        const QDBusPendingReply<BlueZManagedObjects> reply(call);
        if (const auto error = errorOf(reply)) {
            Diagnostics::log(LogArea::Bluetooth,
                             QStringLiteral("BlueZ is not available (") + *error
                                 + QStringLiteral("); running without Bluetooth"));
            if (m_reportedState != BluetoothCentralEvents::State::unavailable)
                report(BluetoothCentralEvents::State::unavailable);
            return;
        }
        // By path: adapters before their devices.
        const BlueZManagedObjects objects = reply.value();
        // The order matters because addDevice drops any device seen before an adapter is adopted.
        // A path sorts before any path that extends it, so "/org/bluez/hci0" comes before
        // "/org/bluez/hci0/dev_…".
        for (auto it = objects.cbegin(); it != objects.cend(); ++it)
            addInterfaces(it.key().path(), it.value());
        // With no adapter yet, a later InterfacesAdded carrying Adapter1 adopts one.
        if (m_adapterPath.isEmpty()) {
            Diagnostics::log(LogArea::Bluetooth, QStringLiteral("No Bluetooth adapter; waiting for one"));
            if (m_reportedState != BluetoothCentralEvents::State::unavailable)
                report(BluetoothCentralEvents::State::unavailable);
        }
    });
}

void BluetoothBlueZWorker::onInterfacesAdded(const QDBusObjectPath &path, const BlueZInterfaces &interfaces)
{
    addInterfaces(path.path(), interfaces);
}

void BluetoothBlueZWorker::addInterfaces(const QString &path, const BlueZInterfaces &interfaces)
{
    // Once one adapter is adopted, any other adapter is ignored until the adopted one is lost.
    if (interfaces.contains(kAdapter) && m_adapterPath.isEmpty())
        adoptAdapter(path, interfaces.value(kAdapter));
    if (interfaces.contains(kDevice))
        addDevice(path, interfaces.value(kDevice));
}

void BluetoothBlueZWorker::onInterfacesRemoved(const QDBusObjectPath &objectPath,
                                               const QStringList &interfaces)
{
    const QString path = objectPath.path();
    // Only the adopted adapter's removal matters; another adapter's removal is ignored.
    if (interfaces.contains(kAdapter) && path == m_adapterPath) {
        loseAdapter(QStringLiteral("adapter removed"));
        loadManagedObjects(); // another adapter may be there already
        return;
    }
    if (interfaces.contains(kDevice)) {
        auto it = m_devices.find(path);
        if (it == m_devices.end())
            return;
        // Reported before erasing, so a connected peripheral still gets its disconnected event.
        // Its handle stays in m_handles, so the device gets the same handle if it reappears at
        // this path.
        reportDisconnected(*it);
        m_devices.erase(it);
        m_deviceProxies.remove(path);
    }
}

void BluetoothBlueZWorker::adoptAdapter(const QString &path, const QVariantMap &properties)
{
    m_adapterPath = path;
    // Upper-cased because it feeds the device identity: differently cased addresses would yield
    // different identifiers.
    m_adapterAddress = properties.value(Adapter1::Address).toString().toUpper();
    m_adapter = std::make_shared<BlueZAdapter1>(kService, path, m_bus);
    Diagnostics::log(LogArea::Bluetooth, QStringLiteral("Using adapter ") + path);
    // Reset first so that a powered adapter makes setPowered report poweredOn. An unpowered one
    // leaves setPowered with nothing to change, hence the explicit poweredOff below.
    m_powered = false;
    setPowered(properties.value(Adapter1::Powered).toBool());
    if (!m_powered)
        report(BluetoothCentralEvents::State::poweredOff);
}

void BluetoothBlueZWorker::setPowered(bool powered)
{
    // Repeats are ignored, so a PropertiesChanged that resends the same Powered value emits
    // nothing.
    if (powered == m_powered)
        return;
    m_powered = powered;
    if (powered) {
        report(BluetoothCentralEvents::State::poweredOn);
        return;
    }
    // Device entries are kept through power-off; only their link state is cleared and reported.
    for (Device &device : m_devices)
        reportDisconnected(device);
    report(BluetoothCentralEvents::State::poweredOff);
}

void BluetoothBlueZWorker::loseAdapter(const QString &why)
{
    // With no adapter adopted this does nothing, so BlueZ stopping before an adapter was found
    // sends no further state.
    if (m_adapterPath.isEmpty())
        return;
    Diagnostics::log(LogArea::Bluetooth, QStringLiteral("Bluetooth adapter lost (") + why + QLatin1Char(')'));
    for (Device &device : m_devices)
        reportDisconnected(device);
    // m_handles is left intact, so peripherals keep their handles when the adapter comes back.
    m_devices.clear();
    m_deviceProxies.clear();
    m_characteristicProxies.clear();
    m_adapter.reset();
    m_adapterPath.clear();
    m_adapterAddress.clear();
    m_powered = false;
    report(BluetoothCentralEvents::State::unavailable);
}

void BluetoothBlueZWorker::addDevice(const QString &path, const QVariantMap &properties)
{
    // Devices belonging to any other adapter, or arriving before an adapter is adopted, are
    // ignored.
    if (m_adapterPath.isEmpty() || !path.startsWith(m_adapterPath + QLatin1Char('/')))
        return;
    auto it = m_devices.find(path);
    if (it == m_devices.end()) {
        const QString address = properties.value(Device1::Address).toString().toUpper();
        // Example: adapter "00:11:22:33:44:55" and device "aa:bb:cc:dd:ee:ff" give
        // "00:11:22:33:44:55/AA:BB:CC:DD:EE:FF". A device without an address falls back to its
        // object path.
        const QString identity = m_adapterAddress + QLatin1Char('/') + (address.isEmpty() ? path : address);
        const QUuid identifier = Uuids::nameBased(identity);
        Device device;
        device.peripheral = m_handles.value(path);
        // The kept handle is reused only if its identifier still matches. A new handle replaces it
        // when the same path now stands for another identity, for example under an adapter with a
        // different address.
        if (!device.peripheral || device.peripheral->identifier() != identifier) {
            device.peripheral = std::make_shared<BluetoothPeripheral>(identifier, path);
            keepHandle(path, device.peripheral);
        }
        it = m_devices.insert(path, device);
    }
    updateDevice(*it, properties);
}

void BluetoothBlueZWorker::keepHandle(const QString &path, const Peripheral &peripheral)
{
    // Pruning runs only when the table reaches the limit. It removes entries whose path has no
    // current device and whose handle is held by nothing but this table (use_count 1).
    if (m_handles.size() >= kMaxKeptHandles) {
        // Forget the handles of absent devices that nobody else holds.
        for (auto it = m_handles.begin(); it != m_handles.end();) {
            if (!m_devices.contains(it.key()) && it.value().use_count() == 1)
                it = m_handles.erase(it);
            else
                ++it;
        }
    }
    // insert replaces any earlier handle kept for the same path.
    m_handles.insert(path, peripheral);
}

void BluetoothBlueZWorker::onPropertiesChanged(const QString &interface, const QVariantMap &changed,
                                               const QStringList &, const QDBusMessage &message)
{
    // A single hook covers every object, so the emitting object's path comes from the message
    // itself.
    const QString path = message.path();
    if (interface == kAdapter) {
        if (path == m_adapterPath && changed.contains(Adapter1::Powered))
            setPowered(changed.value(Adapter1::Powered).toBool());
        return;
    }
    if (interface == kDevice) {
        auto it = m_devices.find(path);
        if (it != m_devices.end())
            updateDevice(*it, changed);
        return;
    }
    if (interface == kGattCharacteristic && changed.contains(GattCharacteristic1::Value)) {
        // A characteristic's owner is found by path prefix. Values from characteristics not read
        // on the current link (absent from the map) are dropped.
        Device *device = deviceOwning(path);
        if (!device)
            return;
        const Characteristic characteristic = device->characteristics.value(path);
        if (!characteristic)
            return;
        const QVariant value = changed.value(GattCharacteristic1::Value);
        std::optional<QByteArray> bytes;
        // A value that is too long or not a byte array is still reported, but as an empty
        // optional.
        if (value.userType() == QMetaType::QByteArray && value.toByteArray().size() <= kMaxValue)
            bytes = value.toByteArray();
        m_events->valueUpdated(device->peripheral, characteristic, bytes, std::nullopt);
    }
}

void BluetoothBlueZWorker::updateDevice(Device &device, const QVariantMap &changed)
{
    bool advertised = false;
    if (changed.contains(Device1::Name)) {
        // The stored name is normalised by BluetoothName::fromRadio and mirrored onto the handle.
        device.name = BluetoothName::fromRadio(changed.value(Device1::Name).toString());
        device.peripheral->setName(device.name);
    }
    if (changed.contains(Device1::RSSI)) {
        device.rssi = changed.value(Device1::RSSI).toInt();
        advertised = true;
    }
    if (changed.contains(Device1::ManufacturerData)) {
        device.manufacturerData = manufacturerEntries(changed.value(Device1::ManufacturerData));
        advertised = true;
    }
    // discovered fires only when this change carried RSSI or ManufacturerData and device.rssi
    // tests true. A manufacturer-data change that comes before any RSSI has been recorded
    // therefore reports nothing.
    if (advertised && device.rssi)
        m_events->discovered(device.peripheral, device.manufacturerData, device.rssi, device.name);

    // Three transitions give events. A link the program asked for yields connected, once. A new
    // link nobody asked for yields alreadyConnected. Any loss of the link goes to
    // reportDisconnected. Connected true while already connected, or while still linked without a
    // request, yields nothing.
    if (changed.contains(Device1::Connected)) {
        const bool wasLinked = device.linked;
        device.linked = changed.value(Device1::Connected).toBool();
        if (device.linked && device.connectWanted && !device.connected) {
            device.connected = true;
            m_events->connected(device.peripheral);
        } else if (device.linked && !wasLinked && !device.connectWanted) {
            // A link somebody else made, or one left from an earlier run: not
            // ours until somebody asks to connect it, but worth knowing of.
            m_events->alreadyConnected(device.peripheral);
        } else if (!device.linked) {
            reportDisconnected(device);
        }
    }
    if (changed.contains(Device1::ServicesResolved)) {
        device.servicesResolved = changed.value(Device1::ServicesResolved).toBool();
        // Services are read only when discoverServices asked for them and the peripheral is
        // connected. If the request comes later, discoverServices starts the read itself.
        if (device.servicesResolved && device.servicesWanted && device.connected)
            resolveServices(device.peripheral->key());
    }
}

void BluetoothBlueZWorker::reportDisconnected(Device &device)
{
    // The per-link state is cleared every time, but the event is sent only for a peripheral that
    // was reported connected. Calling this for every device on power-off or adapter loss therefore
    // emits events only for the connected ones.
    device.connectWanted = false;
    device.servicesResolved = false;
    device.servicesWanted = false;
    device.services.clear();
    // Characteristic handles and their notifying state belong to one link:
    // the next link gets handles of its own.
    for (auto it = device.characteristics.cbegin(); it != device.characteristics.cend(); ++it)
        m_characteristicProxies.remove(it.key());
    device.characteristics.clear();
    device.serviceOfCharacteristic.clear();
    if (!device.connected)
        return;
    device.connected = false;
    m_events->disconnected(device.peripheral, std::nullopt);
}

// Matching the path alone is not enough: a handle from an earlier device at the same path differs
// from the current one and yields nullptr.
BluetoothBlueZWorker::Device *BluetoothBlueZWorker::deviceOf(const Peripheral &peripheral)
{
    if (!peripheral)
        return nullptr;
    auto it = m_devices.find(peripheral->key());
    if (it == m_devices.end() || it->peripheral != peripheral)
        return nullptr;
    return &*it;
}

// Example: "/org/bluez/hci0/dev_X/service000a/char000b" belongs to device "/org/bluez/hci0/dev_X".
// The trailing "/" keeps "dev_X" from matching "dev_XY".
BluetoothBlueZWorker::Device *BluetoothBlueZWorker::deviceOwning(const QString &path)
{
    for (auto it = m_devices.begin(); it != m_devices.end(); ++it) {
        if (path.startsWith(it.key() + QLatin1Char('/')))
            return &*it;
    }
    return nullptr;
}

void BluetoothBlueZWorker::scanForPeripherals()
{
    // Ignored while no adapter is adopted or it is unpowered; the caller gets no event.
    if (m_adapterPath.isEmpty() || !m_powered)
        return;
    const QVariantMap filter{{BlueZOption::transport, QStringLiteral("le")},
                             {BlueZOption::duplicateData, true}};
    onReply(m_adapter->SetDiscoveryFilter(filter), [](const QDBusPendingCall &reply) {
        if (const auto error = errorOf(reply))
            Diagnostics::log(LogArea::Bluetooth, QStringLiteral("Discovery filter refused: ") + *error);
    });
    // Sent right behind the filter on the same connection, so BlueZ applies the filter first.
    onReply(m_adapter->StartDiscovery(), [](const QDBusPendingCall &reply) {
        const auto error = errorOf(reply);
        // InProgress means discovery is already running, which is the outcome wanted, so it is not
        // logged.
        if (error && reply.error().name() != QLatin1String("org.bluez.Error.InProgress"))
            Diagnostics::log(LogArea::Bluetooth, QStringLiteral("Scan failed: ") + *error);
    });
}

void BluetoothBlueZWorker::connectPeripheral(const Peripheral &peripheral)
{
    Device *device = deviceOf(peripheral);
    if (!device) {
        m_events->failedToConnect(peripheral, QStringLiteral("unknown device"));
        return;
    }
    device->connectWanted = true;
    // A link that already exists, for example one reported as alreadyConnected, is taken over at
    // once without a Connect call.
    if (device->linked) {
        device->connected = true;
        m_events->connected(peripheral);
        return;
    }
    const QString path = peripheral->key();
    // The Connected property and this reply can arrive in either order; device->connected ensures
    // connected is reported only once.
    onReply(deviceProxy(path).Connect(), [this, path, peripheral](const QDBusPendingCall &reply) {
        Device *device = deviceOf(peripheral);
        const auto error = errorOf(reply);
        if (error && reply.error().name() != QLatin1String("org.bluez.Error.AlreadyConnected")) {
            // A failure is not reported once the property change already reported the peripheral
            // connected.
            if (!device || !device->connected) {
                if (device)
                    device->connectWanted = false;
                m_events->failedToConnect(peripheral, error);
            }
            return;
        }
        if (!device) {
            m_events->failedToConnect(peripheral, QStringLiteral("device gone"));
        } else if (!device->connected && device->connectWanted) {
            device->linked = true;
            device->connected = true;
            m_events->connected(peripheral);
        }
    });
}

void BluetoothBlueZWorker::cancelConnection(const Peripheral &peripheral)
{
    // An unknown or stale handle is ignored.
    if (!deviceOf(peripheral))
        return;
    // The outcome arrives as Connected false (or as the failure of a pending Connect).
    deviceProxy(peripheral->key()).Disconnect();
}

void BluetoothBlueZWorker::discoverServices(const Peripheral &peripheral, const QList<QUuid> &uuids)
{
    Device *device = deviceOf(peripheral);
    if (!device || !device->connected)
        return;
    // The UUID filter is stored for resolveServices. If BlueZ has not yet resolved services, the
    // ServicesResolved change in updateDevice starts the read.
    device->servicesWanted = true;
    device->wantedServices = uuids;
    if (device->servicesResolved)
        resolveServices(peripheral->key());
}

void BluetoothBlueZWorker::resolveServices(const QString &devicePath)
{
    Device *device = m_devices.contains(devicePath) ? &m_devices[devicePath] : nullptr;
    if (!device)
        return;
    // Cleared first, so a later ServicesResolved does not start a second read for the same
    // request.
    device->servicesWanted = false;
    const Peripheral peripheral = device->peripheral;
    onReply(
        m_objectManager->GetManagedObjects(), [this, devicePath, peripheral](const QDBusPendingCall &call) {
            // Looked up again by handle, because the device may have been removed, replaced or
            // disconnected while the call was pending; in that case the result is dropped.
            Device *device = deviceOf(peripheral);
            if (!device || !device->connected)
                return;
            const QDBusPendingReply<BlueZManagedObjects> reply(call);
            if (const auto error = errorOf(reply)) {
                m_events->servicesDiscovered(peripheral, {}, error);
                return;
            }
            const QString prefix = devicePath + QLatin1Char('/');
            QList<std::pair<QString, QVariantMap>> services, characteristics;
            const BlueZManagedObjects objects = reply.value();
            for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
                const QString path = it.key().path();
                const BlueZInterfaces &interfaces = it.value();
                if (!path.startsWith(prefix))
                    continue;
                if (interfaces.contains(kGattService))
                    services.append({path, interfaces.value(kGattService)});
                if (interfaces.contains(kGattCharacteristic))
                    characteristics.append({path, interfaces.value(kGattCharacteristic)});
            }

            // Characteristics are collected for the whole device, not only the wanted services.
            // Entries already known keep their handle; new ones whose UUID does not parse are
            // skipped.
            for (const auto &[path, properties] : characteristics) {
                if (device->characteristics.contains(path))
                    continue; // keep the handle the program already holds on this link
                const auto uuid =
                    BluetoothUuids::parse(properties.value(GattCharacteristic1::UUID).toString());
                if (!uuid)
                    continue;
                const quint8 bits = propertyBits(properties.value(GattCharacteristic1::Flags).toStringList());
                device->characteristics.insert(path,
                                               std::make_shared<BluetoothCharacteristic>(*uuid, bits, path));
                device->serviceOfCharacteristic.insert(
                    path, pathOf(properties.value(GattCharacteristic1::Service)));
            }
            // Service objects are rebuilt on each read. A Service from an earlier read is then no
            // longer in device->services, so discoverCharacteristics ignores it.
            device->services.clear();
            QList<Service> found;
            for (const auto &[path, properties] : services) {
                const auto uuid = BluetoothUuids::parse(properties.value(GattService1::UUID).toString());
                if (!uuid)
                    continue;
                auto service = std::make_shared<BluetoothService>();
                service->uuid = *uuid;
                service->key = path;
                device->services.append(service);
                // An empty filter reports every service, but every parsed service is cached either
                // way.
                if (device->wantedServices.isEmpty() || device->wantedServices.contains(*uuid))
                    found.append(service);
            }
            m_events->servicesDiscovered(peripheral, found, std::nullopt);
        });
}

void BluetoothBlueZWorker::discoverCharacteristics(const Peripheral &peripheral, const Service &service,
                                                   const QList<QUuid> &uuids)
{
    Device *device = deviceOf(peripheral);
    // The service must come from the latest read of this device. Any rejected request returns
    // without an event.
    if (!device || !service || !device->services.contains(service))
        return;
    QList<std::pair<QString, Characteristic>> found;
    for (auto it = device->characteristics.cbegin(); it != device->characteristics.cend(); ++it) {
        if (device->serviceOfCharacteristic.value(it.key()) != service->key)
            continue;
        if (uuids.isEmpty() || uuids.contains(it.value()->uuid()))
            found.append({it.key(), it.value()});
    }
    // Ordered by object path, which gives a stable order from BlueZ's fixed-width names. Example:
    // ".../char000b" comes before ".../char000f".
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    service->characteristics.clear();
    for (const auto &entry : found)
        service->characteristics.append(entry.second);
    m_events->characteristicsDiscovered(peripheral, service, std::nullopt);
}

void BluetoothBlueZWorker::setNotifyValue(const Peripheral &peripheral, const Characteristic &characteristic,
                                          bool enabled)
{
    Device *device = deviceOf(peripheral);
    // The characteristic must be the very handle stored for the current link; a handle from an
    // earlier link is ignored.
    if (!device || !characteristic || device->characteristics.value(characteristic->key()) != characteristic)
        return;
    BlueZGattCharacteristic1 &proxy = characteristicProxy(characteristic->key());
    onReply(enabled ? proxy.StartNotify() : proxy.StopNotify(),
            [this, peripheral, characteristic, enabled](const QDBusPendingCall &reply) {
                const auto error = errorOf(reply);
                // The notifying flag changes only on success, but notificationStateChanged is sent
                // either way, carrying the error if there is one.
                if (!error)
                    characteristic->setNotifying(enabled);
                m_events->notificationStateChanged(peripheral, characteristic, error);
            });
}

void BluetoothBlueZWorker::writeValue(const Peripheral &peripheral, const Characteristic &characteristic,
                                      const QByteArray &value, BluetoothCentral::WriteType type)
{
    Device *device = deviceOf(peripheral);
    // Invalid requests are dropped silently, like those of setNotifyValue.
    if (!device || !characteristic || device->characteristics.value(characteristic->key()) != characteristic)
        return;
    const QString kind = type == BluetoothCentral::WriteType::withResponse ? QStringLiteral("request")
                                                                           : QStringLiteral("command");
    // The outcome of a write is not observed.
    characteristicProxy(characteristic->key()).WriteValue(value, {{BlueZOption::writeType, kind}});
}

void BluetoothBlueZWorker::disconnectAll(std::chrono::milliseconds limit)
{
    QList<QDBusPendingCall> pending;
    for (Device &device : m_devices) {
        // Covers both connected peripherals and those with a Connect still pending.
        if (!device.connectWanted && !device.connected)
            continue;
        BlueZDevice1 &proxy = deviceProxy(device.peripheral->key());
        // Each call gets the limit as its D-Bus time-out. All calls are sent before the waiting
        // starts, so they run side by side, and the total wait is about one limit rather than one
        // per device.
        proxy.setTimeout(int(limit.count()));
        pending.append(proxy.Disconnect());
    }
    if (pending.isEmpty())
        return;
    Diagnostics::log(LogArea::Bluetooth,
                     QStringLiteral("Disconnecting %1 peripheral(s)").arg(pending.size()));
    // BlueZ keeps a link after the program that asked for it is gone: wait
    // (bounded by the calls' own time-out) until it has taken the requests.
    for (QDBusPendingCall &call : pending)
        call.waitForFinished();
}
