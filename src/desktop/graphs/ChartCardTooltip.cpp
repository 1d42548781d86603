/*
 * Lays out and paints a tooltip made of text rows on a framed, rounded plate. setRows keeps the
 * rows and lays them out with one more column each time, until the height fits or every body row
 * has a column of its own. If the result is still too wide, it elides the name spans again and
 * again, each time from the untouched copy, and lays out anew. layout returns each row's top-left
 * origin and the plate size, which boundingRect and paint read; rowSize measures a row the same
 * way for both. paint relies on m_rows and m_origins coming from the same setRows call.
 */
#include "desktop/graphs/ChartCardTooltip.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace {
constexpr qreal kPadding = 6;
constexpr qreal kRadius = 6;
constexpr qreal kColumnGap = 12;
} // namespace

ChartCardTooltip::ChartCardTooltip(QColor plate, QColor frame, QGraphicsItem *parent)
    : QGraphicsItem(parent)
    , m_plate(plate)
    , m_frame(frame)
{
}

// Width is the sum of the span advances plus spanSpacing between spans (none before the first);
// height is the tallest span font's height, so an empty row measures 0 by 0.
QSizeF ChartCardTooltip::rowSize(const Row &row) const
{
    qreal width = 0;
    qreal height = 0;
    for (qsizetype s = 0; s < row.spans.size(); ++s) {
        const QFontMetricsF metrics(row.spans[s].font);
        width += metrics.horizontalAdvance(row.spans[s].text) + (s ? m_spanSpacing : 0);
        height = std::max(height, metrics.height());
    }
    return {width, height};
}

QList<QPointF> ChartCardTooltip::layout(int columns, QSizeF *size) const
{
    QList<QPointF> origins;
    if (m_rows.isEmpty()) {
        *size = QSizeF(2 * kPadding, 2 * kPadding);
        return origins;
    }
    // The heading across the top, then the other rows filled column by column.
    const QSizeF heading = rowSize(m_rows.first());
    origins.append(QPointF(kPadding, kPadding));
    const qsizetype body = m_rows.size() - 1;
    // Ceiling division: 5 body rows in 2 columns give 3 per column, filled as 3 and 2; 5 rows
    // asked into 4 columns give 2 per column, so only 3 columns are filled.
    const qsizetype perColumn = body > 0 ? (body + columns - 1) / columns : 0;
    qreal x = kPadding;
    // Row spacing under the heading is added only when body rows follow it.
    qreal bodyTop = kPadding + heading.height() + (body > 0 ? m_rowSpacing : 0);
    qreal bottom = kPadding + heading.height();
    qreal right = kPadding + heading.width();
    for (qsizetype start = 1; start < m_rows.size(); start += perColumn) {
        qreal y = bodyTop;
        qreal columnWidth = 0;
        for (qsizetype r = start; r < std::min(m_rows.size(), start + perColumn); ++r) {
            const QSizeF row = rowSize(m_rows[r]);
            origins.append(QPointF(x, y));
            y += row.height() + m_rowSpacing;
            columnWidth = std::max(columnWidth, row.width());
        }
        // Takes back the spacing added after the column's last row.
        bottom = std::max(bottom, y - m_rowSpacing);
        right = std::max(right, x + columnWidth);
        x += columnWidth + kColumnGap;
    }
    *size = QSizeF(right + kPadding, bottom + kPadding);
    return origins;
}

void ChartCardTooltip::elideNames(qreal width)
{
    // Starts from the full texts on each call, so a narrower width elides the original name and
    // not an already elided one.
    m_rows = m_fullRows;
    for (qsizetype r = 1; r < m_rows.size(); ++r) {
        QList<Span> &spans = m_rows[r].spans;
        // Rows with a single span, such as a lone value, are never elided.
        if (spans.size() > 1)
            spans[0].text = QFontMetricsF(spans[0].font).elidedText(spans[0].text, Qt::ElideRight, width);
    }
}

void ChartCardTooltip::setRows(const QList<Row> &rows, qreal rowSpacing, qreal spanSpacing, QSizeF maxSize)
{
    // Must come before m_size changes, since boundingRect returns m_size.
    prepareGeometryChange();
    m_fullRows = rows;
    m_rows = rows;
    m_rowSpacing = rowSpacing;
    m_spanSpacing = spanSpacing;
    // The column search stops at one column per body row, and at least 1.
    const int most = int(std::max<qsizetype>(1, m_rows.size() - 1));
    for (m_columns = 1;; ++m_columns) {
        m_origins = layout(m_columns, &m_size);
        if (m_size.height() <= maxSize.height() || m_columns >= most)
            break;
    }
    // Narrow the names step by step until the columns fit, down to a few letters.
    constexpr qreal kNarrowestName = 30;
    qreal longest = 0;
    for (qsizetype r = 1; r < rows.size(); ++r) {
        if (rows[r].spans.size() > 1)
            longest = std::max(longest,
                               QFontMetricsF(rows[r].spans[0].font).horizontalAdvance(rows[r].spans[0].text));
    }
    // Steps of 8 below the widest name: a 100-wide name tries 92, 84, … 36 and stops before 28,
    // which is under kNarrowestName; it stops sooner once the width fits. The column count found
    // above is kept. With no multi-span rows, longest stays 0 and nothing is elided.
    for (qreal name = longest - 8; m_size.width() > maxSize.width() && name >= kNarrowestName; name -= 8) {
        elideNames(name);
        m_origins = layout(m_columns, &m_size);
    }
}

QRectF ChartCardTooltip::boundingRect() const
{
    return QRectF(QPointF(0, 0), m_size);
}

void ChartCardTooltip::paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *)
{
    painter->setRenderHint(QPainter::Antialiasing);
    QPainterPath plate;
    // The half-pixel inset keeps the one-pixel frame stroke inside boundingRect.
    plate.addRoundedRect(boundingRect().adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
    painter->fillPath(plate, m_plate);
    painter->setPen(QPen(m_frame, 1));
    painter->drawPath(plate);
    for (qsizetype r = 0; r < m_rows.size() && r < m_origins.size(); ++r) {
        const Row &row = m_rows[r];
        const qreal rowHeight = rowSize(row).height();
        qreal x = m_origins[r].x();
        const qreal y = m_origins[r].y();
        for (const Span &span : row.spans) {
            const QFontMetricsF metrics(span.font);
            painter->setFont(span.font);
            painter->setPen(span.color);
            // Centres each span vertically in its row: the baseline is the row top plus half the
            // gap between row height and span height, plus the ascent. The x step matches
            // rowSize's measure.
            painter->drawText(QPointF(x, y + (rowHeight - metrics.height()) / 2 + metrics.ascent()),
                              span.text);
            x += metrics.horizontalAdvance(span.text) + m_spanSpacing;
        }
    }
}
