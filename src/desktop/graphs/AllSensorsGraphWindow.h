#pragma once

#include "desktop/graphs/ChartPaletteAssignment.h"
#include "desktop/graphs/GraphWindowBase.h"

#include <QHash>
#include <QSet>
#include <QStringList>

class MultiSensorGraphCard;
class FlowLayout;
class QPushButton;

// The history of every sensor with readings in the chosen range: one line
// per sensor in two multi-sensor cards, and a row of chips that hide and
// show single sensors without reloading.
class AllSensorsGraphWindow : public GraphWindowBase
{
    Q_OBJECT
public:
    using SeriesMap = QHash<QString, QList<SensorDatabase::DataPoint>>;

    explicit AllSensorsGraphWindow(SensorDatabase &database, Scheduler &scheduler, QWidget *parent = nullptr);

    const SeriesMap &tempData() const { return m_tempData; }
    const SeriesMap &humidityData() const { return m_humidityData; }
    const QSet<QString> &hiddenSensors() const { return m_hiddenSensors; }

    // The keys of both maps, once each, in code-point order.
    QStringList allSensorNames() const;
    SeriesMap visibleTemp() const;
    SeriesMap visibleHumidity() const;

    // The chip of a name; none when the name has no chip.
    QPushButton *chip(const QString &name) const;
    QStringList chipNames() const;
    bool chipRowVisible() const;
    // The colour the sensor is drawn in, on its chip and in both cards, and
    // on the web dashboard (ChartPaletteAssignment).
    QColor colorOf(const QString &name) const;
    // The chip's click: hides a shown sensor, shows a hidden one.
    void toggleSensor(const QString &name);

    MultiSensorGraphCard *temperatureCard() const { return m_temperatureCard; }
    MultiSensorGraphCard *humidityCard() const { return m_humidityCard; }

protected:
    std::function<Read()> reader(TimeRange range) const override;
    void apply(Read read) override;
    void redraw() override;

private:
    void rebuildChips();
    SeriesMap visible(const SeriesMap &data) const;

    SeriesMap m_tempData;
    SeriesMap m_humidityData;
    QStringList m_historyNames;
    QSet<QString> m_hiddenSensors;
    ChartPaletteAssignment m_colors;
    QWidget *m_chipBox = nullptr;
    FlowLayout *m_chipRow = nullptr;
    QHash<QString, QPushButton *> m_chips;
    QStringList m_chipOrder;
    QSet<QString> m_chipsHidden;
    MultiSensorGraphCard *m_temperatureCard = nullptr;
    MultiSensorGraphCard *m_humidityCard = nullptr;
};
