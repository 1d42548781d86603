#pragma once

#include "desktop/graphs/ChartCard.h"

#include <QColor>

// One history series in one colour (the per-sensor graph's temperature and
// humidity cards), with its average line and a tooltip that dates the
// reading nearest to the selection.
class GraphCard : public ChartCard
{
    Q_OBJECT
public:
    using DataPoint = ChartCardScale::DataPoint;

    GraphCard(const QString &title, const QList<DataPoint> &points, const QColor &color, TimeRange range,
              Clock clock = {}, QWidget *parent = nullptr);

    const QList<DataPoint> &points() const { return m_points; }
    QColor color() const { return m_color; }
    std::optional<double> average() const;

    // New fields for the card; the selection stays. Values that are not
    // finite are left out of the series.
    void setSeries(const QList<DataPoint> &points, TimeRange range);

protected:
    QList<double> axisValues() const override;
    std::optional<QDateTime> earliestTime() const override;
    std::optional<double> averageValue() const override { return average(); }
    QColor averageRuleColor() const override;
    QColor averageLabelColor() const override;
    void addLines(QChart *chart) override;
    QList<ChartCardTooltip::Row> tooltipRows(const QDateTime &selected) const override;
    qreal tooltipRowSpacing() const override { return 2; }

private:
    QList<DataPoint> m_points;
    QColor m_color;
};
