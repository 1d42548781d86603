/*
 * Turns each controller write that arrives on the accessory server's thread into a self-contained
 * copy and posts it to the scheduler, which runs the bridge's handleWrite later, if the bridge
 * still exists then.
 */
#include "publishing/HomeKitBridgeWrite.h"

#include "hap/HapCharacteristic.h"
#include "platform/Scheduler.h"
#include "publishing/HomeKitBridge.h"

HomeKitBridgeWriteRelay::HomeKitBridgeWriteRelay(Scheduler &scheduler, std::weak_ptr<HomeKitBridge> bridge)
    : m_scheduler(scheduler)
    , m_bridge(std::move(bridge))
{
}

void HomeKitBridgeWriteRelay::characteristicWritten(const std::shared_ptr<HapCharacteristic> &characteristic,
                                                    const std::shared_ptr<HapService> &service,
                                                    const std::shared_ptr<HapAccessory> &accessory,
                                                    const QVariant &value)
{
    if (!characteristic || !service || !accessory)
        return;
    HomeKitBridgeWrite write{accessory.get(), service->kind(), characteristic->kind(), value};
    // The posted task holds only the weak pointer and the copied write, never the characteristic
    // or service; lock() drops the write when the bridge is destroyed before the task runs.
    m_scheduler.post([bridge = m_bridge, write = std::move(write)] {
        if (auto b = bridge.lock())
            b->handleWrite(write);
    });
}
