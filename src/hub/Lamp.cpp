/*
 * Keeps the lamp's mode in the preferences and sends power and colour commands to the connected
 * strip, if any. `cycle` stores the next mode and then sends that step's commands. The colour
 * timer and `bridgeChanged` act only in automatic mode, sending the sun's colour for the current
 * time and showing the lamp as on through the hub's bridge. Every power command goes through
 * `sendPower`, which records it and emits `powerChanged`.
 */
#include "hub/Lamp.h"

#include "hub/SensorBridge.h"
#include "hub/SensorStore.h"
#include "hub/StoredChoice.h"
#include "integrations/ledstrip/LEDStripController.h"
#include "model/SolarCalculator.h"
#include "platform/Preferences.h"
#include "platform/Scheduler.h"
#include "platform/SettingsKeys.h"

#include <QPointer>

using namespace std::chrono_literals;

namespace {
constexpr auto kColourInterval = 300s;
} // namespace

Lamp::Lamp(SensorStore &store, Preferences &preferences, Scheduler &scheduler, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_preferences(preferences)
    , m_scheduler(scheduler)
{
    m_mode = preferences.boolValue(SettingsKeys::ledAutoColor) ? Mode::automatic : Mode::off;
    // The callback checks a `QPointer`, so a tick that comes after the lamp is destroyed does
    // nothing.
    m_colourTimer = scheduler.schedule(kColourInterval, true, [self = QPointer<Lamp>(this)] {
        if (self)
            self->colourTick();
    });
    connect(&store, &SensorStore::bridgeChanged, this, &Lamp::bridgeChanged);
}

Lamp::~Lamp() = default;

bool Lamp::setMode(Mode mode)
{
    if (!storeChoice(m_preferences, SettingsKeys::ledAutoColor, mode == Mode::automatic))
        return false;
    if (m_mode != mode) {
        m_mode = mode;
        emit modeChanged();
    }
    return true;
}

bool Lamp::cycle()
{
    const Mode previous = m_mode;
    // The step goes off to on, on to automatic, and automatic to off.
    const Mode next = previous == Mode::off ? Mode::on : previous == Mode::on ? Mode::automatic : Mode::off;
    // The mode is stored before the strip is told: a mode that cannot be
    // stored leaves the strip and the tile as they are.
    if (!setMode(next))
        return false;
    // The switch looks at the previous mode, so previous `on` means the new mode is automatic and
    // the sun's colour is sent.
    switch (previous) {
    case Mode::off:
        if (m_strip) {
            sendPower(true);
            m_strip->setColorRGB(255, 255, 255);
        }
        break;
    case Mode::on: {
        const SolarCalculator::Color colour =
            SolarCalculator::currentColor(m_scheduler.now(), SolarCalculator::observer(m_preferences));
        if (m_strip) {
            sendPower(true);
            m_strip->setColorRGB(colour.r, colour.g, colour.b);
        }
        if (const auto &bridge = m_store.bridge())
            bridge->notifyLEDPowerOn();
        break;
    }
    case Mode::automatic:
        if (m_strip)
            sendPower(false);
        break;
    }
    return true;
}

void Lamp::setStrip(std::shared_ptr<LEDStripController> strip)
{
    m_strip = std::move(strip);
    // A new strip has been sent no power command yet, so `power()` stays empty until one is sent.
    m_power.reset();
}

void Lamp::setPower(bool on)
{
    if (!m_strip)
        return;
    sendPower(on);
    // Only switching off changes the mode; switching on keeps automatic as it is.
    if (!on)
        (void)setMode(Mode::off); // a failure is logged there; the strip is off all the same
}

void Lamp::setBrightness(int percent)
{
    if (m_strip)
        m_strip->setBrightness(percent);
}

void Lamp::setColor(float hue, float saturation)
{
    if (m_strip)
        m_strip->setColor(hue, saturation);
}

void Lamp::sendPower(bool on)
{
    // Every caller checks `m_strip` first; it must not be empty here.
    m_strip->setPower(on);
    m_power = on;
    emit powerChanged(on);
}

void Lamp::colourTick()
{
    // Unlike `bridgeChanged`, a tick sends the colour alone, never a power command.
    if (m_mode != Mode::automatic)
        return;
    const SolarCalculator::Color colour =
        SolarCalculator::currentColor(m_scheduler.now(), SolarCalculator::observer(m_preferences));
    if (m_strip)
        m_strip->setColorRGB(colour.r, colour.g, colour.b);
    if (const auto &bridge = m_store.bridge())
        bridge->notifyLEDPowerOn();
}

void Lamp::bridgeChanged()
{
    const auto &bridge = m_store.bridge();
    // When the bridge is taken away, nothing is sent.
    if (!bridge || m_mode != Mode::automatic)
        return;
    const SolarCalculator::Color colour =
        SolarCalculator::currentColor(m_scheduler.now(), SolarCalculator::observer(m_preferences));
    if (m_strip) {
        sendPower(true);
        m_strip->setColorRGB(colour.r, colour.g, colour.b);
    }
    bridge->notifyLEDPowerOn();
}
