#pragma once

#include <QGraphicsItem>
#include <QList>
#include <QPen>
#include <QPointF>
#include <QRectF>

// One history line of a chart card, drawn on the card's plot.
//
// A Charts line series lays out its points again at every change of an axis
// and outlines them for pointer hits (a stroke of the whole line), and then
// paints each of its segments on its own: at a year of readings that is
// most of what switching ranges costs. The card's pointer selection reads
// the plot, not the lines, so this item keeps only what drawing needs: the
// points, mapped onto the plot when it or the scales change, and painted as
// the series would paint them (each segment a straight stroke of the pen,
// clipped to the plot) in one call.
class ChartCardLine : public QGraphicsItem
{
public:
    explicit ChartCardLine(QGraphicsItem *parent);

    // The points in data units (x ascending) and the pen they are drawn
    // with; they are drawn once placed.
    void setPoints(const QList<QPointF> &points, const QPen &pen);
    const QList<QPointF> &points() const { return m_points; }
    QPen pen() const { return m_pen; }

    // Places the points on `plot` (chart coordinates), which shows `shown`
    // of the data plane (x left to right, y bottom to top).
    void place(const QRectF &plot, const QRectF &shown);

    QRectF boundingRect() const override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

private:
    QList<QPointF> m_points;
    QPen m_pen;
    QRectF m_plot;
    QRectF m_shown;
    QList<QLineF> m_segments; // on the plot, only those that reach into it
    QRectF m_bounds;
};
