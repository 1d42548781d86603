/*
 * Implements the test central. Each operation becomes a Call, and record posts it as a task, so
 * the call is stored only when the queue runs it, together with the thread it ran on. With no
 * BluetoothQueue, plain tasks wait in a deque for runQueue, and delayed ones wait in a map keyed
 * by a virtual millisecond clock for advance. In threaded mode both kinds go to the real queue,
 * and drain and queueThread wait on it. One mutex guards the calls, the tasks, the delayed map and
 * the clock.
 */
#include "fakes/FakeBluetoothCentral.h"

#include <QMetaObject>

FakeBluetoothCentral::FakeBluetoothCentral(Mode mode)
{
    // Only threaded mode builds a queue; a null m_queue is how the other methods tell they are in
    // manual mode.
    if (mode == Mode::threaded)
        m_queue = std::make_unique<BluetoothQueue>(QStringLiteral("com.mirovane.ble"));
}

FakeBluetoothCentral::~FakeBluetoothCentral()
{
    if (m_queue)
        m_queue->stop();
}

void FakeBluetoothCentral::start(BluetoothCentralEvents *events)
{
    m_events = events;
}

void FakeBluetoothCentral::post(std::function<void()> task)
{
    if (m_queue) {
        m_queue->post(std::move(task));
        return;
    }
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
}

void FakeBluetoothCentral::postAfter(std::chrono::milliseconds delay, std::function<void()> task)
{
    if (m_queue) {
        m_queue->postAfter(delay, std::move(task));
        return;
    }
    std::lock_guard lock(m_mutex);
    // The due time is the virtual clock plus the delay, e.g. clock 100 and a 50 ms delay gives
    // 150; the multimap keeps tasks with equal times in the order they were posted.
    m_delayed.emplace(m_clockMs + delay.count(), std::move(task));
}

int FakeBluetoothCentral::runQueue()
{
    int ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            // The task is taken out under the lock but run after it is released, so a task can
            // post more tasks, which this same loop then runs, without deadlocking on the mutex.
            std::lock_guard lock(m_mutex);
            if (m_tasks.empty())
                return ran;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
        ++ran;
    }
}

void FakeBluetoothCentral::advance(std::chrono::milliseconds by)
{
    // Immediate tasks run first. Then due delayed tasks run one at a time in time order, each
    // followed by whatever immediate tasks it posted. The clock jumps to each task's due time
    // before it runs, then rests at target. Example: clock 0, tasks due at 30 and 80, advance(50):
    // the first runs at 30, a 20 ms delay it posts falls due at 50 and also runs, and the clock
    // stops at 50 with the 80 task still waiting.
    qint64 target;
    {
        std::lock_guard lock(m_mutex);
        target = m_clockMs + by.count();
    }
    runQueue();
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(m_mutex);
            if (m_delayed.empty() || m_delayed.begin()->first > target) {
                m_clockMs = target;
                break;
            }
            m_clockMs = m_delayed.begin()->first;
            task = std::move(m_delayed.begin()->second);
            m_delayed.erase(m_delayed.begin());
        }
        task();
        runQueue();
    }
}

void FakeBluetoothCentral::drain()
{
    // Waits on an empty task, which the queue reaches only after everything posted before it.
    if (m_queue)
        m_queue->runAndWait([] {});
}

QThread *FakeBluetoothCentral::queueThread() const
{
    // Stays null in manual mode, where there is no queue thread.
    QThread *thread = nullptr;
    if (m_queue)
        m_queue->runAndWait([&thread] { thread = QThread::currentThread(); });
    return thread;
}

void FakeBluetoothCentral::record(Call call)
{
    // The Call is captured by value and made mutable so its thread field can be filled where the
    // task runs; in manual mode that is the thread calling runQueue or advance.
    post([this, call]() mutable {
        call.thread = QThread::currentThread();
        std::lock_guard lock(m_mutex);
        m_calls.append(call);
    });
}

QList<FakeBluetoothCentral::Call> FakeBluetoothCentral::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

QList<FakeBluetoothCentral::Call> FakeBluetoothCentral::calls(const QString &op) const
{
    QList<Call> out;
    // Filters a copy taken by calls(), so the mutex is not held while comparing.
    for (const Call &call : calls()) {
        if (call.op == op)
            out.append(call);
    }
    return out;
}

void FakeBluetoothCentral::clearCalls()
{
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

namespace {
// The default, empty peripheral is for scan, which concerns no peripheral.
FakeBluetoothCentral::Call callOf(const char *op, const BluetoothCentral::Peripheral &peripheral = {})
{
    FakeBluetoothCentral::Call call;
    call.op = QString::fromLatin1(op);
    call.peripheral = peripheral;
    return call;
}
} // namespace

void FakeBluetoothCentral::scanForPeripherals()
{
    record(callOf("scan"));
}

void FakeBluetoothCentral::connect(const Peripheral &peripheral)
{
    record(callOf("connect", peripheral));
}

void FakeBluetoothCentral::cancelConnection(const Peripheral &peripheral)
{
    record(callOf("cancel", peripheral));
}

void FakeBluetoothCentral::discoverServices(const Peripheral &peripheral, const QList<QUuid> &uuids)
{
    Call call = callOf("services", peripheral);
    call.uuids = uuids;
    record(call);
}

void FakeBluetoothCentral::discoverCharacteristics(const Peripheral &peripheral, const Service &service,
                                                   const QList<QUuid> &uuids)
{
    Call call = callOf("characteristics", peripheral);
    call.service = service;
    call.uuids = uuids;
    record(call);
}

void FakeBluetoothCentral::setNotifyValue(const Peripheral &peripheral, const Characteristic &characteristic,
                                          bool enabled)
{
    Call call = callOf("notify", peripheral);
    call.characteristic = characteristic;
    call.enabled = enabled;
    record(call);
}

void FakeBluetoothCentral::writeValue(const Peripheral &peripheral, const Characteristic &characteristic,
                                      const QByteArray &value, WriteType type)
{
    Call call = callOf("write", peripheral);
    call.characteristic = characteristic;
    call.value = value;
    call.type = type;
    record(call);
}

BluetoothCentral::Peripheral FakeBluetoothCentral::makePeripheral(const std::optional<QString> &name,
                                                                  const QUuid &id)
{
    auto peripheral = std::make_shared<BluetoothPeripheral>(id, id.toString());
    peripheral->setName(name);
    return peripheral;
}

BluetoothCentral::Characteristic FakeBluetoothCentral::makeCharacteristic(const QUuid &uuid,
                                                                          quint8 properties)
{
    return std::make_shared<BluetoothCharacteristic>(uuid, properties, uuid.toString());
}

BluetoothCentral::Service FakeBluetoothCentral::makeService(const QUuid &uuid,
                                                            const QList<Characteristic> &characteristics)
{
    // The service's key is the uuid's text form, so two services made from one uuid share a key.
    auto service = std::make_shared<BluetoothService>();
    service->uuid = uuid;
    service->key = uuid.toString();
    service->characteristics = characteristics;
    return service;
}
