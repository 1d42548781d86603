#include "hap/HapValueEvents.h"

#include <vector>

int HapValueEvents::subscribe(Listener listener)
{
    std::lock_guard lock(m_mutex);
    m_listeners.emplace(m_next, std::move(listener));
    return m_next++;
}

void HapValueEvents::unsubscribe(int id)
{
    std::lock_guard lock(m_mutex);
    m_listeners.erase(id);
}

void HapValueEvents::publish(int aid, int iid, const QVariant &value)
{
    // The lock stays held while listeners run, so a listener that calls `subscribe` or
    // `unsubscribe` on the same thread would lock the mutex again.
    std::lock_guard lock(m_mutex);
    for (const auto &[id, listener] : m_listeners)
        listener(aid, iid, value);
}
