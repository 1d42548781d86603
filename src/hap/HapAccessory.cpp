/*
 * Assembles accessories out of services, and services out of characteristics. The factory
 * functions build the accessory's own primary service and put it ahead of the caller's services.
 * The constructor then adds an information service in front of all of them and numbers every
 * service and characteristic. After that the structure stays fixed. Reachability, the write
 * handler and the value events can change from any thread. Characteristic changes come back
 * through valueChanged, which passes them to the attached events object once the device has
 * assigned an accessory identifier.
 */
#include "hap/HapAccessory.h"

#include "hap/HapValueEvents.h"

namespace {
using K = HapCharacteristicKind;

std::shared_ptr<HapCharacteristic> make(K kind, const QVariant &initial = {})
{
    return std::make_shared<HapCharacteristic>(kind, initial);
}

std::shared_ptr<HapService> makeService(HapServiceKind kind,
                                        QList<std::shared_ptr<HapCharacteristic>> characteristics)
{
    return std::make_shared<HapService>(kind, std::move(characteristics));
}

std::shared_ptr<HapService> informationService(const HapInformation &info)
{
    return makeService(HapServiceKind::AccessoryInformation,
                       {make(K::Identify), make(K::Manufacturer, info.manufacturer),
                        make(K::Model, info.model), make(K::Name, info.name),
                        make(K::SerialNumber, info.serialNumber),
                        make(K::FirmwareRevision, info.firmwareRevision)});
}

// Marks `primary` and puts it before the caller's services. The constructor later prepends the
// information service, so the primary service ends up second in the list.
QList<std::shared_ptr<HapService>> withPrimary(std::shared_ptr<HapService> primary,
                                               QList<std::shared_ptr<HapService>> further)
{
    primary->setPrimary(true);
    further.prepend(std::move(primary));
    return further;
}
} // namespace

HapAccessory::HapAccessory(HapAccessoryKind kind, const HapInformation &info,
                           QList<std::shared_ptr<HapService>> services)
    : m_kind(kind)
    , m_info(info)
    , m_services(std::move(services))
{
    // Instance identifiers start at 1 and run through each service and then its characteristics,
    // in list order. For a bridge this gives: information service 1, its six characteristics 2 to
    // 7, protocol service 8, Version 9.
    m_services.prepend(informationService(info));
    int iid = 1;
    for (const auto &s : m_services) {
        // The accessory is made through make_shared, so `this` stays valid for as long as the
        // services hold it.
        s->m_accessory = this;
        s->m_iid = iid++;
        for (const auto &c : s->m_characteristics)
            c->m_iid = iid++;
    }
}

std::shared_ptr<HapAccessory> HapAccessory::bridge(const HapInformation &info)
{
    auto protocol =
        makeService(HapServiceKind::ProtocolInformation, {make(K::Version, QStringLiteral("1.1.0"))});
    return std::make_shared<HapAccessory>(HapAccessoryKind::Bridge, info, QList{protocol});
}

std::shared_ptr<HapAccessory> HapAccessory::lightbulb(const HapInformation &info,
                                                      QList<std::shared_ptr<HapService>> services,
                                                      HapLightbulbColour colour, bool dimmable)
{
    // On starts false. Brightness (100) is added only when dimmable, and Hue and Saturation (both
    // 0) only for HueSaturation, so the list has one to four characteristics.
    QList<std::shared_ptr<HapCharacteristic>> characteristics{make(K::On, false)};
    if (dimmable)
        characteristics.append(make(K::Brightness, 100));
    if (colour == HapLightbulbColour::HueSaturation)
        characteristics << make(K::Hue, 0) << make(K::Saturation, 0);
    return std::make_shared<HapAccessory>(
        HapAccessoryKind::Lightbulb, info,
        withPrimary(makeService(HapServiceKind::Lightbulb, characteristics), std::move(services)));
}

std::shared_ptr<HapAccessory> HapAccessory::thermometer(const HapInformation &info,
                                                        QList<std::shared_ptr<HapService>> services)
{
    auto sensor = makeService(HapServiceKind::TemperatureSensor, {make(K::CurrentTemperature, 0)});
    return std::make_shared<HapAccessory>(HapAccessoryKind::Thermometer, info,
                                          withPrimary(sensor, std::move(services)));
}

