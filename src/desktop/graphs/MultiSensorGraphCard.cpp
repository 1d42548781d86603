/*
 * Draws one line per sensor on a ChartCard, with a colour for each sensor and a wrapping legend
 * below the plot. The constructor and setSeries both store a finite-only copy of the given map,
 * then call redraw. addLines receives the chart to fill. It turns each stored series into points,
 * fixes the sorted names and their colours, and then rebuilds the legend from those names. The
 * base card's overrides for axes, earliest time, average and tooltip all read m_seriesData.
 * legendNames and colorOf report what the last addLines produced.
 */
#include "desktop/graphs/MultiSensorGraphCard.h"

#include "desktop/widgets/CodePointOrder.h"
#include "desktop/widgets/FlowLayout.h"
#include "desktop/widgets/PlainText.h"
#include "desktop/widgets/TextStyle.h"

#include <QChartView>
#include <QLabel>
#include <QVBoxLayout>

namespace {
// The base card gets 220 - 22 = 198 for its chart, leaving one legend row's height of the card's
// 220.
constexpr int kChartHeight = 220;
constexpr int kLegendRowHeight = 22;
// A longer name is elided in the legend so one entry never outgrows the card.
constexpr int kLegendTextWidth = 220;
} // namespace

MultiSensorGraphCard::MultiSensorGraphCard(const QString &title, const SeriesMap &seriesData, TimeRange range,
                                           Clock clock, QWidget *parent)
    : ChartCard(title, range, kChartHeight - kLegendRowHeight, std::move(clock), parent)
{
    // Values that are not finite are dropped per series before storage, so axes, average, lines
    // and tooltips only ever see finite points.
    for (auto it = seriesData.cbegin(); it != seriesData.cend(); ++it)
        m_seriesData.insert(it.key(), ChartCardScale::finitePoints(it.value()));
    // The legend wraps onto more rows rather than widen the card.
    m_legend = new QWidget(this);
    m_legendRow = new FlowLayout(m_legend, 12, 2);
    m_legendRow->setContentsMargins(0, 0, 0, 0);
    // Keeps one row's height reserved even while the legend has no entries.
    m_legend->setMinimumHeight(kLegendRowHeight);
    column()->addWidget(m_legend);
    // Runs only once the legend exists; rebuildLegend does nothing while m_legendRow is still
    // null.
    redraw();
}

QList<MultiSensorGraphCard::NamedPoint> MultiSensorGraphCard::allPoints(const SeriesMap &seriesData)
{
    QList<NamedPoint> points;
    // Order follows the hash's iteration, not the names, and each point gets a new random id, so
    // repeated calls never give equal ids.
    for (auto it = seriesData.cbegin(); it != seriesData.cend(); ++it) {
        for (const DataPoint &point : it.value())
            points.append({QUuid::createUuid(), it.key(), point.timestamp, point.value});
    }
    return points;
}

std::optional<double> MultiSensorGraphCard::singleSensorAverage(const SeriesMap &seriesData)
{
    // Zero or several sensors give no average, so the base card's average rule shows only for a
    // single sensor.
    if (seriesData.size() != 1)
        return std::nullopt;
    return ChartCardScale::average(ChartCardScale::valuesOf(seriesData.cbegin().value()));
}

QList<MultiSensorGraphCard::NamedPoint> MultiSensorGraphCard::closestPoints(const SeriesMap &seriesData,
                                                                            const QDateTime &moment)
{
    QList<NamedPoint> result;
    // Sorting the names makes the tooltip's row order stable whatever the hash order is; a sensor
    // whose series yields no nearest point gets no row.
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
    return m_lineColors.value(name);
}

QList<QWidget *> MultiSensorGraphCard::legendEntries() const
{
    QList<QWidget *> entries;
    for (int i = 0; i < m_legendRow->count(); ++i) {
        // Only items that hold a widget count as entries.
        if (QWidget *widget = m_legendRow->itemAt(i)->widget())
            entries.append(widget);
    }
    return entries;
}

void MultiSensorGraphCard::setSeries(const SeriesMap &seriesData, TimeRange range, ColorOf colorOf)
{
    // Cleared first so a sensor missing from the new map disappears instead of keeping its old
    // series.
    m_seriesData.clear();
    for (auto it = seriesData.cbegin(); it != seriesData.cend(); ++it)
        m_seriesData.insert(it.key(), ChartCardScale::finitePoints(it.value()));
    // An empty callback leaves every colour to m_ownColors in addLines.
    m_colorOf = std::move(colorOf);
    setRange(range);
    redraw();
}

QList<double> MultiSensorGraphCard::axisValues() const
{
    QList<double> values;
    // All sensors' values are pooled so the axis spans every line.
    for (const QList<DataPoint> &series : m_seriesData)
        values.append(ChartCardScale::valuesOf(series));
    return values;
}

