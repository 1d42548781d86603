#pragma once

#include "desktop/ChartCard.h"

#include <QHash>
#include <QUuid>

class QHBoxLayout;

// One line per sensor, coloured per sensor with a legend below the plot (the
// all-sensors graph's temperature and humidity cards). The average line is
// drawn only while exactly one sensor is shown; the tooltip dates the
// selected position and lists each sensor's nearest reading.
class MultiSensorGraphCard : public ChartCard
{
    Q_OBJECT
public:
    using DataPoint = ChartCardScale::DataPoint;
    using SeriesMap = QHash<QString, QList<DataPoint>>;

    struct NamedPoint
    {
        QUuid id; // fresh for every point built
        QString name;
        QDateTime timestamp;
        double value = 0;
    };

    MultiSensorGraphCard(const QString &title, const SeriesMap &seriesData, TimeRange range,
                         Clock clock = {}, QWidget *parent = nullptr);

    const SeriesMap &seriesData() const { return m_seriesData; }

    // Every point of every series: the map's own order, each series in list order.
    static QList<NamedPoint> allPoints(const SeriesMap &seriesData);
    // The mean of the one series when the map holds exactly one, non-empty.
    static std::optional<double> singleSensorAverage(const SeriesMap &seriesData);
    // Per sensor in ascending name order, its point nearest to `moment`;
    // sensors without points are left out.
    static QList<NamedPoint> closestPoints(const SeriesMap &seriesData, const QDateTime &moment);

    // The names in the legend (those with points), in code-point order, which
    // is also the order they take the palette's colours.
    QStringList legendNames() const;
    QColor colorOf(const QString &name) const;

    // New fields for the card; the selection stays.
    void setSeries(const SeriesMap &seriesData, TimeRange range);

protected:
    QList<double> axisValues() const override;
    std::optional<QDateTime> earliestTime() const override;
    std::optional<double> averageValue() const override { return singleSensorAverage(m_seriesData); }
    QColor averageRuleColor() const override;
    QColor averageLabelColor() const override;
    void addLines(QChart *chart) override;
    QList<ChartCardTooltip::Row> tooltipRows(const QDateTime &selected) const override;
    qreal tooltipRowSpacing() const override { return 3; }

private:
    void rebuildLegend();

    SeriesMap m_seriesData;
    QStringList m_lineNames;
    QWidget *m_legend = nullptr;
    QHBoxLayout *m_legendRow = nullptr;
};
