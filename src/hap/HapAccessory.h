#pragma once

#include "hap/HapInformation.h"
#include "hap/HapService.h"

#include <QList>

#include <atomic>
#include <memory>
#include <mutex>

class HapValueEvents;
class HapWriteHandler;

enum class HapAccessoryKind { Bridge, Lightbulb, Thermometer, Television };

enum class HapLightbulbColour { None, HueSaturation };

// One input of a television: its name and the protocol's input source type
// (0 other, 1 home screen, 2 tuner, 3 HDMI, ...).
struct HapInputSource
{
    QString name;
    int type = 0;
};

// One accessory: an information record, a kind, services with stable instance
// identifiers (given in order when the accessory is made), the accessory
// identifier the device assigns, a reachable flag and a weakly held write
// handler. Its structure is fixed once made; values, the flag and the handler
// may change from any thread.
class HapAccessory
{
public:
    static std::shared_ptr<HapAccessory> bridge(const HapInformation &info);
    static std::shared_ptr<HapAccessory> lightbulb(const HapInformation &info,
                                                   QList<std::shared_ptr<HapService>> services,
                                                   HapLightbulbColour colour, bool dimmable);
    // Its own service is a Temperature Sensor with Current Temperature.
    static std::shared_ptr<HapAccessory> thermometer(const HapInformation &info,
                                                     QList<std::shared_ptr<HapService>> services);
    // A Television service, a Television Speaker named after the accessory
    // with " Speaker" appended, and one Input Source per input with the
    // identifiers 0, 1, 2... in list order.
    static std::shared_ptr<HapAccessory> television(const HapInformation &info,
                                                    const QList<HapInputSource> &inputs,
                                                    QList<std::shared_ptr<HapService>> services);

    HapAccessory(HapAccessoryKind kind, const HapInformation &info,
                 QList<std::shared_ptr<HapService>> services);
    HapAccessory(const HapAccessory &) = delete;
    HapAccessory &operator=(const HapAccessory &) = delete;

    HapAccessoryKind kind() const { return m_kind; }
    const HapInformation &information() const { return m_info; }
    // The accessory category of the advertisement (2 bridge, 5 lightbulb...).
    int category() const;
    // 0 until the device assigns one.
    int aid() const { return m_aid.load(); }
    const QList<std::shared_ptr<HapService>> &services() const { return m_services; }
    std::shared_ptr<HapService> service(HapServiceKind kind) const;
    // The characteristic with that instance identifier and its service.
    std::pair<std::shared_ptr<HapCharacteristic>, std::shared_ptr<HapService>> characteristic(int iid) const;
    int inputCount() const;

    bool isReachable() const { return m_reachable.load(); }
    // Passed on to a Bridging State service when the accessory carries one.
    void setReachable(bool reachable);

    void setWriteHandler(std::weak_ptr<HapWriteHandler> handler);
    std::shared_ptr<HapWriteHandler> writeHandler() const;

    // Used by the device.
    void setAid(int aid) { m_aid.store(aid); }
    void attach(std::shared_ptr<HapValueEvents> events);
    void valueChanged(const HapCharacteristic &characteristic, const QVariant &value);

private:
    HapAccessoryKind m_kind;
    HapInformation m_info;
    QList<std::shared_ptr<HapService>> m_services;
    std::atomic<int> m_aid{0};
    std::atomic<bool> m_reachable{true};
    mutable std::mutex m_mutex;
    std::weak_ptr<HapWriteHandler> m_handler;
    std::shared_ptr<HapValueEvents> m_events;
};
