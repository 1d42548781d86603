#include "platform/BluetoothQueue.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <QTimer>

#include <condition_variable>

// Lives on the queue's thread; a posted wake-up event makes it run the tasks.
class BluetoothQueue::Context final : public QObject
{
public:
    explicit Context(BluetoothQueue *queue)
        : m_queue(queue)
    {
    }

protected:
    void customEvent(QEvent *) override { m_queue->runPosted(); }

private:
    BluetoothQueue *m_queue;
};

BluetoothQueue::BluetoothQueue(const QString &label)
    : m_thread(new QThread)
    , m_context(new Context(this))
{
    m_thread->setObjectName(label);
    m_context->moveToThread(m_thread);
    // Deleted on its own thread as the thread ends, with every timer it owns.
    QObject::connect(m_thread, &QThread::finished, m_context, &QObject::deleteLater);
    m_thread->start();
}

BluetoothQueue::~BluetoothQueue()
{
    stop();
    delete m_thread;
}

void BluetoothQueue::post(std::function<void()> task)
{
    QEvent *wake = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return;
        m_tasks.push_back(std::move(task));
        if (!m_wakePending) {
            m_wakePending = true;
            wake = new QEvent(QEvent::User);
        }
    }
    if (wake)
        QCoreApplication::postEvent(m_context, wake);
}

void BluetoothQueue::runPosted()
{
    // Runs the tasks present now; tasks they post get their own wake-up, so
    // the thread's other events (D-Bus replies, timers) are not starved.
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(m_mutex);
        batch.swap(m_tasks);
        m_wakePending = false;
    }
    for (auto &task : batch)
        task();
}

void BluetoothQueue::postAfter(std::chrono::milliseconds delay, std::function<void()> task)
{
    QObject *context = m_context;
    post([context, delay, task = std::move(task)]() mutable {
        QTimer::singleShot(delay, context, std::move(task));
    });
}

void BluetoothQueue::runAndWait(std::function<void()> task)
{
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return;
    }
    post([&] {
        task();
        std::lock_guard lock(doneMutex);
        done = true;
        doneChanged.notify_all();
    });
    // Only the owner stops the queue, and it is the one waiting here, so the
    // thread keeps running until the task is done.
    std::unique_lock lock(doneMutex);
    doneChanged.wait(lock, [&] { return done; });
}

void BluetoothQueue::stop()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return;
        m_stopped = true;
        m_tasks.clear();
    }
    m_thread->quit();
    m_thread->wait();
}

bool BluetoothQueue::isCurrentThread() const
{
    return QThread::currentThread() == m_thread;
}

QObject *BluetoothQueue::context() const
{
    return m_context;
}
