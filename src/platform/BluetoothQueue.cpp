#include "platform/BluetoothQueue.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

BluetoothQueue::BluetoothQueue(const QString &label)
    : m_thread(new QThread), m_context(new QObject)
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
    std::lock_guard lock(m_mutex);
    if (m_stopped)
        return;
    QMetaObject::invokeMethod(m_context, std::move(task), Qt::QueuedConnection);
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
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return;
    }
    // Not under the lock: the task may post. Only the owner stops the queue,
    // and it is the one waiting here, so the thread still runs.
    QMetaObject::invokeMethod(m_context, std::move(task), Qt::BlockingQueuedConnection);
}

void BluetoothQueue::stop()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return;
        m_stopped = true;
    }
    m_thread->quit();
    m_thread->wait();
}

bool BluetoothQueue::isCurrentThread() const
{
    return QThread::currentThread() == m_thread;
}
