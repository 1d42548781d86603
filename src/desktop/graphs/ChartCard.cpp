#include "desktop/graphs/ChartCard.h"

#include "desktop/graphs/ChartCardLine.h"
#include "desktop/graphs/ChartCardTimeAxis.h"
#include "desktop/widgets/LocaleDateFormat.h"
#include "desktop/widgets/TextStyle.h"

#include <QCategoryAxis>
#include <QChartView>
#include <QGraphicsLayout>
#include <QGraphicsLineItem>
#include <QGraphicsPathItem>
#include <QGraphicsSimpleTextItem>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScatterSeries>
#include <QVBoxLayout>
#include <QValueAxis>

#include <cmath>

namespace {

constexpr qreal kCornerRadius = 10;
// Where Charts stacks its series: above its axes and grid, below the card's
// own rules, labels and tooltip.
constexpr qreal kLineZ = 4;

// A round step (1, 2 or 5 times a power of ten) that cuts `span` into about five.
double niceStep(double span)
{
    if (!(span > 0))
        return 1;
    const double raw = span / 5;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    for (double factor : {1.0, 2.0, 5.0, 10.0}) {
        if (factor * magnitude >= raw)
            return factor * magnitude;
    }
    return 10 * magnitude;
}

QPen dashedPen(const QColor &color, qreal dash, qreal gap)
{
    QPen pen(color, 1);
    pen.setDashPattern({dash, gap}); // in units of the pen width, which is 1
    pen.setCapStyle(Qt::FlatCap);
    return pen;
}

} // namespace

// The chart view: turns pointer presses and drags on the plot into the
// card's selected date and clears it on release.
class ChartCard::Plot : public QChartView
{
public:
    Plot(QChart *chart, ChartCard *card)
        : QChartView(chart, card)
        , m_card(card)
    {
        setRenderHint(QPainter::Antialiasing);
        setFrameShape(QFrame::NoFrame);
        setBackgroundBrush(Qt::NoBrush);
        setStyleSheet(QStringLiteral("background: transparent"));
    }

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && chart()->plotArea().contains(event->position())) {
            m_selecting = true;
            select(event->position());
        }
        event->accept();
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        if (m_selecting)
            select(event->position());
        event->accept();
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (m_selecting) {
            m_selecting = false;
            m_card->setSelectedDate(std::nullopt);
        }
        event->accept();
    }

private:
    void select(const QPointF &position)
    {
        const QRectF plot = chart()->plotArea();
        const auto [lower, upper] = m_card->xDomain();
        const double fraction =
            plot.width() > 0 ? std::clamp((position.x() - plot.left()) / plot.width(), 0.0, 1.0) : 0;
        const qint64 ms =
            lower.toMSecsSinceEpoch() + qint64(std::llround(fraction * double(lower.msecsTo(upper))));
        m_card->setSelectedDate(QDateTime::fromMSecsSinceEpoch(ms));
    }

    ChartCard *m_card;
    bool m_selecting = false;
};

