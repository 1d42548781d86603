#pragma once

#include "platform/BluetoothCentral.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QVariantMap>

#include <chrono>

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
    void setNotifyValue(const Peripheral &peripheral, const Characteristic &characteristic,
                        bool enabled);
    void writeValue(const Peripheral &peripheral, const Characteristic &characteristic,
                    const QByteArray &value, BluetoothCentral::WriteType type);
    // Asks BlueZ to drop every link this program asked for and waits for
    // its answers, at most `limit`.
    void disconnectAll(std::chrono::milliseconds limit);

private slots:
    void onInterfacesAdded(const QDBusMessage &message);
    void onInterfacesRemoved(const QDBusMessage &message);
    void onPropertiesChanged(const QDBusMessage &message);

private:
    struct Device
    {
        Peripheral peripheral;
        QList<QByteArray> manufacturerData;
        std::optional<QString> name;
        std::optional<int> rssi;
        bool linked = false;             // BlueZ's Connected property
        bool connectWanted = false;      // connectPeripheral asked for it
        bool connected = false;          // reported to the events object
        bool servicesResolved = false;
        bool servicesWanted = false;     // discoverServices waits for ServicesResolved
        QList<QUuid> wantedServices;
        QList<Service> services;
        // every characteristic found, by D-Bus path, with the service path it belongs to
        QHash<QString, Characteristic> characteristics;
        QHash<QString, QString> serviceOfCharacteristic;
    };

    void loadManagedObjects();
    void addInterfaces(const QString &path, const QHash<QString, QVariantMap> &interfaces);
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
    QDBusMessage call(const QString &path, const QString &interface, const QString &method) const;
    void onReply(const QDBusPendingCall &pending, std::function<void(const QDBusMessage &)> done);

    BluetoothCentralEvents *m_events;
    QDBusConnection m_bus;
    QDBusServiceWatcher *m_watcher = nullptr;
    QString m_adapterPath;
    QString m_adapterAddress;
    bool m_powered = false;
    std::optional<BluetoothCentralEvents::State> m_reportedState;
    QHash<QString, Device> m_devices; // by D-Bus path
    // Handles by D-Bus path, kept when BlueZ forgets a device for a while, so
    // a device that comes back gets the handle the program already holds.
    QHash<QString, Peripheral> m_handles;
};
