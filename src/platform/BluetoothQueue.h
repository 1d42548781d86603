#pragma once

#include <QObject>

#include <chrono>
#include <functional>
#include <mutex>

class QThread;

// A serial queue on a thread of its own with a Qt event loop: tasks run one
// at a time in the order they were posted. Objects that must live on the
// queue's thread can be parented to context().
class BluetoothQueue
{
public:
    explicit BluetoothQueue(const QString &label);
    ~BluetoothQueue(); // stop()
    BluetoothQueue(const BluetoothQueue &) = delete;
    BluetoothQueue &operator=(const BluetoothQueue &) = delete;

    void post(std::function<void()> task);
    void postAfter(std::chrono::milliseconds delay, std::function<void()> task);
    // Runs `task` on the queue and waits for it. Only the owner calls it (the
    // thread that also stops the queue), never from the queue itself.
    void runAndWait(std::function<void()> task);
    // Drops the queued tasks and joins the thread; later posts are ignored.
    void stop();

    bool isCurrentThread() const;
    QObject *context() const { return m_context; }

private:
    QThread *m_thread = nullptr;
    QObject *m_context = nullptr;
    mutable std::mutex m_mutex;
    bool m_stopped = false;
};