ChartCard::ChartCard(const QString &title, TimeRange range, int chartHeight, Clock clock, QWidget *parent)
    : QFrame(parent)
    , m_range(range)
    , m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTime(); }))
{
    m_column = new QVBoxLayout(this);
    m_column->setSpacing(8);
    m_column->setContentsMargins(16, 16, 16, 16);

    m_title = new QLabel(title, this);
    m_title->setFont(TextStyle::font(TextStyle::Style::headline));
    m_column->addWidget(m_title);

    m_chart = new QChart;
    m_chart->setBackgroundVisible(false);
    m_chart->setMargins(QMargins(0, 0, 0, 0));
    m_chart->layout()->setContentsMargins(0, 0, 0, 0);
    m_chart->legend()->hide();
    m_chart->setAnimationOptions(QChart::NoAnimation);
    m_view = new Plot(m_chart, this);
    m_view->setFixedHeight(chartHeight);

    // The axes stay for the card's life; each redraw only sets them.
    m_timeAxis = new QCategoryAxis;
    m_timeAxis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    // The axis would also draw a grid line at its start, where no label
    // stands; the card draws one grid line per label itself instead.
    m_timeAxis->setGridLineVisible(false);
    m_timeAxis->setLabelsFont(TextStyle::font(TextStyle::Style::caption2));
    m_chart->addAxis(m_timeAxis, Qt::AlignBottom);
    m_valueAxis = new QValueAxis;
    m_valueAxis->setTickType(QValueAxis::TicksDynamic);
    m_valueAxis->setTickAnchor(0);
    m_valueAxis->setLabelsFont(TextStyle::font(TextStyle::Style::caption2));
    m_chart->addAxis(m_valueAxis, Qt::AlignRight);
    m_column->addWidget(m_view);

    m_averageRule = new QGraphicsLineItem(m_chart);
    m_averageRule->setZValue(10);
    // The label sits on a plate of the card's own colour, so a line that runs
    // through its place passes behind it instead of crossing the text.
    m_averagePlate = new QGraphicsPathItem(m_chart);
    m_averagePlate->setPen(Qt::NoPen);
    m_averagePlate->setBrush(TextStyle::withOpacity(palette().color(QPalette::Base), 0.9));
    m_averagePlate->setZValue(10);
    m_averageText = new QGraphicsSimpleTextItem(m_chart);
    m_averageText->setFont(TextStyle::font(TextStyle::Style::caption2));
    m_averageText->setZValue(10.5);
    m_selectionRule = new QGraphicsLineItem(m_chart);
    m_selectionRule->setZValue(11);
    m_tooltip = new ChartCardTooltip(TextStyle::withOpacity(palette().color(QPalette::Base), 0.94),
                                     TextStyle::withOpacity(TextStyle::secondary(palette()), 0.45), m_chart);
    m_tooltip->setZValue(12);

    connect(m_chart, &QChart::plotAreaChanged, this, [this](const QRectF &plot) {
        // A wider or narrower plot holds more or fewer whole time labels.
        if (std::abs(plot.width() - m_labelledWidth) >= 1)
            relabelTime();
        placeLines();
        placeOverlays();
    });
}

QString ChartCard::title() const
{
    return m_title->text();
}

void ChartCard::setSelectedDate(const std::optional<QDateTime> &date)
{
    m_selectedDate = date;
    placeOverlays();
}

QString ChartCard::averageLabel() const
{
    return m_averageText->isVisible() ? m_averageText->text() : QString();
}

QStringList ChartCard::tooltipText() const
{
    QStringList lines;
    if (!m_tooltip->isVisible())
        return lines;
    for (const ChartCardTooltip::Row &row : m_tooltip->rows()) {
        QStringList spans;
        for (const ChartCardTooltip::Span &span : row.spans)
            spans.append(span.text);
        lines.append(spans.join(QLatin1Char(' ')));
    }
    return lines;
}

bool ChartCard::selectionRuleVisible() const
{
    return m_selectionRule->isVisible();
}

QRectF ChartCard::tooltipRect() const
{
    return m_tooltip->isVisible() ? m_tooltip->mapRectToParent(m_tooltip->boundingRect()) : QRectF();
}

QRectF ChartCard::averageLabelRect() const
{
    return m_averageText->isVisible() ? m_averageText->mapRectToParent(m_averageText->boundingRect())
                                      : QRectF();
}

QRectF ChartCard::plotArea() const
{
    return m_chart->plotArea();
}

QScatterSeries *ChartCard::dotSeries(QScatterSeries *&slot)
{
    if (!slot) {
        slot = new QScatterSeries;
        m_chart->addSeries(slot);
        slot->attachAxis(m_timeAxis);
        slot->attachAxis(m_valueAxis);
    }
    slot->setVisible(true);
    return slot;
}

