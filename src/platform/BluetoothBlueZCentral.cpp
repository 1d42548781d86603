/*
 * Forwards every BluetoothCentral call onto one queue thread, where a BluetoothBlueZWorker does
 * the D-Bus work. start creates that worker there. Each request is wrapped in a task that carries
 * its arguments and runs only if the worker exists when its turn comes; otherwise it is dropped
 * without an event. Destruction runs the worker's disconnects and its deletion on the queue thread
 * and waits for them before the queue stops, so the worker never outlives the thread it lives on.
 */
#include "platform/BluetoothBlueZCentral.h"

#include "platform/BluetoothBlueZWorker.h"

namespace {
// How long the end of the program waits for BlueZ to take the disconnections.
constexpr std::chrono::milliseconds kDisconnectLimit{2000};
} // namespace

BluetoothBlueZCentral::BluetoothBlueZCentral()
    : m_queue(QStringLiteral("com.mirovane.ble"))
{
}

// runAndWait blocks until the task has run, so the bounded disconnect wait (up to
// kDisconnectLimit) and the deletion both finish before stop() is called.
BluetoothBlueZCentral::~BluetoothBlueZCentral()
{
    // The worker's D-Bus hooks and replies belong to the queue thread: end them there.
    m_queue.runAndWait([this] {
        if (m_worker)
            m_worker->disconnectAll(kDisconnectLimit);
        delete m_worker;
        m_worker = nullptr;
    });
    m_queue.stop();
}

void BluetoothBlueZCentral::start(BluetoothCentralEvents *events)
{
    m_queue.post([this, events] {
        // A second start finds the worker built and returns, so the first events pointer stays the
        // one in use.
        if (m_worker)
            return;
        m_worker = new BluetoothBlueZWorker(events, m_queue.context());
        m_worker->start();
    });
}

void BluetoothBlueZCentral::post(std::function<void()> task)
{
    m_queue.post(std::move(task));
}

void BluetoothBlueZCentral::postAfter(std::chrono::milliseconds delay, std::function<void()> task)
{
    m_queue.postAfter(delay, std::move(task));
}

void BluetoothBlueZCentral::withWorker(std::function<void(BluetoothBlueZWorker &)> work)
{
    // m_worker is only set and cleared on the queue thread, so testing it inside the task is the
    // check that counts; testing it here on the caller's thread would race with start and the
    // destructor.
    m_queue.post([this, work = std::move(work)] {
        if (m_worker)
            work(*m_worker);
    });
}

void BluetoothBlueZCentral::scanForPeripherals()
{
    withWorker([](BluetoothBlueZWorker &w) { w.scanForPeripherals(); });
}

void BluetoothBlueZCentral::connect(const Peripheral &peripheral)
{
    withWorker([peripheral](BluetoothBlueZWorker &w) { w.connectPeripheral(peripheral); });
}

void BluetoothBlueZCentral::cancelConnection(const Peripheral &peripheral)
{
    withWorker([peripheral](BluetoothBlueZWorker &w) { w.cancelConnection(peripheral); });
}

void BluetoothBlueZCentral::discoverServices(const Peripheral &peripheral, const QList<QUuid> &uuids)
{
    withWorker([peripheral, uuids](BluetoothBlueZWorker &w) { w.discoverServices(peripheral, uuids); });
}

void BluetoothBlueZCentral::discoverCharacteristics(const Peripheral &peripheral, const Service &service,
                                                    const QList<QUuid> &uuids)
{
    withWorker([peripheral, service, uuids](BluetoothBlueZWorker &w) {
        w.discoverCharacteristics(peripheral, service, uuids);
    });
}

void BluetoothBlueZCentral::setNotifyValue(const Peripheral &peripheral, const Characteristic &characteristic,
                                           bool enabled)
{
    withWorker([peripheral, characteristic, enabled](BluetoothBlueZWorker &w) {
        w.setNotifyValue(peripheral, characteristic, enabled);
    });
}

void BluetoothBlueZCentral::writeValue(const Peripheral &peripheral, const Characteristic &characteristic,
                                       const QByteArray &value, WriteType type)
{
    withWorker([peripheral, characteristic, value, type](BluetoothBlueZWorker &w) {
        w.writeValue(peripheral, characteristic, value, type);
    });
}
