#pragma once

#include <QColor>
#include <QFont>
#include <QGraphicsItem>
#include <QList>
#include <QString>

// The selection tooltip of a history chart card: rows of text spans on a
// translucent rounded plate (6 points of padding, corner radius 6).
class ChartCardTooltip : public QGraphicsItem
{
public:
    struct Span
    {
        QString text;
        QFont font;
        QColor color;
    };
    struct Row
    {
        QList<Span> spans;
    };

    ChartCardTooltip(QColor plate, QGraphicsItem *parent = nullptr);

    // `rowSpacing` between rows, `spanSpacing` between the spans of a row.
    void setRows(const QList<Row> &rows, qreal rowSpacing, qreal spanSpacing);
    const QList<Row> &rows() const { return m_rows; }

    QRectF boundingRect() const override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

private:
    QColor m_plate;
    QList<Row> m_rows;
    qreal m_rowSpacing = 0;
    qreal m_spanSpacing = 0;
    QSizeF m_size;
};
