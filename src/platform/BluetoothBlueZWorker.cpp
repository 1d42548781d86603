#include "platform/BluetoothBlueZWorker.h"

#include "platform/BluetoothName.h"
#include "platform/BluetoothUuids.h"
#include "platform/Diagnostics.h"
#include "platform/Uuids.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

#include <algorithm>

namespace {

const QString kService = QStringLiteral("org.bluez");
const QString kObjectManager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kAdapter = QStringLiteral("org.bluez.Adapter1");
const QString kDevice = QStringLiteral("org.bluez.Device1");
const QString kGattService = QStringLiteral("org.bluez.GattService1");
const QString kGattCharacteristic = QStringLiteral("org.bluez.GattCharacteristic1");

// Longer than any advertisement can carry; anything above is not radio data.
constexpr qsizetype kMaxManufacturerPayload = 512;
// An advertisement has room for a handful of entries at most.
constexpr qsizetype kMaxManufacturerEntries = 16;
constexpr qsizetype kMaxValue = 4096;
// Handles of forgotten devices kept at most (devices with changing private
// addresses must not grow the table without bound).
constexpr qsizetype kMaxKeptHandles = 1024;

using Interfaces = QHash<QString, QVariantMap>;

Interfaces readInterfaces(const QDBusArgument &arg)
{
    Interfaces interfaces;
    arg.beginMap();
    while (!arg.atEnd()) {
        QString name;
        QVariantMap properties;
        arg.beginMapEntry();
        arg >> name >> properties;
        arg.endMapEntry();
        interfaces.insert(name, properties);
    }
    arg.endMap();
    return interfaces;
}

// The reply of GetManagedObjects, sorted by path (adapters before their devices).
QList<std::pair<QString, Interfaces>> readManagedObjects(const QDBusMessage &reply)
{
    QList<std::pair<QString, Interfaces>> objects;
    if (reply.signature() != QLatin1String("a{oa{sa{sv}}}"))
        return objects;
    const QDBusArgument arg = reply.arguments().at(0).value<QDBusArgument>();
    arg.beginMap();
    while (!arg.atEnd()) {
        QDBusObjectPath path;
        arg.beginMapEntry();
        arg >> path;
        Interfaces interfaces = readInterfaces(arg);
        arg.endMapEntry();
        objects.append({path.path(), interfaces});
    }
    arg.endMap();
    std::sort(objects.begin(), objects.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    return objects;
}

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
// little-endian, then the payload; in the order BlueZ lists them.
QList<QByteArray> manufacturerEntries(const QVariant &value)
{
    QList<QByteArray> entries;
    const auto arg = argumentOf(value, "a{qv}");
    if (!arg)
        return entries;
    arg->beginMap();
    while (!arg->atEnd()) {
        quint16 company = 0;
        QDBusVariant data;
        arg->beginMapEntry();
        *arg >> company >> data;
        arg->endMapEntry();
        const QVariant payload = data.variant();
        if (entries.size() >= kMaxManufacturerEntries || payload.userType() != QMetaType::QByteArray)
            continue;
        const QByteArray bytes = payload.toByteArray();
        if (bytes.size() > kMaxManufacturerPayload)
            continue;
        QByteArray out;
        out.append(char(company & 0xff));
        out.append(char(company >> 8));
        out.append(bytes);
        entries.append(out);
    }
    arg->endMap();
    return entries;
}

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

QString pathOf(const QVariant &value)
{
    if (value.userType() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

std::optional<QString> errorOf(const QDBusMessage &reply)
{
    if (reply.type() == QDBusMessage::ErrorMessage)
        return reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
    return std::nullopt;
}

} // namespace

BluetoothBlueZWorker::BluetoothBlueZWorker(BluetoothCentralEvents *events, QObject *parent)
    : QObject(parent), m_events(events), m_bus(QDBusConnection::systemBus())
{
}

BluetoothBlueZWorker::~BluetoothBlueZWorker()
{
    if (m_bus.isConnected()) {
        m_bus.disconnect(kService, QStringLiteral("/"), kObjectManager,
                         QStringLiteral("InterfacesAdded"), this,
                         SLOT(onInterfacesAdded(QDBusMessage)));
        m_bus.disconnect(kService, QStringLiteral("/"), kObjectManager,
                         QStringLiteral("InterfacesRemoved"), this,
                         SLOT(onInterfacesRemoved(QDBusMessage)));
        m_bus.disconnect(kService, QString(), kProperties, QStringLiteral("PropertiesChanged"),
                         this, SLOT(onPropertiesChanged(QDBusMessage)));
    }
}

void BluetoothBlueZWorker::start()
{
    if (!m_bus.isConnected()) {
        Diagnostics::log(QStringLiteral("[BLE] No system bus; running without Bluetooth"));
        report(BluetoothCentralEvents::State::unavailable);
        return;
    }
    m_bus.connect(kService, QStringLiteral("/"), kObjectManager, QStringLiteral("InterfacesAdded"),
                  this, SLOT(onInterfacesAdded(QDBusMessage)));
    m_bus.connect(kService, QStringLiteral("/"), kObjectManager,
                  QStringLiteral("InterfacesRemoved"), this, SLOT(onInterfacesRemoved(QDBusMessage)));
    // Every object's changes: the adapter, the devices and their characteristics.
    m_bus.connect(kService, QString(), kProperties, QStringLiteral("PropertiesChanged"), this,
                  SLOT(onPropertiesChanged(QDBusMessage)));

    // BlueZ may start, stop or restart while the program runs.
    m_watcher = new QDBusServiceWatcher(kService, m_bus,
                                        QDBusServiceWatcher::WatchForRegistration
                                            | QDBusServiceWatcher::WatchForUnregistration,
                                        this);
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this,
            [this] { loadManagedObjects(); });
    connect(m_watcher, &QDBusServiceWatcher::serviceUnregistered, this,
            [this] { loseAdapter(QStringLiteral("BlueZ stopped")); });
    loadManagedObjects();
}

void BluetoothBlueZWorker::report(BluetoothCentralEvents::State state)
{
    m_reportedState = state;
    m_events->centralStateChanged(state);
}

QDBusMessage BluetoothBlueZWorker::call(const QString &path, const QString &interface,
                                        const QString &method) const
{
    return QDBusMessage::createMethodCall(kService, path, interface, method);
}

void BluetoothBlueZWorker::onReply(const QDBusPendingCall &pending,
                                   std::function<void(const QDBusMessage &)> done)
{
    auto *watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [done = std::move(done)](QDBusPendingCallWatcher *w) {
                w->deleteLater();
                done(w->reply());
            });
}

void BluetoothBlueZWorker::loadManagedObjects()
{
    const QDBusMessage request = QDBusMessage::createMethodCall(
        kService, QStringLiteral("/"), kObjectManager, QStringLiteral("GetManagedObjects"));
    onReply(m_bus.asyncCall(request), [this](const QDBusMessage &reply) {
        if (const auto error = errorOf(reply)) {
            Diagnostics::log(QStringLiteral("[BLE] BlueZ is not available (") + *error
                             + QStringLiteral("); running without Bluetooth"));
            if (m_reportedState != BluetoothCentralEvents::State::unavailable)
                report(BluetoothCentralEvents::State::unavailable);
            return;
        }
        for (const auto &[path, interfaces] : readManagedObjects(reply))
            addInterfaces(path, interfaces);
        if (m_adapterPath.isEmpty()) {
            Diagnostics::log(QStringLiteral("[BLE] No Bluetooth adapter; waiting for one"));
            if (m_reportedState != BluetoothCentralEvents::State::unavailable)
                report(BluetoothCentralEvents::State::unavailable);
        }
    });
}

void BluetoothBlueZWorker::onInterfacesAdded(const QDBusMessage &message)
{
    if (message.signature() != QLatin1String("oa{sa{sv}}"))
        return;
    const QString path = message.arguments().at(0).value<QDBusObjectPath>().path();
    addInterfaces(path, readInterfaces(message.arguments().at(1).value<QDBusArgument>()));
}

void BluetoothBlueZWorker::addInterfaces(const QString &path, const Interfaces &interfaces)
{
    if (interfaces.contains(kAdapter) && m_adapterPath.isEmpty())
        adoptAdapter(path, interfaces.value(kAdapter));
    if (interfaces.contains(kDevice))
        addDevice(path, interfaces.value(kDevice));
}

void BluetoothBlueZWorker::onInterfacesRemoved(const QDBusMessage &message)
{
    if (message.signature() != QLatin1String("oas"))
        return;
    const QString path = message.arguments().at(0).value<QDBusObjectPath>().path();
    const QStringList interfaces = message.arguments().at(1).toStringList();
    if (interfaces.contains(kAdapter) && path == m_adapterPath) {
        loseAdapter(QStringLiteral("adapter removed"));
        loadManagedObjects(); // another adapter may be there already
        return;
    }
    if (interfaces.contains(kDevice)) {
        auto it = m_devices.find(path);
        if (it == m_devices.end())
            return;
        reportDisconnected(*it);
        m_devices.erase(it);
    }
}

void BluetoothBlueZWorker::adoptAdapter(const QString &path, const QVariantMap &properties)
{
    m_adapterPath = path;
    m_adapterAddress = properties.value(QStringLiteral("Address")).toString().toUpper();
    Diagnostics::log(QStringLiteral("[BLE] Using adapter ") + path);
    m_powered = false;
    setPowered(properties.value(QStringLiteral("Powered")).toBool());
    if (!m_powered)
        report(BluetoothCentralEvents::State::poweredOff);
}

void BluetoothBlueZWorker::setPowered(bool powered)
{
    if (powered == m_powered)
        return;
    m_powered = powered;
    if (powered) {
        report(BluetoothCentralEvents::State::poweredOn);
        return;
    }
    for (Device &device : m_devices)
        reportDisconnected(device);
    report(BluetoothCentralEvents::State::poweredOff);
}

void BluetoothBlueZWorker::loseAdapter(const QString &why)
{
    if (m_adapterPath.isEmpty())
        return;
    Diagnostics::log(QStringLiteral("[BLE] Bluetooth adapter lost (") + why + QLatin1Char(')'));
    for (Device &device : m_devices)
        reportDisconnected(device);
    m_devices.clear();
    m_adapterPath.clear();
    m_adapterAddress.clear();
    m_powered = false;
    report(BluetoothCentralEvents::State::unavailable);
}

void BluetoothBlueZWorker::addDevice(const QString &path, const QVariantMap &properties)
{
    if (m_adapterPath.isEmpty() || !path.startsWith(m_adapterPath + QLatin1Char('/')))
        return;
    auto it = m_devices.find(path);
    if (it == m_devices.end()) {
        const QString address = properties.value(QStringLiteral("Address")).toString().toUpper();
        const QString identity = m_adapterAddress + QLatin1Char('/')
                                 + (address.isEmpty() ? path : address);
        const QUuid identifier = Uuids::nameBased(identity);
        Device device;
        device.peripheral = m_handles.value(path);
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
    if (m_handles.size() >= kMaxKeptHandles) {
        // Forget the handles of absent devices that nobody else holds.
        for (auto it = m_handles.begin(); it != m_handles.end();) {
            if (!m_devices.contains(it.key()) && it.value().use_count() == 1)
                it = m_handles.erase(it);
            else
                ++it;
        }
    }
    m_handles.insert(path, peripheral);
}

void BluetoothBlueZWorker::onPropertiesChanged(const QDBusMessage &message)
{
    if (message.signature() != QLatin1String("sa{sv}as"))
        return;
    const QString path = message.path();
    const QString interface = message.arguments().at(0).toString();
    const QVariantMap changed = qdbus_cast<QVariantMap>(message.arguments().at(1));

    if (interface == kAdapter) {
        if (path == m_adapterPath && changed.contains(QStringLiteral("Powered")))
            setPowered(changed.value(QStringLiteral("Powered")).toBool());
        return;
    }
    if (interface == kDevice) {
        auto it = m_devices.find(path);
        if (it != m_devices.end())
            updateDevice(*it, changed);
        return;
    }
    if (interface == kGattCharacteristic && changed.contains(QStringLiteral("Value"))) {
        Device *device = deviceOwning(path);
        if (!device)
            return;
        const Characteristic characteristic = device->characteristics.value(path);
        if (!characteristic)
            return;
        const QVariant value = changed.value(QStringLiteral("Value"));
        std::optional<QByteArray> bytes;
        if (value.userType() == QMetaType::QByteArray && value.toByteArray().size() <= kMaxValue)
            bytes = value.toByteArray();
        m_events->valueUpdated(device->peripheral, characteristic, bytes, std::nullopt);
    }
}

void BluetoothBlueZWorker::updateDevice(Device &device, const QVariantMap &changed)
{
    bool advertised = false;
    if (changed.contains(QStringLiteral("Name"))) {
        device.name = BluetoothName::fromRadio(changed.value(QStringLiteral("Name")).toString());
        device.peripheral->setName(device.name);
    }
    if (changed.contains(QStringLiteral("RSSI"))) {
        device.rssi = changed.value(QStringLiteral("RSSI")).toInt();
        advertised = true;
    }
    if (changed.contains(QStringLiteral("ManufacturerData"))) {
        device.manufacturerData = manufacturerEntries(changed.value(QStringLiteral("ManufacturerData")));
        advertised = true;
    }
    if (advertised && device.rssi)
        m_events->discovered(device.peripheral, device.manufacturerData, device.rssi, device.name);

    if (changed.contains(QStringLiteral("Connected"))) {
        const bool wasLinked = device.linked;
        device.linked = changed.value(QStringLiteral("Connected")).toBool();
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
    if (changed.contains(QStringLiteral("ServicesResolved"))) {
        device.servicesResolved = changed.value(QStringLiteral("ServicesResolved")).toBool();
        if (device.servicesResolved && device.servicesWanted && device.connected)
            resolveServices(device.peripheral->key());
    }
}

void BluetoothBlueZWorker::reportDisconnected(Device &device)
{
    device.connectWanted = false;
    device.servicesResolved = false;
    device.servicesWanted = false;
    device.services.clear();
    // Characteristic handles and their notifying state belong to one link:
    // the next link gets handles of its own.
    device.characteristics.clear();
    device.serviceOfCharacteristic.clear();
    if (!device.connected)
        return;
    device.connected = false;
    m_events->disconnected(device.peripheral, std::nullopt);
}

BluetoothBlueZWorker::Device *BluetoothBlueZWorker::deviceOf(const Peripheral &peripheral)
{
    if (!peripheral)
        return nullptr;
    auto it = m_devices.find(peripheral->key());
    if (it == m_devices.end() || it->peripheral != peripheral)
        return nullptr;
    return &*it;
}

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
    if (m_adapterPath.isEmpty() || !m_powered)
        return;
    QDBusMessage filter = call(m_adapterPath, kAdapter, QStringLiteral("SetDiscoveryFilter"));
    filter << QVariantMap{{QStringLiteral("Transport"), QStringLiteral("le")},
                          {QStringLiteral("DuplicateData"), true}};
    onReply(m_bus.asyncCall(filter), [](const QDBusMessage &reply) {
        if (const auto error = errorOf(reply))
            Diagnostics::log(QStringLiteral("[BLE] Discovery filter refused: ") + *error);
    });
    // Sent right behind the filter on the same connection, so BlueZ applies the filter first.
    onReply(m_bus.asyncCall(call(m_adapterPath, kAdapter, QStringLiteral("StartDiscovery"))),
            [](const QDBusMessage &reply) {
                const auto error = errorOf(reply);
                if (error && reply.errorName() != QLatin1String("org.bluez.Error.InProgress"))
                    Diagnostics::log(QStringLiteral("[BLE] Scan failed: ") + *error);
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
    if (device->linked) {
        device->connected = true;
        m_events->connected(peripheral);
        return;
    }
    const QString path = peripheral->key();
    onReply(m_bus.asyncCall(call(path, kDevice, QStringLiteral("Connect"))),
            [this, path, peripheral](const QDBusMessage &reply) {
                Device *device = deviceOf(peripheral);
                const auto error = errorOf(reply);
                if (error && reply.errorName() != QLatin1String("org.bluez.Error.AlreadyConnected")) {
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
    if (!deviceOf(peripheral))
        return;
    // The outcome arrives as Connected false (or as the failure of a pending Connect).
    m_bus.asyncCall(call(peripheral->key(), kDevice, QStringLiteral("Disconnect")));
}

void BluetoothBlueZWorker::discoverServices(const Peripheral &peripheral, const QList<QUuid> &uuids)
{
    Device *device = deviceOf(peripheral);
    if (!device || !device->connected)
        return;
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
    device->servicesWanted = false;
    const Peripheral peripheral = device->peripheral;
    const QDBusMessage request = QDBusMessage::createMethodCall(
        kService, QStringLiteral("/"), kObjectManager, QStringLiteral("GetManagedObjects"));
    onReply(m_bus.asyncCall(request), [this, devicePath, peripheral](const QDBusMessage &reply) {
        Device *device = deviceOf(peripheral);
        if (!device || !device->connected)
            return;
        if (const auto error = errorOf(reply)) {
            m_events->servicesDiscovered(peripheral, {}, error);
            return;
        }
        const QString prefix = devicePath + QLatin1Char('/');
        QList<std::pair<QString, QVariantMap>> services, characteristics;
        for (const auto &[path, interfaces] : readManagedObjects(reply)) {
            if (!path.startsWith(prefix))
                continue;
            if (interfaces.contains(kGattService))
                services.append({path, interfaces.value(kGattService)});
            if (interfaces.contains(kGattCharacteristic))
                characteristics.append({path, interfaces.value(kGattCharacteristic)});
        }

        for (const auto &[path, properties] : characteristics) {
            if (device->characteristics.contains(path))
                continue; // keep the handle the program already holds on this link
            const auto uuid = BluetoothUuids::parse(properties.value(QStringLiteral("UUID")).toString());
            if (!uuid)
                continue;
            const quint8 bits = propertyBits(properties.value(QStringLiteral("Flags")).toStringList());
            device->characteristics.insert(path, std::make_shared<BluetoothCharacteristic>(*uuid, bits, path));
            device->serviceOfCharacteristic.insert(path, pathOf(properties.value(QStringLiteral("Service"))));
        }
        device->services.clear();
        QList<Service> found;
        for (const auto &[path, properties] : services) {
            const auto uuid = BluetoothUuids::parse(properties.value(QStringLiteral("UUID")).toString());
            if (!uuid)
                continue;
            auto service = std::make_shared<BluetoothService>();
            service->uuid = *uuid;
            service->key = path;
            device->services.append(service);
            if (device->wantedServices.isEmpty() || device->wantedServices.contains(*uuid))
                found.append(service);
        }
        m_events->servicesDiscovered(peripheral, found, std::nullopt);
    });
}

void BluetoothBlueZWorker::discoverCharacteristics(const Peripheral &peripheral,
                                                   const Service &service,
                                                   const QList<QUuid> &uuids)
{
    Device *device = deviceOf(peripheral);
    if (!device || !service || !device->services.contains(service))
        return;
    QList<std::pair<QString, Characteristic>> found;
    for (auto it = device->characteristics.cbegin(); it != device->characteristics.cend(); ++it) {
        if (device->serviceOfCharacteristic.value(it.key()) != service->key)
            continue;
        if (uuids.isEmpty() || uuids.contains(it.value()->uuid()))
            found.append({it.key(), it.value()});
    }
    std::sort(found.begin(), found.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    service->characteristics.clear();
    for (const auto &entry : found)
        service->characteristics.append(entry.second);
    m_events->characteristicsDiscovered(peripheral, service, std::nullopt);
}

void BluetoothBlueZWorker::setNotifyValue(const Peripheral &peripheral,
                                          const Characteristic &characteristic, bool enabled)
{
    Device *device = deviceOf(peripheral);
    if (!device || !characteristic || device->characteristics.value(characteristic->key()) != characteristic)
        return;
    const QString method = enabled ? QStringLiteral("StartNotify") : QStringLiteral("StopNotify");
    onReply(m_bus.asyncCall(call(characteristic->key(), kGattCharacteristic, method)),
            [this, peripheral, characteristic, enabled](const QDBusMessage &reply) {
                const auto error = errorOf(reply);
                if (!error)
                    characteristic->setNotifying(enabled);
                m_events->notificationStateChanged(peripheral, characteristic, error);
            });
}

void BluetoothBlueZWorker::writeValue(const Peripheral &peripheral,
                                      const Characteristic &characteristic, const QByteArray &value,
                                      BluetoothCentral::WriteType type)
{
    Device *device = deviceOf(peripheral);
    if (!device || !characteristic || device->characteristics.value(characteristic->key()) != characteristic)
        return;
    QDBusMessage write = call(characteristic->key(), kGattCharacteristic, QStringLiteral("WriteValue"));
    const QString kind = type == BluetoothCentral::WriteType::withResponse ? QStringLiteral("request")
                                                                          : QStringLiteral("command");
    write << value << QVariantMap{{QStringLiteral("type"), kind}};
    m_bus.asyncCall(write); // the outcome of a write is not observed
}

void BluetoothBlueZWorker::disconnectAll(std::chrono::milliseconds limit)
{
    QList<QDBusPendingCall> pending;
    for (Device &device : m_devices) {
        if (!device.connectWanted && !device.connected)
            continue;
        pending.append(m_bus.asyncCall(call(device.peripheral->key(), kDevice, QStringLiteral("Disconnect")),
                                       int(limit.count())));
    }
    if (pending.isEmpty())
        return;
    Diagnostics::log(QStringLiteral("[BLE] Disconnecting %1 peripheral(s)").arg(pending.size()));
    // BlueZ keeps a link after the program that asked for it is gone: wait
    // (bounded by the calls' own time-out) until it has taken the requests.
    for (QDBusPendingCall &call : pending)
        call.waitForFinished();
}
