#pragma once

#include "hap/HapCharacteristic.h"

#include <QList>
#include <QString>

#include <memory>

class HapAccessory;

enum class HapServiceKind {
    AccessoryInformation,
    ProtocolInformation,
    Lightbulb,
    TemperatureSensor,
    HumiditySensor,
    Battery,
    Television,
    TelevisionSpeaker,
    InputSource,
    BridgingState,
};

// One service of an accessory with its characteristics. The set of
// characteristics is fixed when the service is made.
class HapService
{
public:
    HapService(HapServiceKind kind, QList<std::shared_ptr<HapCharacteristic>> characteristics);
    HapService(const HapService &) = delete;
    HapService &operator=(const HapService &) = delete;

    // A Humidity Sensor service with Current Relative Humidity.
    static std::shared_ptr<HapService> humiditySensor();
    // A Battery service with Battery Level, Charging State ("not chargeable")
    // and Status Low Battery.
    static std::shared_ptr<HapService> battery();
    // A Bridging State service with Reachable (true).
    static std::shared_ptr<HapService> bridgingState();

    HapServiceKind kind() const { return m_kind; }
    QString type() const; // short HomeKit UUID, upper-case hexadecimal
    int iid() const { return m_iid; }
    bool isPrimary() const { return m_primary; }
    HapAccessory *accessory() const { return m_accessory; }
    const QList<std::shared_ptr<HapCharacteristic>> &characteristics() const { return m_characteristics; }
    // The first characteristic of that kind, or null.
    std::shared_ptr<HapCharacteristic> characteristic(HapCharacteristicKind kind) const;
    const QList<HapService *> &linkedServices() const { return m_linked; }

    void setPrimary(bool primary) { m_primary = primary; }
    void addLinkedService(HapService *service) { m_linked.append(service); }

private:
    friend class HapAccessory;

    HapServiceKind m_kind;
    QList<std::shared_ptr<HapCharacteristic>> m_characteristics;
    QList<HapService *> m_linked;
    HapAccessory *m_accessory = nullptr;
    int m_iid = 0;
    bool m_primary = false;
};
