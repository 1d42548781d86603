/*
 * Shows one sensor's history. It builds the temperature and humidity GraphCards and gives the base
 * class a reader that fetches both series for this name. apply keeps this sensor's two lists and
 * pushes them into the cards through redraw.
 */
#include "desktop/graphs/GraphWindow.h"

#include "desktop/graphs/ChartPalette.h"
#include "desktop/graphs/GraphCard.h"
#include "desktop/widgets/PlainText.h"

#include <QVBoxLayout>

GraphWindow::GraphWindow(const QString &sensorName, SensorDatabase &database, Scheduler &scheduler,
                         QWidget *parent)
    : GraphWindowBase(database, scheduler, parent)
    , m_sensorName(sensorName)
{
    setWindowTitle(PlainText::windowTitle(sensorName));
    setMinimumSize(480, 640);
    addPicker(QMargins(16, 16, 16, 16));
    addContent();

    Scheduler *clockSource = &scheduler;
    // The cards take the current time from the scheduler, not the system clock.
    auto clock = [clockSource] { return clockSource->now(); };
    m_temperatureCard =
        new GraphCard(QStringLiteral("Temperature (°F)"), {}, ChartPalette::blue(), range(), clock);
    m_humidityCard = new GraphCard(QStringLiteral("Humidity (%)"), {}, ChartPalette::green(), range(), clock);
    cardColumn()->addWidget(m_temperatureCard);
    cardColumn()->addWidget(m_humidityCard);
    cardColumn()->addStretch(1);
    // With no points yet this shows the placeholder until the first read is applied.
    redraw();
}

std::function<GraphWindowBase::Read()> GraphWindow::reader(TimeRange range) const
{
    // Both columns in one pass under one hold of the database's lock: the
    // same series as two fetch() calls, read with one "now".
    return [database = &database(), range, name = m_sensorName] {
        // The reader captures only the database pointer, the range and a copy of the name, because
        // it runs on the worker thread. historyNames stays empty since this view colours no
        // sensors.
        return Read{database->fetchBoth(range, name), {}};
    };
}

void GraphWindow::apply(Read read)
{
    // value() gives an empty list when this name is absent from the result, which leads to the
    // placeholder.
    m_tempPoints = read.series.temperature.value(m_sensorName);
    m_humidityPoints = read.series.humidity.value(m_sensorName);
    redraw();
}

void GraphWindow::redraw()
{
    m_temperatureCard->setSeries(m_tempPoints, range());
    m_humidityCard->setSeries(m_humidityPoints, range());
    // Only temperature decides: the cards show even when the humidity list is empty.
    showCards(!m_tempPoints.isEmpty());
}