std::shared_ptr<HapAccessory> HapAccessory::television(const HapInformation &info,
                                                       const QList<HapInputSource> &inputs,
                                                       QList<std::shared_ptr<HapService>> services)
{
    auto tv =
        makeService(HapServiceKind::Television,
                    {make(K::Active, 0), make(K::ActiveIdentifier, 0), make(K::ConfiguredName, info.name),
                     make(K::SleepDiscoveryMode, 1), make(K::RemoteKey)});
    auto speaker = makeService(HapServiceKind::TelevisionSpeaker,
                               {make(K::Name, info.name + QStringLiteral(" Speaker")), make(K::Mute, false),
                                make(K::Active, 1), make(K::VolumeControlType, 1), make(K::VolumeSelector)});
    // The order sets the identifiers: television service first, then speaker, inputs in list
    // order, and the caller's services last.
    QList<std::shared_ptr<HapService>> own{speaker};
    for (int i = 0; i < inputs.size(); ++i) {
        auto input = makeService(HapServiceKind::InputSource,
                                 {make(K::Name, inputs[i].name), make(K::ConfiguredName, inputs[i].name),
                                  make(K::InputSourceType, inputs[i].type), make(K::IsConfigured, 1),
                                  make(K::CurrentVisibilityState, 0), make(K::Identifier, i)});
        // Each input is linked from the television service by raw pointer; the shared pointer in
        // `own` keeps it alive inside the accessory.
        tv->addLinkedService(input.get());
        own.append(input);
    }
    own.append(std::move(services));
    return std::make_shared<HapAccessory>(HapAccessoryKind::Television, info,
                                          withPrimary(tv, std::move(own)));
}

int HapAccessory::category() const
{
    switch (m_kind) {
    case HapAccessoryKind::Bridge:
        return 2;
    case HapAccessoryKind::Lightbulb:
        return 5;
    case HapAccessoryKind::Thermometer:
        return 10;
    case HapAccessoryKind::Television:
        return 31;
    }
    // Reached only with a kind value outside the four enumerators.
    return 1;
}

std::shared_ptr<HapService> HapAccessory::service(HapServiceKind kind) const
{
    for (const auto &s : m_services)
        if (s->kind() == kind)
            return s;
    return nullptr;
}

std::pair<std::shared_ptr<HapCharacteristic>, std::shared_ptr<HapService>> HapAccessory::characteristic(
    int iid) const
{
    for (const auto &s : m_services)
        for (const auto &c : s->characteristics())
            if (c->iid() == iid)
                return {c, s};
    return {};
}

int HapAccessory::inputCount() const
{
    int n = 0;
    for (const auto &s : m_services)
        n += s->kind() == HapServiceKind::InputSource;
    return n;
}

void HapAccessory::setReachable(bool reachable)
{
    // The flag is stored even when no Bridging State service exists; it is forwarded only to
    // Bridging State services that carry a Reachable characteristic.
    m_reachable.store(reachable);
    for (const auto &s : m_services)
        if (s->kind() == HapServiceKind::BridgingState)
            if (auto c = s->characteristic(K::Reachable))
                (void)c->setValue(reachable); // a bool always fits Reachable
}

void HapAccessory::setWriteHandler(std::weak_ptr<HapWriteHandler> handler)
{
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

std::shared_ptr<HapWriteHandler> HapAccessory::writeHandler() const
{
    std::lock_guard lock(m_mutex);
    // Null once the handler's owner has released it, because only a weak reference is kept.
    return m_handler.lock();
}

void HapAccessory::attach(std::shared_ptr<HapValueEvents> events)
{
    std::lock_guard lock(m_mutex);
    m_events = std::move(events);
}

void HapAccessory::valueChanged(const HapCharacteristic &characteristic, const QVariant &value)
{
    // The events pointer is copied under the lock and published after releasing it, so publish
    // does not run while m_mutex is held.
    std::shared_ptr<HapValueEvents> events;
    {
        std::lock_guard lock(m_mutex);
        events = m_events;
    }
    // Before the device assigns an identifier, aid() is 0 and changes are not published.
    if (events && aid() > 0)
        events->publish(aid(), characteristic.iid(), value);
}
