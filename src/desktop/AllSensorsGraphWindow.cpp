/*
 * Shows every stored sensor's temperature and humidity for the picked range on two multi-series
 * cards, with a row of name chips that toggle each sensor. reload fetches both columns for all
 * names from the database; redraw rebuilds the chips and feeds the cards only the series whose
 * names are not in m_hiddenSensors. Hidden names are kept by name across reloads, so a sensor
 * stays hidden when its data returns.
 */
#include "desktop/AllSensorsGraphWindow.h"

#include "desktop/CodePointOrder.h"
#include "desktop/MultiSensorGraphCard.h"
#include "desktop/TextStyle.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// Every chip shares the 11 px radius and padding; only the three colours differ between shown and
// hidden chips.
QString chipStyle(const QColor &fill, const QColor &text, const QColor &border)
{
    auto rgba = [](const QColor &c) {
        return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
    };
    return QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3;"
                          " border-radius: 11px; padding: 5px 10px; }")
        .arg(rgba(fill), rgba(text), rgba(border));
}

} // namespace

AllSensorsGraphWindow::AllSensorsGraphWindow(SensorDatabase &database, Scheduler &scheduler, QWidget *parent)
    : GraphWindowBase(database, scheduler, parent)
{
    setWindowTitle(QStringLiteral("All Sensors"));
    setMinimumSize(480, 680);
    addPicker(QMargins(16, 16, 16, 0));

    // The chip row scrolls without scroll bars and stays hidden until rebuildChips finds at least
    // one name.
    m_chipScroll = new QScrollArea(this);
    m_chipScroll->setFrameShape(QFrame::NoFrame);
    m_chipScroll->setWidgetResizable(true);
    m_chipScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_chipScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *chips = new QWidget(m_chipScroll);
    m_chipRow = new QHBoxLayout(chips);
    m_chipRow->setSpacing(8);
    m_chipRow->setContentsMargins(16, 8, 16, 8);
    m_chipScroll->setWidget(chips);
    m_chipScroll->setFixedHeight(44);
    m_chipScroll->hide();
    column()->addWidget(m_chipScroll);
    addContent();

    // The lambda holds a pointer to the scheduler, so the scheduler must outlive both cards.
    Scheduler *clockSource = &scheduler;
    auto clock = [clockSource] { return clockSource->now(); };
    // The cards start with no series; the redraw below gives them the current data, which is still
    // empty.
    m_temperatureCard = new MultiSensorGraphCard(QStringLiteral("Temperature (°F)"), {}, range(), clock);
    m_humidityCard = new MultiSensorGraphCard(QStringLiteral("Humidity (%)"), {}, range(), clock);
    cardColumn()->addWidget(m_temperatureCard);
    cardColumn()->addWidget(m_humidityCard);
    cardColumn()->addStretch(1);
    redraw();
}

// The union of names from both columns, ordered by CodePointOrder so the chips come out in the
// same order on every rebuild.
QStringList AllSensorsGraphWindow::allSensorNames() const
{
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
    QStringList names;
    // Walks the layout in order; the trailing stretch has no widget, so the cast skips it.
    for (int i = 0; i < m_chipRow->count(); ++i) {
        if (auto *button = qobject_cast<QPushButton *>(m_chipRow->itemAt(i)->widget()))
            names.append(button->text());
    }
    return names;
}

bool AllSensorsGraphWindow::chipRowVisible() const
{
    return !m_chipScroll->isHidden();
}

void AllSensorsGraphWindow::toggleSensor(const QString &name)
{
    // Hidden state is kept by name, so it survives reload and also applies to a name that appears
    // again later.
    if (m_hiddenSensors.contains(name))
        m_hiddenSensors.remove(name);
    else
        m_hiddenSensors.insert(name);
    redraw();
}

void AllSensorsGraphWindow::reload()
{
    m_tempData = database().fetchAll(range(), SensorDatabase::temperatureColumn);
    m_humidityData = database().fetchAll(range(), SensorDatabase::humidityColumn);
    redraw();
}

void AllSensorsGraphWindow::redraw()
{
    rebuildChips();
    m_temperatureCard->setSeries(visibleTemp(), range());
    m_humidityCard->setSeries(visibleHumidity(), range());
    // Whether the cards show depends only on whether any temperature series was fetched; hiding
    // every chip still leaves them shown.
    showCards(!m_tempData.isEmpty());
}

void AllSensorsGraphWindow::rebuildChips()
{
    // A chip may be the sender of the click that led here: it goes later.
    while (QLayoutItem *item = m_chipRow->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // Hidden at once, because deleteLater removes the widget only after control returns to
            // the event loop.
            widget->hide();
            widget->deleteLater();
        }
        // This also deletes the stretch item, which is added again after the new chips.
        delete item;
    }
    m_chips.clear();
    const QStringList names = allSensorNames();
    const QColor accent = palette().color(QPalette::Highlight);
    const QColor secondary = TextStyle::secondary(palette());
    for (const QString &name : names) {
        auto *button = new QPushButton(name, m_chipRow->parentWidget());
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setFont(TextStyle::font(TextStyle::Style::caption));
        const bool hidden = m_hiddenSensors.contains(name);
        button->setStyleSheet(hidden ? chipStyle(TextStyle::withOpacity(secondary, 0.15), secondary,
                                                 TextStyle::withOpacity(secondary, 0.3))
                                     : chipStyle(TextStyle::withOpacity(accent, 0.2), TextStyle::primary(palette()),
                                                 TextStyle::withOpacity(accent, 0.5)));
        // The name is captured by value because the slot runs long after this loop ends.
        connect(button, &QPushButton::clicked, this, [this, name] { toggleSensor(name); });
        m_chipRow->addWidget(button);
        m_chips.insert(name, button);
    }
    m_chipRow->addStretch(1);
    m_chipScroll->setVisible(!names.isEmpty());
}