void ChartCard::addLine(QChart *, const QString &name, const QList<QPointF> &xy, const QColor &color)
{
    if (m_linesDrawn == m_lines.size())
        m_lines.append(Line());
    Line &line = m_lines[m_linesDrawn++];
    // Two points (a column's lowest and highest) per bucket of a few pixels;
    // sparser lines are drawn as the smooth curve through their points.
    const int buckets = std::max(120, m_view->width() / 3);
    if (!line.straight) {
        line.straight = new ChartCardLine(m_chart);
        line.straight->setZValue(kLineZ);
    }
    line.straight->setPoints(xy.size() > buckets ? ChartCardScale::thinned(xy, buckets) : smoothedLine(xy),
                             QPen(color, 2));
    line.straight->show();
    if (xy.size() == 1) {
        QScatterSeries *dot = dotSeries(line.dot);
        dot->setName(name);
        dot->setMarkerShape(QScatterSeries::MarkerShapeCircle);
        dot->setMarkerSize(7);
        dot->setColor(color);
        dot->setBorderColor(color);
        dot->replace(xy);
    } else if (line.dot && line.dot->isVisible()) {
        line.dot->hide();
    }
}

std::pair<double, double> ChartCard::drawnDomainMs() const
{
    // A domain shrunk to one instant, or to a few seconds, still needs some
    // width to draw on and room for two time labels: at least a minute,
    // around its middle.
    const auto [lowerMs, upperMs] = m_xDomainMs;
    constexpr qint64 narrowestMs = 60000;
    if (upperMs - lowerMs < narrowestMs) {
        const qint64 middleMs = lowerMs + (upperMs - lowerMs) / 2;
        return {double(middleMs - narrowestMs / 2), double(middleMs + narrowestMs / 2)};
    }
    return {double(lowerMs), double(upperMs)};
}

QList<QPointF> ChartCard::smoothedLine(const QList<QPointF> &xy) const
{
    // Before the first layout the plot has no size yet: the view's stands in.
    QRectF plot = m_chart->plotArea();
    if (plot.isEmpty())
        plot = QRectF(QPointF(0, 0), QSizeF(m_view->size()));
    const auto [lowerMs, upperMs] = drawnDomainMs();
    return ChartCardScale::smoothed(xy, QRectF(lowerMs, m_minVal, upperMs - lowerMs, m_maxVal - m_minVal),
                                    plot.size());
}

QString ChartCard::formatTime(const QDateTime &moment) const
{
    // The tooltip dates a reading as finely as the axis labels do.
    return labelFormat(m_labelSkeleton.isEmpty() ? ChartCardTimeAxis::skeleton(m_range) : m_labelSkeleton)
        .format(moment);
}

const LocaleDateFormat &ChartCard::labelFormat(const QString &skeleton) const
{
    const QString key = QLocale().bcp47Name() + QLatin1Char('|') + skeleton;
    auto found = m_labelFormats.find(key);
    if (found == m_labelFormats.end())
        found = m_labelFormats.emplace(key, LocaleDateFormat::fromSkeleton(skeleton)).first;
    return found->second;
}

void ChartCard::redraw()
{
    const QDateTime now = m_clock();
    const QList<double> values = axisValues();
    m_minVal = ChartCardScale::minValue(values);
    m_maxVal = ChartCardScale::maxValue(values);
    m_xDomain = ChartCardScale::timeDomain(m_range, earliestTime(), now);
    m_xDomainMs = {m_xDomain.first.toMSecsSinceEpoch(), m_xDomain.second.toMSecsSinceEpoch()};
    m_average = averageValue();

    // Each change of an axis makes a series lay out the points it holds
    // again: the dots are emptied first, so each lays out only its new point.
    for (const Line &line : std::as_const(m_lines)) {
        if (line.dot && line.dot->count() > 0)
            line.dot->clear();
    }

    const QColor gridColor = TextStyle::withOpacity(TextStyle::primary(palette()), 0.12);
    const QColor labelColor = TextStyle::secondary(palette());
    relabelTime();
    m_timeAxis->setLabelsColor(labelColor);
    m_timeAxis->setLinePenColor(gridColor);

    m_valueAxis->setRange(m_minVal, m_maxVal);
    const double step = niceStep(m_maxVal - m_minVal);
    m_valueAxis->setTickInterval(step);
    m_valueAxis->setLabelFormat(step >= 1 ? QStringLiteral("%.0f") : QStringLiteral("%.1f"));
    m_valueAxis->setGridLineColor(gridColor);
    m_valueAxis->setLabelsColor(labelColor);
    m_valueAxis->setLinePenColor(gridColor);

    m_linesDrawn = 0;
    addLines(m_chart);
    // Lines no longer drawn keep their items for a later redraw, empty and hidden.
    for (qsizetype i = m_linesDrawn; i < m_lines.size(); ++i) {
        if (m_lines[i].straight && m_lines[i].straight->isVisible()) {
            m_lines[i].straight->setPoints({}, QPen());
            m_lines[i].straight->hide();
        }
        if (m_lines[i].dot && m_lines[i].dot->isVisible())
            m_lines[i].dot->hide();
    }
    placeLines();
    placeOverlays();
}

