#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

// A replaceable callback slot. Setting it replaces the callback, setting it
// empty removes it; both are safe from any thread while another thread
// invokes it. An invocation sees the old or the new callback whole, and the
// callback it runs stays alive until it returns, also when it is replaced
// meanwhile (even from inside itself).
template <typename... Args>
class BLECentralDelegateHook
{
public:
    using Callback = std::function<void(Args...)>;

    void set(Callback callback)
    {
        std::shared_ptr<const Callback> next;
        if (callback)
            next = std::make_shared<const Callback>(std::move(callback));
        std::shared_ptr<const Callback> previous;
        {
            std::lock_guard lock(m_mutex);
            previous = std::exchange(m_callback, std::move(next));
        }
        // `previous` (and what its callback captured) is released outside the lock.
    }
    void clear() { set(Callback()); }

    bool isSet() const
    {
        std::lock_guard lock(m_mutex);
        return m_callback != nullptr;
    }

    // Calls the callback when the slot holds one.
    void operator()(Args... args) const
    {
        std::shared_ptr<const Callback> callback;
        {
            std::lock_guard lock(m_mutex);
            callback = m_callback;
        }
        if (callback)
            (*callback)(args...);
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const Callback> m_callback;
};
