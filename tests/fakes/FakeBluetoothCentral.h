#pragma once

#include "platform/BluetoothCentral.h"
#include "platform/BluetoothQueue.h"

#include <QThread>

#include <deque>
#include <map>
#include <memory>
#include <mutex>

// A central for tests. Operations are queued like the real one's and
// recorded when the queue carries them out; the test plays the radio by
// calling the events object. In manual mode the queue runs only when the test
// drains it (runQueue) and delayed tasks wait for a virtual clock (advance);
// in threaded mode the queue is a real thread.
class FakeBluetoothCentral final : public BluetoothCentral
{
public:
    enum class Mode { manual, threaded };

    struct Call
    {
        QString op; // "scan", "connect", "cancel", "services", "characteristics", "notify", "write"
        Peripheral peripheral;
        Characteristic characteristic;
        Service service;
        QList<QUuid> uuids;
        QByteArray value;
        WriteType type = WriteType::withResponse;
        bool enabled = false;
        QThread *thread = nullptr; // where the queue carried the call out
    };

    explicit FakeBluetoothCentral(Mode mode = Mode::manual);
    ~FakeBluetoothCentral() override;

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

    BluetoothCentralEvents *events() const { return m_events; }
    bool started() const { return m_events != nullptr; }

    QList<Call> calls() const;
    QList<Call> calls(const QString &op) const;
    void clearCalls();

    // Manual mode: runs queued tasks (and those they queue) until none is
    // left; returns how many ran.
    int runQueue();
    // Manual mode: moves the queue's clock, running the delayed tasks that fall due.
    void advance(std::chrono::milliseconds by);
    // Threaded mode: waits until everything queued before this call has run.
    void drain();
    QThread *queueThread() const;

    static Peripheral makePeripheral(const std::optional<QString> &name = std::nullopt,
                                     const QUuid &id = QUuid::createUuid());
    static Characteristic makeCharacteristic(const QUuid &uuid, quint8 properties);
    static Service makeService(const QUuid &uuid, const QList<Characteristic> &characteristics);

private:
    void record(Call call);

    BluetoothCentralEvents *m_events = nullptr;
    std::unique_ptr<BluetoothQueue> m_queue;
    mutable std::mutex m_mutex;
    QList<Call> m_calls;
    std::deque<std::function<void()>> m_tasks;
    std::multimap<qint64, std::function<void()>> m_delayed;
    qint64 m_clockMs = 0;
};
