/*
 * Sizes and paints a tooltip plate that holds rows of differently styled text spans. setRows
 * measures each span with its own font to fix the bounding size. paint lays the rows out again
 * with the same metrics, so the two must stay in step.
 */
#include "desktop/ChartCardTooltip.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

namespace {
constexpr qreal kPadding = 6;
constexpr qreal kRadius = 6;
} // namespace

ChartCardTooltip::ChartCardTooltip(QColor plate, QGraphicsItem *parent)
    : QGraphicsItem(parent), m_plate(plate)
{
}

void ChartCardTooltip::setRows(const QList<Row> &rows, qreal rowSpacing, qreal spanSpacing)
{
    // This must come before the size changes, so that the scene drops the old bounding rect before
    // boundingRect reports the new one.
    prepareGeometryChange();
    m_rows = rows;
    m_rowSpacing = rowSpacing;
    m_spanSpacing = spanSpacing;
    qreal width = 0;
    qreal height = 0;
    for (qsizetype r = 0; r < m_rows.size(); ++r) {
        qreal rowWidth = 0;
        qreal rowHeight = 0;
        for (qsizetype s = 0; s < m_rows[r].spans.size(); ++s) {
            const QFontMetricsF metrics(m_rows[r].spans[s].font);
            // Span spacing is added only between spans and row spacing only between rows, so one
            // row with one span is just its text plus padding.
            rowWidth += metrics.horizontalAdvance(m_rows[r].spans[s].text) + (s ? m_spanSpacing : 0);
            rowHeight = std::max(rowHeight, metrics.height());
        }
        width = std::max(width, rowWidth);
        height += rowHeight + (r ? m_rowSpacing : 0);
    }
    m_size = QSizeF(width + 2 * kPadding, height + 2 * kPadding);
}

QRectF ChartCardTooltip::boundingRect() const
{
    return QRectF(QPointF(0, 0), m_size);
}

void ChartCardTooltip::paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *)
{
    painter->setRenderHint(QPainter::Antialiasing);
    QPainterPath plate;
    plate.addRoundedRect(boundingRect(), kRadius, kRadius);
    painter->fillPath(plate, m_plate);
    qreal y = kPadding;
    for (const Row &row : m_rows) {
        qreal x = kPadding;
        qreal rowHeight = 0;
        for (const Span &span : row.spans)
            rowHeight = std::max(rowHeight, QFontMetricsF(span.font).height());
        for (const Span &span : row.spans) {
            const QFontMetricsF metrics(span.font);
            painter->setFont(span.font);
            painter->setPen(span.color);
            // Centres a shorter font vertically within the row's tallest line, then moves from the
            // top down to the baseline by the ascent.
            painter->drawText(QPointF(x, y + (rowHeight - metrics.height()) / 2 + metrics.ascent()), span.text);
            x += metrics.horizontalAdvance(span.text) + m_spanSpacing;
        }
        y += rowHeight + m_rowSpacing;
    }
}
