#pragma once

#include "platform/BluetoothCentral.h"
#include "platform/bluez/BlueZTypes.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QVariantMap>

#include <chrono>
#include <memory>

class BlueZAdapter1;
class BlueZDevice1;
class BlueZGattCharacteristic1;
class BlueZObjectManager;
class QDBusMessage;
class QDBusPendingCall;
class QDBusServiceWatcher;

// The BlueZ side of BluetoothBlueZCentral. Lives on the central's queue
// thread; every member runs there.
class BluetoothBlueZWorker : public QObject
{
    Q_OBJECT
public:
    using Peripheral = BluetoothCentral::Peripheral;
    using Characteristic = BluetoothCentral::Characteristic;
    using Service = BluetoothCentral::Service;

    BluetoothBlueZWorker(BluetoothCentralEvents *events, QObject *parent);
    ~BluetoothBlueZWorker() override;

    void start();
    void scanForPeripherals();
    void connectPeripheral(const Peripheral &peripheral);
    void cancelConnection(const Peripheral &peripheral);
    void discoverServices(const Peripheral &peripheral, const QList<QUuid> &uuids);
    void discoverCharacteristics(const Peripheral &peripheral, const Service &service,
                                 const QList<QUuid> &uuids);
    void setNotifyValue(const Peripheral &peripheral, const Characteristic &characteristic, bool enabled);
    void writeValue(const Peripheral &peripheral, const Characteristic &characteristic,
                    const QByteArray &value, BluetoothCentral::WriteType type);
    // Asks BlueZ to drop every link this program asked for and waits for
    // its answers, at most `limit`.
    void disconnectAll(std::chrono::milliseconds limit);

private slots:
    void onInterfacesAdded(const QDBusObjectPath &path, const BlueZInterfaces &interfaces);
    void onInterfacesRemoved(const QDBusObjectPath &path, const QStringList &interfaces);
    // Every object's property changes; the message tells whose.
    void onPropertiesChanged(const QString &interface, const QVariantMap &changed,
                             const QStringList &invalidated, const QDBusMessage &message);

private:
    struct Device
    {
        Peripheral peripheral;
        QList<QByteArray> manufacturerData;
        std::optional<QString> name;
        std::optional<int> rssi;
        bool linked = false; // BlueZ's Connected property
        bool connectWanted = false; // connectPeripheral asked for it
        bool connected = false; // reported to the events object
        bool servicesResolved = false;
        bool servicesWanted = false; // discoverServices waits for ServicesResolved
        QList<QUuid> wantedServices;
        QList<Service> services;
        // every characteristic found, by D-Bus path, with the service path it belongs to
        QHash<QString, Characteristic> characteristics;
        QHash<QString, QString> serviceOfCharacteristic;
    };

    void loadManagedObjects();
    void addInterfaces(const QString &path, const BlueZInterfaces &interfaces);
    void adoptAdapter(const QString &path, const QVariantMap &properties);
    void loseAdapter(const QString &why);
    void setPowered(bool powered);
    void addDevice(const QString &path, const QVariantMap &properties);
    void keepHandle(const QString &path, const Peripheral &peripheral);
    void updateDevice(Device &device, const QVariantMap &changed);
    void reportDisconnected(Device &device);
    void resolveServices(const QString &devicePath);
    void report(BluetoothCentralEvents::State state);
    Device *deviceOf(const Peripheral &peripheral);
    Device *deviceOwning(const QString &path);
    // Proxies of the objects this program calls, made on first use (each
    // asks the bus once who owns BlueZ's name) and dropped with the object.
    BlueZDevice1 &deviceProxy(const QString &path);
    BlueZGattCharacteristic1 &characteristicProxy(const QString &path);
    void onReply(const QDBusPendingCall &pending, std::function<void(const QDBusPendingCall &)> done);

    BluetoothCentralEvents *m_events;
    QDBusConnection m_bus;
    QDBusServiceWatcher *m_watcher = nullptr;
    BlueZObjectManager *m_objectManager = nullptr;
    std::shared_ptr<BlueZAdapter1> m_adapter;
    QHash<QString, std::shared_ptr<BlueZDevice1>> m_deviceProxies;
    QHash<QString, std::shared_ptr<BlueZGattCharacteristic1>> m_characteristicProxies;
    QString m_adapterPath;
    QString m_adapterAddress;
    bool m_powered = false;
    std::optional<BluetoothCentralEvents::State> m_reportedState;
    QHash<QString, Device> m_devices; // by D-Bus path
    // Handles by D-Bus path, kept when BlueZ forgets a device for a while, so
    // a device that comes back gets the handle the program already holds.
    QHash<QString, Peripheral> m_handles;
};
