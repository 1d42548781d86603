#pragma once

#include "desktop/panel/PanelTile.h"
#include "model/SensorReading.h"

class BatteryView;
class ElidedLabel;
class QLabel;

// A sensor's tile: display name with a battery gauge (thermo-hygrometers) or
// a mains-power symbol (everything else), the temperature coloured by band,
// the humidity, and either the signal strength (while Shift is held) or the
// time the sensor was last heard when that is more than a minute ago.
class SensorCell : public PanelTile
{
    Q_OBJECT
public:
    // `now` is the moment of drawing.
    SensorCell(const SensorReading &sensor, bool showRSSI, const QDateTime &now, QWidget *parent = nullptr);

    const SensorReading &sensor() const { return m_sensor; }
    // Shows a newer reading of the same sensor (or the Shift state) in place,
    // so a press on the tile outlives the update.
    void setReading(const SensorReading &sensor, bool showRSSI, const QDateTime &now);

    QString temperatureText() const;
    QColor temperatureColor() const { return tempColor(m_sensor.tempF); }
    QString humidityText() const;
    // What follows the "·" separator of the info row; empty when nothing does.
    QString infoText() const;
    bool showsBattery() const;

    // Cool blue below 69.95 °F (also for a value that is not a number), then
    // green, orange from 74.95 and red from 79.95.
    static QColor tempColor(double tempF);

private:
    SensorReading m_sensor;
    BatteryView *m_batteryView = nullptr;
    ElidedLabel *m_temperature = nullptr;
    ElidedLabel *m_humidity = nullptr;
    QLabel *m_separator = nullptr;
    ElidedLabel *m_info = nullptr;
    bool m_battery = false;
};
