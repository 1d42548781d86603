#pragma once

#include "platform/BluetoothCentral.h"
#include "platform/BluetoothQueue.h"

class BluetoothBlueZWorker;

// The central over BlueZ on the system D-Bus. All D-Bus traffic runs on the
// central's own queue thread, labelled "com.mirovane.ble". When the bus,
// BlueZ or an adapter is missing it reports `unavailable` and the program
// runs on without Bluetooth.
//
// - Scanning: SetDiscoveryFilter (Transport "le", DuplicateData true), then
//   StartDiscovery on the first adapter. Advertisements come from
//   InterfacesAdded and PropertiesChanged of org.bluez.Device1 (RSSI,
//   ManufacturerData, Name; never Alias).
// - One handle per device; its identifier is a name-based UUID of the
//   adapter's and the device's addresses, so it is the same on every run.
// - Services and characteristics are read from the object tree once BlueZ
//   reports ServicesResolved; notifications through StartNotify and Value
//   changes; writes through WriteValue with type "request" or "command".
// - An adapter that powers off reports every connected peripheral as
//   disconnected; powering on reports poweredOn again.
// - A device BlueZ reports Connected that the program did not connect is
//   reported as alreadyConnected; connecting it takes the link over.
// - Destruction sends Disconnect for every device the program connected and
//   waits for BlueZ's answers (2 s at most) before the queue stops.
class BluetoothBlueZCentral final : public BluetoothCentral
{
public:
    BluetoothBlueZCentral();
    ~BluetoothBlueZCentral() override;

    void start(BluetoothCentralEvents *events) override;
    void post(std::function<void()> task) override;
    void postAfter(std::chrono::milliseconds delay, std::function<void()> task) override;
    void scanForPeripherals() override;
    void connect(const Peripheral &peripheral) override;
    void cancelConnection(const Peripheral &peripheral) override;
    void discoverServices(const Peripheral &peripheral, const QList<QUuid> &uuids) override;
    void discoverCharacteristics(const Peripheral &peripheral, const Service &service,
                                 const QList<QUuid> &uuids) override;
    void setNotifyValue(const Peripheral &peripheral, const Characteristic &characteristic,
                        bool enabled) override;
    void writeValue(const Peripheral &peripheral, const Characteristic &characteristic,
                    const QByteArray &value, WriteType type) override;

private:
    // Runs `work` with the worker on the queue, when the worker exists.
    void withWorker(std::function<void(BluetoothBlueZWorker &)> work);

    BluetoothQueue m_queue;
    BluetoothBlueZWorker *m_worker = nullptr; // queue thread only
};
