#pragma once

#include "platform/BluetoothCharacteristic.h"
#include "platform/BluetoothPeripheral.h"
#include "platform/BluetoothService.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

// What a Bluetooth central reports. Every call arrives on the central's own
// queue, one at a time, in the order the radio produced the events.
class BluetoothCentralEvents
{
public:
    enum class State { unavailable, poweredOff, poweredOn };

    using Peripheral = std::shared_ptr<BluetoothPeripheral>;
    using Characteristic = std::shared_ptr<BluetoothCharacteristic>;
    using Service = std::shared_ptr<BluetoothService>;
    using Error = std::optional<QString>;

    virtual ~BluetoothCentralEvents() = default;

    virtual void centralStateChanged(State state) = 0;
    // One advertisement. Each manufacturer entry is its company identifier
    // (little-endian) followed by its payload, in the order the radio listed
    // them (empty: none); the local name is the advertised name.
    virtual void discovered(const Peripheral &peripheral, const QList<QByteArray> &manufacturerData,
                            std::optional<int> rssi, const std::optional<QString> &localName) = 0;
    // A peripheral that is linked though this central did not ask for it: a
    // link left from an earlier run, or one another program made. A linked
    // peripheral does not advertise, so this is the only news of it.
    virtual void alreadyConnected(const Peripheral &peripheral) = 0;
    virtual void connected(const Peripheral &peripheral) = 0;
    virtual void failedToConnect(const Peripheral &peripheral, const Error &error) = 0;
    virtual void disconnected(const Peripheral &peripheral, const Error &error) = 0;
    virtual void servicesDiscovered(const Peripheral &peripheral, const QList<Service> &services,
                                    const Error &error) = 0;
    virtual void characteristicsDiscovered(const Peripheral &peripheral, const Service &service,
                                           const Error &error) = 0;
    virtual void notificationStateChanged(const Peripheral &peripheral, const Characteristic &characteristic,
                                          const Error &error) = 0;
    virtual void valueUpdated(const Peripheral &peripheral, const Characteristic &characteristic,
                              const std::optional<QByteArray> &value, const Error &error) = 0;
};
