/*
 * A chart card that plots several named sensor series, one spline per sensor, with a legend row
 * under the plot. The axis, earliest-time, average and tooltip overrides all derive from
 * m_seriesData. addLines fixes m_lineNames, which in turn drives the colours, the legend and
 * colorOf. setSeries replaces the data, sets the range, then redraws.
 */
#include "desktop/MultiSensorGraphCard.h"

#include "desktop/ChartPalette.h"
#include "desktop/CodePointOrder.h"
#include "desktop/TextStyle.h"

#include <QChartView>
#include <QHBoxLayout>
#include <QLabel>
#include <QSplineSeries>
#include <QVBoxLayout>

namespace {
constexpr int kChartHeight = 220;
constexpr int kLegendHeight = 22;
} // namespace

MultiSensorGraphCard::MultiSensorGraphCard(const QString &title, const SeriesMap &seriesData,
                                           TimeRange range, Clock clock, QWidget *parent)
    : ChartCard(title, range, kChartHeight - kLegendHeight, std::move(clock), parent),
      m_seriesData(seriesData)
{
    m_legend = new QWidget(this);
    m_legend->setFixedHeight(kLegendHeight);
    m_legendRow = new QHBoxLayout(m_legend);
    m_legendRow->setContentsMargins(0, 0, 0, 0);
    m_legendRow->setSpacing(12);
    column()->addWidget(m_legend);
    redraw();
}

QList<MultiSensorGraphCard::NamedPoint> MultiSensorGraphCard::allPoints(const SeriesMap &seriesData)
{
    QList<NamedPoint> points;
    // Every call gives each point a new UUID, so ids differ between calls for the same reading.
    for (auto it = seriesData.cbegin(); it != seriesData.cend(); ++it) {
        for (const DataPoint &point : it.value())
            points.append({QUuid::createUuid(), it.key(), point.timestamp, point.value});
    }
    return points;
}

std::optional<double> MultiSensorGraphCard::singleSensorAverage(const SeriesMap &seriesData)
{
    // Zero or several sensors give no average; a single sensor with an empty list also gives none,
    // through average.
    if (seriesData.size() != 1)
        return std::nullopt;
    return ChartCardScale::average(ChartCardScale::valuesOf(seriesData.cbegin().value()));
}

QList<MultiSensorGraphCard::NamedPoint> MultiSensorGraphCard::closestPoints(const SeriesMap &seriesData,
                                                                            const QDateTime &moment)
{
    QList<NamedPoint> result;
    // Sensors are visited in sorted name order rather than map order, so the tooltip lists them in
    // a stable order.
    for (const QString &name : CodePointOrder::sorted(seriesData.keys())) {
        if (const auto nearest = ChartCardScale::nearestPoint(seriesData.value(name), moment))
            result.append({QUuid::createUuid(), name, nearest->timestamp, nearest->value});
    }
    return result;
}
QStringList MultiSensorGraphCard::legendNames() const
{
    return m_lineNames;
}

QColor MultiSensorGraphCard::colorOf(const QString &name) const
{
    const qsizetype index = m_lineNames.indexOf(name);
    // A name without a line, such as a sensor with no points, gets an invalid QColor.
    return index < 0 ? QColor() : ChartPalette::categorical(index);
}

void MultiSensorGraphCard::setSeries(const SeriesMap &seriesData, TimeRange range)
{
    m_seriesData = seriesData;
    setRange(range);
    redraw();
}

QList<double> MultiSensorGraphCard::axisValues() const
{
    QList<double> values;
    for (const NamedPoint &point : allPoints(m_seriesData))
        values.append(point.value);
    return values;
}

std::optional<QDateTime> MultiSensorGraphCard::earliestTime() const
{
    std::optional<QDateTime> result;
    for (const NamedPoint &point : allPoints(m_seriesData)) {
        if (!result || point.timestamp < *result)
            result = point.timestamp;
    }
    return result;
}

QColor MultiSensorGraphCard::averageRuleColor() const
{
    return TextStyle::withOpacity(TextStyle::secondary(palette()), 0.6);
}

QColor MultiSensorGraphCard::averageLabelColor() const
{
    return TextStyle::secondary(palette());
}

void MultiSensorGraphCard::addLines(QChart *chart)
{
    // Lines split by sensor name. The palette goes to the names in code-point
    // order, so a sensor keeps its colour in both cards and across reloads
    // (the map's own order differs between maps).
    QHash<QString, QList<QPointF>> lines;
    for (const NamedPoint &point : allPoints(m_seriesData))
        lines[point.name].append(QPointF(double(point.timestamp.toMSecsSinceEpoch()), point.value));
    m_lineNames = CodePointOrder::sorted(lines.keys());
    // Sensors "b" and "a" sort to "a" then "b", so "a" takes blue (palette index 0) and "b" green.
    for (qsizetype i = 0; i < m_lineNames.size(); ++i) {
        auto *line = new QSplineSeries;
        line->setName(m_lineNames[i]);
        line->setPen(QPen(ChartPalette::categorical(i), 2));
        line->replace(lines.value(m_lineNames[i]));
        chart->addSeries(line);
    }
    rebuildLegend();
}

void MultiSensorGraphCard::rebuildLegend()
{
    // Skips while the legend row is not built; m_lineNames is already up to date for a later
    // rebuild.
    if (!m_legendRow)
        return;
    // Removes every item, including the previous stretch, and deletes the entry labels.
    while (QLayoutItem *item = m_legendRow->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const QFont caption = TextStyle::font(TextStyle::Style::caption2);
    for (qsizetype i = 0; i < m_lineNames.size(); ++i) {
        auto *entry = new QLabel(m_legend);
        entry->setFont(caption);
        entry->setText(QStringLiteral("<span style=\"color:%1\">●</span> %2")
                           .arg(ChartPalette::categorical(i).name(), m_lineNames[i].toHtmlEscaped()));
        m_legendRow->addWidget(entry);
    }
    m_legendRow->addStretch(1);
}

QList<ChartCardTooltip::Row> MultiSensorGraphCard::tooltipRows(const QDateTime &selected) const
{
    const QFont caption2 = TextStyle::font(TextStyle::Style::caption2);
    const QFont bold = TextStyle::font(TextStyle::Style::caption2, QFont::Bold);
    // The first row dates the selected position in the secondary colour.
    QList<ChartCardTooltip::Row> rows{{{{formatTime(selected), caption2, TextStyle::secondary(palette())}}}};
    for (const NamedPoint &point : closestPoints(m_seriesData, selected)) {
        rows.append({{{point.name, bold, TextStyle::primary(palette())},
                      {QString::asprintf("%.1f", point.value), caption2, TextStyle::primary(palette())}}});
    }
    return rows;
}
