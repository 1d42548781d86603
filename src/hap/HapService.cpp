/*
 * Builds services from a kind and a fixed list of shared characteristics, and gives each
 * characteristic a pointer back to its service. It also looks up characteristics by kind and maps
 * each kind to its short type string. Each factory function makes one service whose
 * characteristics start at fixed values.
 */
#include "hap/HapService.h"

namespace {
using K = HapCharacteristicKind;

std::shared_ptr<HapCharacteristic> make(K kind, const QVariant &initial = {})
{
    return std::make_shared<HapCharacteristic>(kind, initial);
}
} // namespace

HapService::HapService(HapServiceKind kind, QList<std::shared_ptr<HapCharacteristic>> characteristics)
    : m_kind(kind)
    , m_characteristics(std::move(characteristics))
{
    // The stored pointer is the raw `this`. The deleted copy constructor also suppresses the
    // implicit move, so a service never changes address after this point.
    for (const auto &c : m_characteristics)
        c->m_service = this;
}

std::shared_ptr<HapService> HapService::humiditySensor()
{
    return std::make_shared<HapService>(HapServiceKind::HumiditySensor,
                                        QList{make(K::CurrentRelativeHumidity, 0)});
}

std::shared_ptr<HapService> HapService::battery()
{
    // Charging State starts at 2, which the header describes as "not chargeable".
    return std::make_shared<HapService>(
        HapServiceKind::Battery,
        QList{make(K::BatteryLevel, 0), make(K::ChargingState, 2), make(K::StatusLowBattery, 0)});
}

std::shared_ptr<HapService> HapService::bridgingState()
{
    return std::make_shared<HapService>(HapServiceKind::BridgingState, QList{make(K::Reachable, true)});
}

QString HapService::type() const
{
    switch (m_kind) {
    case HapServiceKind::AccessoryInformation:
        return QStringLiteral("3E");
    case HapServiceKind::ProtocolInformation:
        return QStringLiteral("A2");
    case HapServiceKind::Lightbulb:
        return QStringLiteral("43");
    case HapServiceKind::TemperatureSensor:
        return QStringLiteral("8A");
    case HapServiceKind::HumiditySensor:
        return QStringLiteral("82");
    case HapServiceKind::Battery:
        return QStringLiteral("96");
    case HapServiceKind::Television:
        return QStringLiteral("D8");
    case HapServiceKind::TelevisionSpeaker:
        return QStringLiteral("113");
    case HapServiceKind::InputSource:
        return QStringLiteral("D9");
    case HapServiceKind::BridgingState:
        return QStringLiteral("62");
    }
    // Reached only when `m_kind` holds a value outside the listed enumerators; the caller then
    // gets an empty string.
    return {};
}

std::shared_ptr<HapCharacteristic> HapService::characteristic(HapCharacteristicKind kind) const
{
    // Searches in list order, so when two characteristics share a kind the earlier one wins.
    for (const auto &c : m_characteristics)
        if (c->kind() == kind)
            return c;
    return nullptr;
}
