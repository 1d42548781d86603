/*
 * A chart card for one series. It keeps only the finite points, answers ChartCard's hooks for axis
 * values, earliest time and average, and draws one line in its colour. It also builds a two-row
 * tooltip. Both the constructor and setSeries filter the points, then redraw.
 */
#include "desktop/graphs/GraphCard.h"

#include "desktop/widgets/TextStyle.h"

GraphCard::GraphCard(const QString &title, const QList<DataPoint> &points, const QColor &color,
                     TimeRange range, Clock clock, QWidget *parent)
    : ChartCard(title, range, 180, std::move(clock), parent)
    , m_points(ChartCardScale::finitePoints(points))
    , m_color(color)
{
    redraw();
}

std::optional<double> GraphCard::average() const
{
    return ChartCardScale::average(ChartCardScale::valuesOf(m_points));
}

void GraphCard::setSeries(const QList<DataPoint> &points, TimeRange range)
{
    m_points = ChartCardScale::finitePoints(points);
    setRange(range);
    redraw();
}

QList<double> GraphCard::axisValues() const
{
    return ChartCardScale::valuesOf(m_points);
}

std::optional<QDateTime> GraphCard::earliestTime() const
{
    return ChartCardScale::earliest(m_points);
}

QColor GraphCard::averageRuleColor() const
{
    return TextStyle::withOpacity(m_color, 0.5);
}

QColor GraphCard::averageLabelColor() const
{
    return TextStyle::withOpacity(m_color, 0.7);
}

void GraphCard::addLines(QChart *chart)
{
    QList<QPointF> xy;
    xy.reserve(m_points.size());
    for (const DataPoint &point : m_points)
        xy.append(QPointF(double(point.timestamp.toMSecsSinceEpoch()), point.value));
    addLine(chart, QStringLiteral("Value"), xy, m_color);
}

QList<ChartCardTooltip::Row> GraphCard::tooltipRows(const QDateTime &selected) const
{
    const auto nearest = ChartCardScale::nearestPoint(m_points, selected);
    // When nearestPoint finds no point, for example in an empty series, the tooltip gets no rows.
    if (!nearest)
        return {};
    const QFont caption2 = TextStyle::font(TextStyle::Style::caption2);
    const QFont bold = TextStyle::font(TextStyle::Style::caption2, QFont::Bold);
    // The heading row is the reading's time; the body row is its value with one decimal, so 21.46
    // shows as "21.5". Each row has one span, so ChartCardTooltip never elides it.
    return {
        {{{formatTime(nearest->timestamp), caption2, TextStyle::secondary(palette())}}},
        {{{QString::asprintf("%.1f", nearest->value), bold, TextStyle::primary(palette())}}},
    };
}
