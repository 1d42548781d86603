#pragma once

#include "hap/HapCharacteristicTraits.h"
#include "hap/HapService.h"
#include "hap/HapWriteHandler.h"

#include <QVariant>

#include <memory>

class HomeKitBridge;
class Scheduler;

// One controller write as the bridge carries it out on the main thread: the
// accessory's identity (compared, never dereferenced), the kind of the
// written characteristic and of its service, and the stored new value
// (invalid when absent).
struct HomeKitBridgeWrite
{
    const HapAccessory *accessory = nullptr;
    HapServiceKind service = HapServiceKind::AccessoryInformation;
    HapCharacteristicKind characteristic = HapCharacteristicKind::Identify;
    QVariant value;
};

// The bridge's write handler on the accessory server's thread: it copies the
// write and hands it to the main thread, in the order of arrival, and touches
// nothing of the bridge. The bridge is held weakly, so a write that arrives
// after the bridge is gone is dropped.
class HomeKitBridgeWriteRelay final : public HapWriteHandler
{
public:
    HomeKitBridgeWriteRelay(Scheduler &scheduler, std::weak_ptr<HomeKitBridge> bridge);

    void characteristicWritten(const std::shared_ptr<HapCharacteristic> &characteristic,
                               const std::shared_ptr<HapService> &service,
                               const std::shared_ptr<HapAccessory> &accessory,
                               const QVariant &value) override;

private:
    Scheduler &m_scheduler;
    const std::weak_ptr<HomeKitBridge> m_bridge;
};
