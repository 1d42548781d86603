#pragma once

#include <QVariant>

#include <functional>
#include <map>
#include <mutex>

// Carries the values the program sets to whoever serves controllers (the
// server posts them to its own thread). Listeners are called on the thread
// that set the value and must not block.
class HapValueEvents
{
public:
    using Listener = std::function<void(int aid, int iid, const QVariant &value)>;

    int subscribe(Listener listener);
    void unsubscribe(int id);
    void publish(int aid, int iid, const QVariant &value);

private:
    std::mutex m_mutex;
    std::map<int, Listener> m_listeners;
    int m_next = 1;
};
