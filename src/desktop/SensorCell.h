#pragma once

#include "model/SensorReading.h"
#include "desktop/PanelTile.h"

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
    QLabel *m_temperature = nullptr;
    QLabel *m_humidity = nullptr;
    QLabel *m_info = nullptr;
    bool m_battery = false;
};
