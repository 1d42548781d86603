#pragma once

#include "desktop/panel/PanelTile.h"
#include "hub/Lamp.h"
#include "model/SensorReading.h"
#include "model/SolarCalculator.h"

class ElidedLabel;
class QLabel;

// The LED strip's tile: its name, a bulb coloured by mode and the mode line
// ("Off", "On", or "Sunset " and today's sunset time in automatic mode).
class DeviceCell : public PanelTile
{
    Q_OBJECT
public:
    using Mode = Lamp::Mode;

    // `now` is the moment of drawing; `observer` is where the sun is judged from.
    DeviceCell(const DeviceReading &device, Mode mode, const QDateTime &now,
               const SolarCalculator::Observer &observer, QWidget *parent = nullptr);

    // Shows the strip's newer state in place.
    void setState(const DeviceReading &device, Mode mode, const QDateTime &now,
                  const SolarCalculator::Observer &observer);

    QString modeText() const;
    QString symbolName() const { return m_symbol; }
    QColor symbolColor() const { return m_symbolColor; }

    // The sunset of `now`'s day as "h:mm a" in the user's locale; "Auto" when
    // the sun does not set that day.
    static QString sunsetLabel(const QDateTime &now, const SolarCalculator::Observer &observer);

private:
    QString m_symbol;
    QColor m_symbolColor;
    QLabel *m_bulb = nullptr;
    ElidedLabel *m_mode = nullptr;
};
