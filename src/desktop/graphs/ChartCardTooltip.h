#pragma once

#include <QColor>
#include <QFont>
#include <QGraphicsItem>
#include <QList>
#include <QString>

#include <limits>

// The selection tooltip of a history chart card: rows of text spans on a
// framed, nearly opaque rounded plate (6 points of padding, corner radius 6).
// The first row is the heading; when the rows would stand taller than the
// room given, the rows under the heading are set in columns, and when they
// would then be wider than the room given, each row's first span (a
// sensor's name) is elided to fit.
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

    ChartCardTooltip(QColor plate, QColor frame, QGraphicsItem *parent = nullptr);

    // `rowSpacing` between rows, `spanSpacing` between the spans of a row,
    // `maxSize` the size the tooltip should not pass.
    void setRows(const QList<Row> &rows, qreal rowSpacing, qreal spanSpacing,
                 QSizeF maxSize = QSizeF(std::numeric_limits<qreal>::max(),
                                         std::numeric_limits<qreal>::max()));
    const QList<Row> &rows() const { return m_rows; }
    // How many columns the rows under the heading are set in.
    int columns() const { return m_columns; }

    QRectF boundingRect() const override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

private:
    QSizeF rowSize(const Row &row) const;
    // Elides the first span of every multi-span row under the heading to `width`.
    void elideNames(qreal width);
    // The top-left corner of each row, relative to the plate.
    QList<QPointF> layout(int columns, QSizeF *size) const;

    QColor m_plate;
    QColor m_frame;
    QList<Row> m_rows;
    QList<Row> m_fullRows;
    qreal m_rowSpacing = 0;
    qreal m_spanSpacing = 0;
    int m_columns = 1;
    QList<QPointF> m_origins;
    QSizeF m_size;
};