std::optional<QDateTime> MultiSensorGraphCard::earliestTime() const
{
    std::optional<QDateTime> result;
    for (const QList<DataPoint> &series : m_seriesData) {
        const auto first = ChartCardScale::earliest(series);
        // Keeps the smallest first timestamp; a series with no earliest point is skipped, and if
        // every series has none the result stays nullopt.
        if (first && (!result || *first < *result))
            result = first;
    }
    return result;
}

QColor MultiSensorGraphCard::averageRuleColor() const
{
    // The rule is the secondary text colour at 60 % opacity; its label uses the same colour at
    // full strength.
    return TextStyle::withOpacity(TextStyle::secondary(palette()), 0.6);
}

QColor MultiSensorGraphCard::averageLabelColor() const
{
    return TextStyle::secondary(palette());
}

void MultiSensorGraphCard::addLines(QChart *chart)
{
    // One line per sensor, in code-point order. The colour belongs to the
    // sensor, not to its position among the names shown, so hiding one
    // sensor does not recolour the others.
    QHash<QString, QList<QPointF>> lines;
    for (auto it = m_seriesData.cbegin(); it != m_seriesData.cend(); ++it) {
        QList<QPointF> &xy = lines[it.key()];
        xy.reserve(it.value().size());
        for (const DataPoint &point : it.value())
            xy.append(QPointF(double(point.timestamp.toMSecsSinceEpoch()), point.value));
        // A sensor with no points gets no line, no colour and no legend entry.
        if (xy.isEmpty())
            lines.remove(it.key());
    }
    m_lineNames = CodePointOrder::sorted(lines.keys());
    // The palette is reassigned over exactly the names drawn this time.
    m_ownColors.assign(m_lineNames);
    m_lineColors.clear();
    for (const QString &name : std::as_const(m_lineNames)) {
        // The caller's colour wins; no callback, or an invalid colour from it, falls back to
        // m_ownColors.
        QColor color = m_colorOf ? m_colorOf(name) : QColor();
        if (!color.isValid())
            color = m_ownColors.colorOf(name);
        m_lineColors.insert(name, color);
        addLine(chart, name, lines.value(name), color);
    }
    rebuildLegend();
}

void MultiSensorGraphCard::rebuildLegend()
{
    if (!m_legendRow)
        return;
    QStringList shown;
    for (const QString &name : std::as_const(m_lineNames))
        shown.append(name + QLatin1Char('\n') + m_lineColors.value(name).name());
    // The count check makes the first call build entries, because both lists start empty.
    if (shown == m_legendShown && m_legendRow->count() > 0)
        return; // the same entries in the same colours
    m_legendShown = shown;
    // Each entry's label is deleted along with its layout item until the layout is empty.
    while (QLayoutItem *item = m_legendRow->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const QFont caption = TextStyle::font(TextStyle::Style::caption2);
    // Metrics come from the caption font, so elision matches the width the text is drawn at.
    const QFontMetrics metrics(caption);
    for (const QString &name : std::as_const(m_lineNames)) {
        auto *entry = new QLabel(m_legend);
        entry->setFont(caption);
        entry->setTextFormat(Qt::RichText);
        // The name is escaped and keeps its spaces as written.
        entry->setText(
            QStringLiteral("<span style=\"color:%1\">●</span> <span style=\"white-space:pre\">%2</span>")
                .arg(m_lineColors.value(name).name(),
                     metrics.elidedText(name, Qt::ElideMiddle, kLegendTextWidth).toHtmlEscaped()));
        // The tooltip and accessible name keep the full name even when the visible text is elided.
        entry->setToolTip(PlainText::toolTip(name));
        entry->setAccessibleName(name);
        m_legendRow->addWidget(entry);
    }
}

QList<ChartCardTooltip::Row> MultiSensorGraphCard::tooltipRows(const QDateTime &selected) const
{
    const QFont caption2 = TextStyle::font(TextStyle::Style::caption2);
    const QFont bold = TextStyle::font(TextStyle::Style::caption2, QFont::Bold);
    // The first row is the selected time in the secondary colour. Each following row is a bold
    // sensor name and its value to one decimal, so 21.44 shows as "21.4".
    QList<ChartCardTooltip::Row> rows{{{{formatTime(selected), caption2, TextStyle::secondary(palette())}}}};
    for (const NamedPoint &point : closestPoints(m_seriesData, selected)) {
        rows.append({{{point.name, bold, TextStyle::primary(palette())},
                      {QString::asprintf("%.1f", point.value), caption2, TextStyle::primary(palette())}}});
    }
    return rows;
}
