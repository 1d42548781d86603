#pragma once

#include <QObject>

#include <memory>
#include <optional>

class LEDStripController;
class Preferences;
class ScheduledTimer;
class Scheduler;
class SensorStore;

// The LED strip as the user knows it: its mode (off, on, or the colour of
// the time of day) and the connected strip's controller, whether or not
// HomeKit runs. The panel, the colour timer and HomeKit's writes all drive
// the strip through it; the HomeKit lamp only mirrors it, through
// powerChanged() and the hub's bridge.
//
// The mode is kept in "ledAutoColor" as whether it is automatic, so only the
// automatic mode survives a restart. In automatic mode the strip is switched
// on with the sun's colour when a bridge is attached to the hub, and gets the
// colour alone every 300 s; in the other modes nothing here sends anything by
// itself. Main thread only.
class Lamp : public QObject
{
    Q_OBJECT
public:
    enum class Mode { off, on, automatic };
    Q_ENUM(Mode)

    // Reads the stored mode and starts the colour timer. `store` is the hub
    // whose bridge shows the lamp.
    Lamp(SensorStore &store, Preferences &preferences, Scheduler &scheduler, QObject *parent = nullptr);
    ~Lamp() override;

    Mode mode() const { return m_mode; }
    // Stores whether the new mode is automatic first; when that cannot be
    // stored (a line says why) nothing changes and the answer is false.
    bool setMode(Mode mode);

    // The panel's tile: off -> on (white) -> automatic (the sun's colour) ->
    // off, sending the step's commands to a connected strip. False, and
    // nothing sent, when the new mode could not be stored.
    bool cycle();

    // The connected strip (the Bluetooth scanner's), or none.
    const std::shared_ptr<LEDStripController> &strip() const { return m_strip; }
    // An empty pointer: the strip is gone.
    void setStrip(std::shared_ptr<LEDStripController> strip);
    // The last power command the connected strip was sent, if any.
    std::optional<bool> power() const { return m_power; }

    // HomeKit's writes; nothing without a strip. Switching off also leaves
    // the automatic mode.
    void setPower(bool on);
    void setBrightness(int percent);
    void setColor(float hue, float saturation);

signals:
    void modeChanged();
    // Every power command sent to the strip, whoever asked for it.
    void powerChanged(bool on);

private:
    void sendPower(bool on);
    void colourTick();
    // A bridge was attached to the hub (or taken away).
    void bridgeChanged();

    SensorStore &m_store;
    Preferences &m_preferences;
    Scheduler &m_scheduler;
    Mode m_mode = Mode::off;
    std::shared_ptr<LEDStripController> m_strip;
    std::optional<bool> m_power;
    std::unique_ptr<ScheduledTimer> m_colourTimer;
};
