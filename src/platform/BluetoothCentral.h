#pragma once

#include "platform/BluetoothCentralEvents.h"

#include <QByteArray>
#include <QList>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>

// A Bluetooth LE central and the serial queue that carries its work.
//
// Every operation may be called from any thread: it is queued and carried
// out on the central's queue in the order of the calls, and its outcome is
// reported to the events object, also on that queue. Destroying the central
// first disconnects every peripheral it connected (a link outlives the
// program otherwise), then stops the queue and waits for it, so no event
// arrives afterwards.
class BluetoothCentral
{
public:
    enum class WriteType { withResponse, withoutResponse };

    using Peripheral = BluetoothCentralEvents::Peripheral;
    using Characteristic = BluetoothCentralEvents::Characteristic;
    using Service = BluetoothCentralEvents::Service;

    virtual ~BluetoothCentral() = default;

    // Starts the queue and the radio; the state is reported as it becomes known.
    // `events` must outlive the central's queue.
    virtual void start(BluetoothCentralEvents *events) = 0;

    // Runs `task` on the queue, after the work queued before it.
    virtual void post(std::function<void()> task) = 0;
    // Runs `task` on the queue once `delay` has passed.
    virtual void postAfter(std::chrono::milliseconds delay, std::function<void()> task) = 0;

    // Scans for every advertising peripheral and reports each advertisement,
    // repeats included.
    virtual void scanForPeripherals() = 0;
    virtual void connect(const Peripheral &peripheral) = 0;
    virtual void cancelConnection(const Peripheral &peripheral) = 0;
    // Finds the services of a connected peripheral whose UUIDs are listed.
    virtual void discoverServices(const Peripheral &peripheral, const QList<QUuid> &uuids) = 0;
    // Finds the listed characteristics of a service found before.
    virtual void discoverCharacteristics(const Peripheral &peripheral, const Service &service,
                                         const QList<QUuid> &uuids) = 0;
    virtual void setNotifyValue(const Peripheral &peripheral, const Characteristic &characteristic,
                                bool enabled) = 0;
    // The outcome of a write is not reported.
    virtual void writeValue(const Peripheral &peripheral, const Characteristic &characteristic,
                            const QByteArray &value, WriteType type) = 0;
};
