/*
 * Draws the history of every sensor in two multi-sensor cards, with a row of chips that hide and
 * show single sensors. reader() builds a task that reads both columns and the history's names;
 * apply() stores its result and calls redraw(). redraw() assigns colours first, then rebuilds the
 * chips, which use those colours, then hands each card only the series not hidden. toggleSensor()
 * changes just the hidden set and redraws from the data already held, without a new read.
 */
#include "desktop/graphs/AllSensorsGraphWindow.h"

#include "desktop/graphs/MultiSensorGraphCard.h"
#include "desktop/widgets/CodePointOrder.h"
#include "desktop/widgets/FlowLayout.h"
#include "desktop/widgets/PlainText.h"
#include "desktop/widgets/TextStyle.h"

#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

constexpr int kStandardPadding = 16;
constexpr int kChipDot = 8;
// A longer name is elided on its chip so one chip never outgrows the window.
constexpr int kChipTextWidth = 220;

QString chipStyle(const QColor &fill, const QColor &text, const QColor &border)
{
    // Qt style sheets take alpha in rgba() as a fraction, so alphaF() (0 to 1) is used rather than
    // alpha().
    auto rgba = [](const QColor &c) {
        return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
    };
    return QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3;"
                          " border-radius: 11px; padding: 5px 10px; }")
        .arg(rgba(fill), rgba(text), rgba(border));
}

QIcon colorDot(const QColor &color, qreal devicePixelRatio)
{
    // The pixmap is sized in device pixels and tagged with the ratio so it paints at 8 logical
    // pixels: at ratio 2 it is 16 by 16.
    QPixmap pixmap(QSize(kChipDot, kChipDot) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0, 0, kChipDot, kChipDot));
    return QIcon(pixmap);
}

} // namespace

AllSensorsGraphWindow::AllSensorsGraphWindow(SensorDatabase &database, Scheduler &scheduler, QWidget *parent)
    : GraphWindowBase(database, scheduler, parent)
{
    setWindowTitle(QStringLiteral("All Sensors"));
    setMinimumSize(480, 680);
    addPicker(QMargins(kStandardPadding, kStandardPadding, kStandardPadding, 0));

    // The chips wrap onto more rows rather than run past the window's edge.
    m_chipBox = new QWidget(this);
    m_chipRow = new FlowLayout(m_chipBox, 8, 6);
    m_chipRow->setContentsMargins(kStandardPadding, 8, kStandardPadding, 8);
    // Stays hidden until rebuildChips() finds at least one name.
    m_chipBox->hide();
    column()->addWidget(m_chipBox);
    addContent();

    Scheduler *clockSource = &scheduler;
    // The clock holds the scheduler's address, so both cards ask it for the time at each draw; the
    // scheduler has to outlive the cards.
    auto clock = [clockSource] { return clockSource->now(); };
    m_temperatureCard = new MultiSensorGraphCard(QStringLiteral("Temperature (°F)"), {}, range(), clock);
    m_humidityCard = new MultiSensorGraphCard(QStringLiteral("Humidity (%)"), {}, range(), clock);
    cardColumn()->addWidget(m_temperatureCard);
    cardColumn()->addWidget(m_humidityCard);
    cardColumn()->addStretch(1);
    // The cards are built with no series; this first redraw fills them from whatever data is held.
    redraw();
}

QStringList AllSensorsGraphWindow::allSensorNames() const
{
    // A set so that a name in both maps counts once and a name with only humidity still gets a
    // chip; the set's order is arbitrary, hence the sort.
    QSet<QString> names;
    for (auto it = m_tempData.cbegin(); it != m_tempData.cend(); ++it)
        names.insert(it.key());
    for (auto it = m_humidityData.cbegin(); it != m_humidityData.cend(); ++it)
        names.insert(it.key());
    return CodePointOrder::sorted(QStringList(names.cbegin(), names.cend()));
}

AllSensorsGraphWindow::SeriesMap AllSensorsGraphWindow::visible(const SeriesMap &data) const
{
    SeriesMap shown;
    for (auto it = data.cbegin(); it != data.cend(); ++it) {
        // A hidden name with no series in the map changes nothing here.
        if (!m_hiddenSensors.contains(it.key()))
            shown.insert(it.key(), it.value());
    }
    return shown;
}

AllSensorsGraphWindow::SeriesMap AllSensorsGraphWindow::visibleTemp() const
{
    return visible(m_tempData);
}

AllSensorsGraphWindow::SeriesMap AllSensorsGraphWindow::visibleHumidity() const
{
    return visible(m_humidityData);
}

QPushButton *AllSensorsGraphWindow::chip(const QString &name) const
{
    return m_chips.value(name);
}