void ChartCard::relabelTime()
{
    const auto [lowerMs, upperMs] = drawnDomainMs();
    const ChartCardScale::TimeDomain domain{QDateTime::fromMSecsSinceEpoch(qint64(lowerMs)),
                                            QDateTime::fromMSecsSinceEpoch(qint64(upperMs))};
    // The axis gives each label an equal share of its width (one share more
    // than there are labels) and cuts a label that is wider ("2:56:30..."):
    // as few labels as it takes for each to stand whole. Before the first
    // layout the width is not known yet: the layout brings it
    // (plotAreaChanged), and until then the axis has its usual labels.
    const qreal width = m_chart->plotArea().width();
    m_labelledWidth = width;
    const QFontMetricsF metrics(m_timeAxis->labelsFont());
    constexpr qreal labelRoom = 14; // the axis's padding on both sides of a label, and a little more
    ChartCardTimeAxis::Labels timeLabels = ChartCardTimeAxis::labels(m_range, domain);
    // Only clock times with minutes are wide enough to be cut ("3 PM", "Jan 5" never are);
    // asking a day's domain for fewer marks would only make it count seconds.
    const bool wide = timeLabels.skeleton.contains(QLatin1Char('m'));
    for (int desired = 6; wide && width > 0 && desired >= 2; --desired) {
        ChartCardTimeAxis::Labels candidate =
            desired == 6 ? timeLabels : ChartCardTimeAxis::labels(m_range, domain, desired);
        // Fewer labels never means finer ones (a day's hours do not turn
        // into seconds), and labels of one format are about as wide as each
        // other: a few of them tell the width.
        if (candidate.skeleton != timeLabels.skeleton)
            break;
        const LocaleDateFormat &format = labelFormat(candidate.skeleton);
        qreal widest = 0;
        for (qsizetype i = 0; i < std::min<qsizetype>(candidate.marks.size(), 8); ++i)
            widest = std::max(widest, metrics.horizontalAdvance(format.format(candidate.marks[i])));
        const bool fits = widest + labelRoom <= width / qreal(candidate.marks.size() + 1);
        if (candidate.marks.size() < timeLabels.marks.size())
            timeLabels = std::move(candidate);
        if (fits)
            break;
    }
    m_labelSkeleton = timeLabels.skeleton;
    const LocaleDateFormat &format = labelFormat(m_labelSkeleton);
    QList<std::pair<QString, double>> categories;
    m_timeLabels.clear();
    m_timeGrid.clear();
    for (const QDateTime &mark : std::as_const(timeLabels.marks)) {
        const QString label = format.format(mark);
        // The axis keys its categories by label; a repeated label is left out.
        if (m_timeLabels.contains(label))
            continue;
        const double at = double(mark.toMSecsSinceEpoch());
        if (at <= lowerMs)
            continue;
        categories.append({label, at});
        m_timeLabels.append(label);
        m_timeGrid.append(mark);
    }
    // Most reloads keep the labels where they stand; only the ends move.
    if (categories != m_timeCategories) {
        for (const QString &label : m_timeAxis->categoriesLabels())
            m_timeAxis->remove(label);
        m_timeAxis->setStartValue(lowerMs);
        m_timeAxis->setRange(lowerMs, upperMs);
        for (const auto &[label, at] : std::as_const(categories))
            m_timeAxis->append(label, at);
        m_timeCategories = categories;
    } else {
        m_timeAxis->setRange(lowerMs, upperMs);
        m_timeAxis->setStartValue(lowerMs);
    }
}

void ChartCard::placeLines()
{
    const QRectF plot = m_chart->plotArea();
    const auto [lowerMs, upperMs] = drawnDomainMs();
    const QRectF shown(lowerMs, m_minVal, upperMs - lowerMs, m_maxVal - m_minVal);
    for (qsizetype i = 0; i < m_linesDrawn; ++i)
        m_lines[i].straight->place(plot, shown);
}

