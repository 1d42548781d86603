#pragma once

#include <QObject>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

class QThread;

// A serial queue on a thread of its own with a Qt event loop: tasks run one
// at a time in the order they were posted. Objects that must live on the
// queue's thread can be parented to context().
//
// The tasks wait in the queue's own list under its own lock; the event loop
// is only woken to run them. So every hand-off is ordered by a lock that
// thread checkers see, not only by Qt's event queue.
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
    QObject *context() const;

private:
    class Context;
    void runPosted();

    QThread *m_thread = nullptr;
    Context *m_context = nullptr;
    mutable std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;
    bool m_wakePending = false;
    bool m_stopped = false;
};
