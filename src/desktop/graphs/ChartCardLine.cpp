/*
 * Draws one chart line as a single batch of straight segments. setPoints only stores the data-unit
 * points and the pen. place maps them onto the plot rectangle for the shown data window, keeps the
 * segments that reach the plot horizontally, and works out their bounds. paint clips to the plot
 * and strokes the kept segments in one drawLines call. Because only place rebuilds the segments,
 * points given to setPoints are not drawn until place runs.
 */
#include "desktop/graphs/ChartCardLine.h"

#include <QPainter>

#include <cmath>

ChartCardLine::ChartCardLine(QGraphicsItem *parent)
    : QGraphicsItem(parent)
{
    setAcceptedMouseButtons(Qt::NoButton);
    setAcceptHoverEvents(false);
}

void ChartCardLine::setPoints(const QList<QPointF> &points, const QPen &pen)
{
    m_points = points;
    m_pen = pen;
}

void ChartCardLine::place(const QRectF &plot, const QRectF &shown)
{
    m_plot = plot;
    m_shown = shown;
    QList<QLineF> segments;
    QRectF bounds;
    // These are the pixels per data unit. A zero-width or zero-height shown rect makes them
    // infinite or NaN, and the test below then rejects them, so nothing is drawn.
    const double sx = plot.width() / shown.width();
    const double sy = plot.height() / shown.height();
    if (m_points.size() >= 2 && !plot.isEmpty() && std::isfinite(sx) && std::isfinite(sy) && sx > 0
        && sy > 0) {
        const auto onPlot = [&](const QPointF &p) {
            // The y axis is flipped. With a plot from 0 to 200 pixels high and shown y from 0 to
            // 100, a value of 50 lands at 200 - 50*2 = 100.
            return QPointF(plot.left() + (p.x() - shown.left()) * sx,
                           plot.bottom() - (p.y() - shown.top()) * sy);
        };
        // A segment wholly beside the plot is never seen (the plot clips
        // what is drawn); a series still laid it out.
        const qreal margin = m_pen.widthF();
        const qreal left = plot.left() - margin;
        const qreal right = plot.right() + margin;
        segments.reserve(m_points.size() - 1);
        QPointF from = onPlot(m_points.first());
        for (qsizetype i = 1; i < m_points.size(); ++i) {
            const QPointF to = onPlot(m_points[i]);
            // A segment is kept when its x-extent overlaps the plot widened by the pen width. A
            // segment that crosses the whole plot with both ends outside it is still kept.
            if (std::max(from.x(), to.x()) >= left && std::min(from.x(), to.x()) <= right) {
                segments.append(QLineF(from, to));
                bounds |= QRectF(from, to).normalized();
            }
            from = to;
        }
        bounds = bounds.adjusted(-margin, -margin, margin, margin) & plot.adjusted(-1, -1, 1, 1);
    }
    // Qt requires prepareGeometryChange before the bounding rect changes, so that the old area is
    // repainted as well.
    if (bounds != m_bounds)
        prepareGeometryChange();
    m_segments = std::move(segments);
    m_bounds = bounds;
    update();
}

QRectF ChartCardLine::boundingRect() const
{
    return m_bounds;
}

void ChartCardLine::paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *)
{
    if (m_segments.isEmpty())
        return;
    // Like a series: clipped to the plot, widened by the half pixel that
    // keeps a line along its edge whole, never further.
    const qreal x1 = m_plot.left() - std::floor(m_plot.left());
    const qreal y1 = m_plot.top() - std::floor(m_plot.top());
    const qreal x2 = (m_plot.width() + 0.5) - std::floor(m_plot.width() + 0.5);
    const qreal y2 = (m_plot.height() + 0.5) - std::floor(m_plot.height() + 0.5);
    painter->save();
    painter->setClipRect(m_plot.adjusted(-x1, -y1, std::max(x1, x2), std::max(y1, y2)));
    painter->setPen(m_pen);
    painter->drawLines(m_segments.constData(), int(m_segments.size()));
    painter->restore();
}