void ChartCard::placeOverlays()
{
    const QRectF plot = m_chart->plotArea();
    const std::pair<double, double> domain = drawnDomainMs();
    const double lowerMs = domain.first;
    const double upperMs = domain.second;
    auto xOf = [&](const QDateTime &moment) {
        const double ms = std::clamp(double(moment.toMSecsSinceEpoch()), lowerMs, upperMs);
        return plot.left() + (ms - lowerMs) / (upperMs - lowerMs) * plot.width();
    };
    auto yOf = [&](double value) {
        return plot.bottom() - (value - m_minVal) / (m_maxVal - m_minVal) * plot.height();
    };

    while (m_gridLines.size() < m_timeGrid.size()) {
        auto *line = new QGraphicsLineItem(m_chart);
        line->setZValue(1);
        m_gridLines.append(line);
    }
    const QPen gridPen(TextStyle::withOpacity(TextStyle::primary(palette()), 0.12), 1);
    for (qsizetype i = 0; i < m_gridLines.size(); ++i) {
        QGraphicsLineItem *line = m_gridLines[i];
        line->setVisible(i < m_timeGrid.size());
        if (i < m_timeGrid.size()) {
            const qreal x = std::round(xOf(m_timeGrid[i])) + 0.5;
            line->setPen(gridPen);
            line->setLine(x, plot.top(), x, plot.bottom());
        }
    }

    if (m_average) {
        const qreal y = yOf(*m_average);
        m_averageRule->setPen(dashedPen(averageRuleColor(), 4, 4));
        m_averageRule->setLine(plot.left(), y, plot.right(), y);
        m_averageRule->show();
        m_averageText->setText(QString::asprintf("avg %.1f", *m_average));
        m_averageText->setBrush(averageLabelColor());
        const QRectF text = m_averageText->boundingRect();
        const QPointF at(plot.right() - text.width() - 2, std::max(plot.top(), y - text.height() - 2));
        m_averageText->setPos(at);
        m_averageText->show();
        QPainterPath plate;
        plate.addRoundedRect(QRectF(at, text.size()).adjusted(-3, 0, 2, 0), 3, 3);
        m_averagePlate->setPath(plate);
        m_averagePlate->show();
    } else {
        m_averageRule->hide();
        m_averageText->hide();
        m_averagePlate->hide();
    }

    if (!m_selectedDate) {
        m_selectionRule->hide();
        m_tooltip->hide();
        return;
    }
    const qreal x = xOf(*m_selectedDate);
    m_selectionRule->setPen(dashedPen(TextStyle::withOpacity(TextStyle::secondary(palette()), 0.5), 4, 4));
    m_selectionRule->setLine(x, plot.top(), x, plot.bottom());
    m_selectionRule->show();

    const QList<ChartCardTooltip::Row> rows = tooltipRows(*m_selectedDate);
    if (rows.isEmpty()) {
        m_tooltip->hide();
        return;
    }
    // Inside the plot, beside the rule it describes rather than over it: to
    // its right, or to its left where the right has no room; rows that would
    // stand taller than the plot go into columns.
    constexpr qreal kGap = 6;
    const qreal roomRight = plot.right() - x - 2 * kGap;
    const qreal roomLeft = x - plot.left() - 2 * kGap;
    m_tooltip->setRows(rows, tooltipRowSpacing(), 4,
                       QSizeF(std::max({roomRight, roomLeft, plot.width() / 3}), plot.height() - 2 * kGap));
    const QRectF box = m_tooltip->boundingRect();
    qreal left = x + kGap;
    if (left + box.width() > plot.right()) {
        const qreal leftSide = x - kGap - box.width();
        left = leftSide >= plot.left()
            ? leftSide
            : std::clamp(left, plot.left(), std::max(plot.left(), plot.right() - box.width()));
    }
    m_tooltip->setPos(left, plot.top() + kGap);
    m_tooltip->show();
}

void ChartCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath plate;
    plate.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    painter.fillPath(plate, palette().color(QPalette::Base));
}
