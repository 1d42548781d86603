#pragma once

#include "desktop/graphs/ChartCardScale.h"
#include "desktop/graphs/ChartCardTooltip.h"
#include "desktop/widgets/LocaleDateFormat.h"

#include <QChart>
#include <QFrame>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>

class QCategoryAxis;
class QChartView;
class QLabel;
class ChartCardLine;
class QScatterSeries;
class QValueAxis;
class QGraphicsLineItem;
class QGraphicsPathItem;
class QGraphicsSimpleTextItem;
class QVBoxLayout;

// What the two history chart cards share: the frame (title over a chart of
// fixed height on a rounded plate), the time and value axes, the dashed
// average rule with its label and the selection rule with its tooltip.
//
// Everything derived (axes, average, tooltip) is computed afresh from the
// card's fields and the clock at each redraw(); `selectedDate` is the card's
// only state. The chart's pointer selection writes it: pressing or dragging
// on the plot selects the time under the pointer, releasing clears it.
class ChartCard : public QFrame
{
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;
    using TimeRange = ChartCardScale::TimeRange;

    QString title() const;
    TimeRange range() const { return m_range; }

    const std::optional<QDateTime> &selectedDate() const { return m_selectedDate; }
    void setSelectedDate(const std::optional<QDateTime> &date);

    // The values of the last redraw.
    double minVal() const { return m_minVal; }
    double maxVal() const { return m_maxVal; }
    ChartCardScale::TimeDomain xDomain() const { return m_xDomain; }
    // The labels of the time axis, left to right.
    QStringList timeLabels() const { return m_timeLabels; }
    // The average rule's label ("avg 71.3"); empty when there is no average line.
    QString averageLabel() const;
    // The tooltip's rows as plain text (the spans of a row joined by a space);
    // empty when no tooltip is shown.
    QStringList tooltipText() const;
    bool selectionRuleVisible() const;
    // Where the tooltip and the average label sit, in chart coordinates
    // (empty when not shown), and the plot they belong to.
    QRectF tooltipRect() const;
    QRectF averageLabelRect() const;
    QRectF plotArea() const;

    QChart *chart() const { return m_chart; }
    QChartView *chartView() const { return m_view; }

    // Recomputes every derived value from the fields and the clock and redraws.
    void redraw();

protected:
    ChartCard(const QString &title, TimeRange range, int chartHeight, Clock clock, QWidget *parent);

    void setRange(TimeRange range) { m_range = range; }

    // The card's own part of a redraw.
    virtual QList<double> axisValues() const = 0;
    virtual std::optional<QDateTime> earliestTime() const = 0;
    virtual std::optional<double> averageValue() const = 0;
    virtual QColor averageRuleColor() const = 0;
    virtual QColor averageLabelColor() const = 0;
    // Draws the lines (x in ms since the epoch) with addLine(), in order.
    virtual void addLines(QChart *chart) = 0;
    // The tooltip for the selected date; no rows means no tooltip.
    virtual QList<ChartCardTooltip::Row> tooltipRows(const QDateTime &selected) const = 0;
    virtual qreal tooltipRowSpacing() const = 0;

    QString formatTime(const QDateTime &moment) const;
    // Adds one line (x in ms since the epoch, ascending) in `color`. A line of
    // a single point has no length to draw, so that point is marked with a
    // dot. A line with more points than the plot has room for is thinned to
    // the lowest and highest value per few pixels and drawn straight between
    // them (a spline through that many points looks the same and costs many
    // times as much to paint).
    void addLine(QChart *chart, const QString &name, const QList<QPointF> &xy, const QColor &color);
    QVBoxLayout *column() const { return m_column; }

    void paintEvent(QPaintEvent *event) override;

private:
    class Plot;
    // What draws one line. Each line keeps its items from one redraw to the
    // next and only their points change; the kinds it does not need are hidden.
    struct Line
    {
        ChartCardLine *straight = nullptr;
        QScatterSeries *dot = nullptr; // a single reading's mark
    };
    QScatterSeries *dotSeries(QScatterSeries *&slot);
    // Maps the shown lines onto the plot and the scales.
    void placeLines();
    void placeOverlays();
    // The time axis's labels for the domain and the plot's width.
    void relabelTime();
    // The time axis's ends in milliseconds.
    std::pair<double, double> drawnDomainMs() const;
    // The format of a label skeleton in the user's locale.
    const LocaleDateFormat &labelFormat(const QString &skeleton) const;
    // The smooth curve through `xy` as a polyline fine enough for the plot.
    QList<QPointF> smoothedLine(const QList<QPointF> &xy) const;

    TimeRange m_range;
    QString m_labelSkeleton; // the time labels' format at the last drawing
    qreal m_labelledWidth = 0; // the plot width the time labels were chosen for
    Clock m_clock;
    QVBoxLayout *m_column = nullptr;
    QLabel *m_title = nullptr;
    QChart *m_chart = nullptr;
    QChartView *m_view = nullptr;
    QCategoryAxis *m_timeAxis = nullptr;
    QValueAxis *m_valueAxis = nullptr;
    QList<std::pair<QString, double>> m_timeCategories; // the time axis's labels and where they stand
    QList<Line> m_lines;
    qsizetype m_linesDrawn = 0;

    std::optional<QDateTime> m_selectedDate;
    double m_minVal = -20;
    double m_maxVal = 101;
    ChartCardScale::TimeDomain m_xDomain;
    std::pair<qint64, qint64> m_xDomainMs; // the same in ms since the epoch
    // Making a date format costs more than the labels it writes.
    mutable std::map<QString, LocaleDateFormat> m_labelFormats; // "locale|skeleton"
    QStringList m_timeLabels;
    QList<QDateTime> m_timeGrid; // where the labels stand
    QList<QGraphicsLineItem *> m_gridLines;
    std::optional<double> m_average;

    QGraphicsLineItem *m_averageRule = nullptr;
    QGraphicsSimpleTextItem *m_averageText = nullptr;
    QGraphicsPathItem *m_averagePlate = nullptr;
    QGraphicsLineItem *m_selectionRule = nullptr;
    ChartCardTooltip *m_tooltip = nullptr;
};
