#pragma once

#include "desktop/graphs/ChartCard.h"
#include "desktop/graphs/ChartPaletteAssignment.h"

#include <QHash>
#include <QUuid>

class FlowLayout;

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
    // The colour a sensor's line takes; an invalid colour leaves the choice to the card.
    using ColorOf = std::function<QColor(const QString &name)>;

    struct NamedPoint
    {
        QUuid id; // fresh for every point built
        QString name;
        QDateTime timestamp;
        double value = 0;
    };

    MultiSensorGraphCard(const QString &title, const SeriesMap &seriesData, TimeRange range, Clock clock = {},
                         QWidget *parent = nullptr);

    const SeriesMap &seriesData() const { return m_seriesData; }

    // Every point of every series: the map's own order, each series in list order.
    static QList<NamedPoint> allPoints(const SeriesMap &seriesData);
    // The mean of the one series when the map holds exactly one, non-empty.
    static std::optional<double> singleSensorAverage(const SeriesMap &seriesData);
    // Per sensor in ascending name order, its point nearest to `moment`;
    // sensors without points are left out.
    static QList<NamedPoint> closestPoints(const SeriesMap &seriesData, const QDateTime &moment);

    // The names in the legend (those with points), in code-point order.
    QStringList legendNames() const;
    // The colour of a name's line and legend entry; invalid for a name without a line.
    QColor colorOf(const QString &name) const;
    // The legend entries as shown (each a name, elided when very long).
    QList<QWidget *> legendEntries() const;

    // New fields for the card; the selection stays. Values that are not
    // finite are left out of the series. Without `colorOf` (or for a name it
    // has no colour for) the card assigns the palette over its own lines by
    // the sensors' colour rule (ChartPaletteAssignment).
    void setSeries(const SeriesMap &seriesData, TimeRange range, ColorOf colorOf = {});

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
    QHash<QString, QColor> m_lineColors;
    ColorOf m_colorOf;
    ChartPaletteAssignment m_ownColors;
    QStringList m_legendShown;
    QWidget *m_legend = nullptr;
    FlowLayout *m_legendRow = nullptr;
};
