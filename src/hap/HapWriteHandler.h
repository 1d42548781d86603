#pragma once

#include <QVariant>

#include <memory>

class HapAccessory;
class HapCharacteristic;
class HapService;

// Told of every controller write to a characteristic of the accessories it
// handles. Called on the server's thread after the value is stored, with no
// lock of the server held; `value` may be invalid (absent).
class HapWriteHandler
{
public:
    virtual ~HapWriteHandler() = default;
    virtual void characteristicWritten(const std::shared_ptr<HapCharacteristic> &characteristic,
                                       const std::shared_ptr<HapService> &service,
                                       const std::shared_ptr<HapAccessory> &accessory,
                                       const QVariant &value) = 0;
};
