#pragma once

#include "desktop/graphs/GraphWindowBase.h"

class GraphCard;

// The history of one sensor: temperature and humidity in two chart cards, or
// the "No Data" placeholder while there are no temperature readings in the
// chosen range.
class GraphWindow : public GraphWindowBase
{
    Q_OBJECT
public:
    using DataPoint = SensorDatabase::DataPoint;

    GraphWindow(const QString &sensorName, SensorDatabase &database, Scheduler &scheduler,
                QWidget *parent = nullptr);

    const QString &sensorName() const { return m_sensorName; }
    const QList<DataPoint> &tempPoints() const { return m_tempPoints; }
    const QList<DataPoint> &humidityPoints() const { return m_humidityPoints; }
    GraphCard *temperatureCard() const { return m_temperatureCard; }
    GraphCard *humidityCard() const { return m_humidityCard; }

protected:
    std::function<Read()> reader(TimeRange range) const override;
    void apply(Read read) override;
    void redraw() override;

private:
    QString m_sensorName;
    QList<DataPoint> m_tempPoints;
    QList<DataPoint> m_humidityPoints;
    GraphCard *m_temperatureCard = nullptr;
    GraphCard *m_humidityCard = nullptr;
};