QStringList AllSensorsGraphWindow::chipNames() const
{
    return m_chipOrder;
}

bool AllSensorsGraphWindow::chipRowVisible() const
{
    return !m_chipBox->isHidden();
}

QColor AllSensorsGraphWindow::colorOf(const QString &name) const
{
    return m_colors.colorOf(name);
}

void AllSensorsGraphWindow::toggleSensor(const QString &name)
{
    // Any name can be toggled, even one with no data; it stays in the set across reloads until
    // toggled again.
    if (m_hiddenSensors.contains(name))
        m_hiddenSensors.remove(name);
    else
        m_hiddenSensors.insert(name);
    redraw();
}

std::function<GraphWindowBase::Read()> AllSensorsGraphWindow::reader(TimeRange range) const
{
    // Every name's two columns in one pass (with the year's bucket sums kept
    // between reads): the same maps as two fetchAll() calls.
    // Colours are assigned over every name of the history, as the
    // dashboard assigns them, not over the names this range happens to hold.
    return [database = &database(), range] {
        // Captures the database's address and the range by value, not the window, so the task
        // needs nothing of the window while it runs.
        return Read{database->fetchBoth(range), database->allSensorNames()};
    };
}

void AllSensorsGraphWindow::apply(Read read)
{
    m_tempData = std::move(read.series.temperature);
    m_humidityData = std::move(read.series.humidity);
    m_historyNames = std::move(read.historyNames);
    redraw();
}

void AllSensorsGraphWindow::redraw()
{
    // Colours are assigned before the chips are rebuilt, since each chip's dot and style take its
    // sensor's colour.
    m_colors.assign(m_historyNames + allSensorNames());
    rebuildChips();
    const auto colorOf = [this](const QString &name) { return m_colors.colorOf(name); };
    m_temperatureCard->setSeries(visibleTemp(), range(), colorOf);
    m_humidityCard->setSeries(visibleHumidity(), range(), colorOf);
    // The cards are shown only when temperature data exists, whatever the humidity map holds.
    showCards(!m_tempData.isEmpty());
}

void AllSensorsGraphWindow::rebuildChips()
{
    // Most reloads bring the same names: the chips stay as they are.
    const QStringList names = allSensorNames();
    // Unchanged names and hidden set leave the chips alone; with no names the rebuild still runs
    // so the row gets hidden.
    if (names == m_chipOrder && m_hiddenSensors == m_chipsHidden && !m_chipOrder.isEmpty())
        return;
    m_chipsHidden = m_hiddenSensors;
    // A chip may be the sender of the click that led here: it goes later.
    while (QLayoutItem *item = m_chipRow->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // Hidden now so the old chip vanishes at once; deleteLater() frees it only after the
            // current event, such as that chip's own click, has finished.
            widget->hide();
            widget->deleteLater();
        }
        // Deletes only the layout item; the widget is freed by deleteLater() above.
        delete item;
    }
    m_chips.clear();
    m_chipOrder = names;
    const QColor secondary = TextStyle::secondary(palette());
    const QFont font = TextStyle::font(TextStyle::Style::caption);
    const QFontMetrics metrics(font);
    for (const QString &name : std::as_const(m_chipOrder)) {
        auto *button = new QPushButton(
            PlainText::mnemonicSafe(metrics.elidedText(name, Qt::ElideMiddle, kChipTextWidth)), m_chipBox);
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setFont(font);
        // The tooltip and accessible name carry the full name, since the label may be elided.
        button->setToolTip(PlainText::toolTip(name));
        button->setAccessibleName(name);
        const bool hidden = m_hiddenSensors.contains(name);
        const QColor color = m_colors.colorOf(name);
        // The chip carries its sensor's colour, dimmed while the sensor is hidden.
        button->setIcon(colorDot(hidden ? TextStyle::withOpacity(color, 0.35) : color, devicePixelRatioF()));
        button->setIconSize(QSize(kChipDot, kChipDot));
        // A hidden chip turns grey in the secondary colour; a shown one is tinted with its
        // sensor's colour at 0.2 fill and 0.6 border.
        button->setStyleSheet(hidden ? chipStyle(TextStyle::withOpacity(secondary, 0.15), secondary,
                                                 TextStyle::withOpacity(secondary, 0.3))
                                     : chipStyle(TextStyle::withOpacity(color, 0.2),
                                                 TextStyle::primary(palette()),
                                                 TextStyle::withOpacity(color, 0.6)));
        // The name is captured by value because this button is deleted during the redraw its own
        // click starts.
        connect(button, &QPushButton::clicked, this, [this, name] { toggleSensor(name); });
        m_chipRow->addWidget(button);
        m_chips.insert(name, button);
    }
    m_chipBox->setVisible(!m_chipOrder.isEmpty());
}
