#include "desktop/AllSensorsGraphWindow.h"
#include "desktop/ContentUnavailableView.h"
#include "desktop/GraphCard.h"
#include "desktop/GraphWindow.h"
#include "desktop/MultiSensorGraphCard.h"
#include "desktop/TimeRangePicker.h"

#include "fakes/ManualScheduler.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using TimeRange = SensorDatabase::TimeRange;

namespace {

// A history database in a temporary folder whose clock is the test scheduler's.
struct History
{
    ManualScheduler scheduler{QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC)};
    QTemporaryDir dir;
    SensorDatabase database{dir.filePath(QStringLiteral("history.sqlite")), [this] { return scheduler.now(); }};

    // One reading a minute for `minutes` minutes ending `endAgo` seconds before now.
    void add(const QString &name, int minutes, qint64 endAgo = 0, double temp = 70)
    {
        QList<GoveeHistoryRecord> records;
        const QDateTime end = scheduler.now().addSecs(-endAgo);
        for (int i = minutes - 1; i >= 0; --i)
            records.append({end.addSecs(-60 * i), temp + i % 3, 40.0 + i % 5});
        database.importHistory(name, records);
    }
};

} // namespace

TEST(GraphWindow, ShowsNoDataUntilTheFirstReloadThenTheCards)
{
    History history;
    history.add(QStringLiteral("Den"), 30);
    GraphWindow window(QStringLiteral("Den"), history.database, history.scheduler);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Den"));
    EXPECT_EQ(window.range(), TimeRange::day);
    EXPECT_TRUE(window.picker()->segment(TimeRange::day)->isChecked());
    EXPECT_GE(window.minimumWidth(), 480);
    EXPECT_GE(window.minimumHeight(), 640);

    window.show();
    EXPECT_TRUE(window.showsPlaceholder());
    EXPECT_EQ(window.placeholder()->title(), QStringLiteral("No Data"));
    EXPECT_EQ(window.placeholder()->symbol(), QStringLiteral("chart.line.downtrend.xyaxis"));
    EXPECT_EQ(window.placeholder()->description(), QStringLiteral("No readings recorded for this time range yet."));

    history.scheduler.runPending();
    EXPECT_FALSE(window.showsPlaceholder());
    EXPECT_EQ(window.tempPoints().size(), 30);
    EXPECT_EQ(window.humidityPoints().size(), 30);
    EXPECT_EQ(window.temperatureCard()->title(), QStringLiteral("Temperature (°F)"));
    EXPECT_EQ(window.humidityCard()->title(), QStringLiteral("Humidity (%)"));
    EXPECT_EQ(window.temperatureCard()->points(), window.tempPoints());
}

TEST(GraphWindow, ReloadsOnARangeChangeAndEverySixtySecondsOnly)
{
    History history;
    history.add(QStringLiteral("Den"), 10, 7200); // two hours ago: outside "1 Hour"
    GraphWindow window(QStringLiteral("Den"), history.database, history.scheduler);
    window.show();
    history.scheduler.runPending();
    EXPECT_FALSE(window.showsPlaceholder());

    window.picker()->segment(TimeRange::hour)->click();
    EXPECT_EQ(window.range(), TimeRange::hour);
    EXPECT_EQ(window.temperatureCard()->range(), TimeRange::hour); // redrawn at once with the old series
    history.scheduler.runPending();
    EXPECT_TRUE(window.showsPlaceholder());
    EXPECT_TRUE(window.tempPoints().isEmpty());

    // A reading logged now shows from the next tick on, not before.
    history.add(QStringLiteral("Den"), 1);
    history.scheduler.advance(std::chrono::seconds(59));
    EXPECT_TRUE(window.showsPlaceholder());
    history.scheduler.advance(std::chrono::seconds(1));
    EXPECT_FALSE(window.showsPlaceholder());
    EXPECT_EQ(window.tempPoints().size(), 1);

    window.picker()->segment(TimeRange::sixHours)->click();
    history.scheduler.runPending();
    EXPECT_EQ(window.tempPoints().size(), 11);

    window.hide();
    EXPECT_EQ(history.scheduler.activeTimers(), 0);
}

TEST(AllSensorsGraphWindow, ChipsInCodePointOrderHideAndShowWithoutReloading)
{
    History history;
    history.add(QStringLiteral("attic"), 5);
    history.add(QStringLiteral("Basement"), 5, 0, 60);
    history.add(QStringLiteral("Attic"), 5, 0, 80);
    AllSensorsGraphWindow window(history.database, history.scheduler);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("All Sensors"));
    EXPECT_GE(window.minimumHeight(), 680);
    window.show();
    EXPECT_FALSE(window.chipRowVisible());
    EXPECT_TRUE(window.showsPlaceholder());
    history.scheduler.runPending();

    const QStringList order{QStringLiteral("Attic"), QStringLiteral("Basement"), QStringLiteral("attic")};
    EXPECT_EQ(window.allSensorNames(), order);
    EXPECT_EQ(window.chipNames(), order);
    EXPECT_TRUE(window.chipRowVisible());
    EXPECT_EQ(window.temperatureCard()->legendNames(), order);
    for (const QString &name : order) // one colour per sensor in both cards
        EXPECT_EQ(window.temperatureCard()->colorOf(name), window.humidityCard()->colorOf(name)) << name.toStdString();

    // A reading that arrives now is not fetched by a chip click.
    history.add(QStringLiteral("Den"), 1);
    window.chip(QStringLiteral("Basement"))->click();
    EXPECT_TRUE(window.hiddenSensors().contains(QStringLiteral("Basement")));
    EXPECT_EQ(window.chipNames(), order);
    EXPECT_FALSE(window.temperatureCard()->seriesData().contains(QStringLiteral("Basement")));
    EXPECT_FALSE(window.humidityCard()->seriesData().contains(QStringLiteral("Basement")));
    EXPECT_EQ(window.temperatureCard()->seriesData().size(), 2);

    // Hiding everything keeps the cards, without lines.
    window.chip(QStringLiteral("Attic"))->click();
    window.chip(QStringLiteral("attic"))->click();
    EXPECT_FALSE(window.showsPlaceholder());
    EXPECT_TRUE(window.temperatureCard()->seriesData().isEmpty());
    EXPECT_EQ(window.temperatureCard()->minVal(), -20);

    window.chip(QStringLiteral("attic"))->click();
    EXPECT_EQ(window.temperatureCard()->seriesData().keys(), QStringList{QStringLiteral("attic")});
    EXPECT_TRUE(window.temperatureCard()->averageLabel().startsWith(QStringLiteral("avg ")));
}

TEST(AllSensorsGraphWindow, HiddenNamesSurviveReloadsAndRangeChanges)
{
    History history;
    history.add(QStringLiteral("Den"), 5);
    history.add(QStringLiteral("Garage"), 5, 7200);
    AllSensorsGraphWindow window(history.database, history.scheduler);
    window.show();
    history.scheduler.runPending();
    window.toggleSensor(QStringLiteral("Garage"));

    window.chooseRange(TimeRange::hour);
    history.scheduler.runPending();
    EXPECT_EQ(window.chipNames(), QStringList{QStringLiteral("Den")}); // no readings: no chip
    EXPECT_TRUE(window.hiddenSensors().contains(QStringLiteral("Garage")));

    window.chooseRange(TimeRange::day);
    history.scheduler.runPending();
    EXPECT_EQ(window.chipNames(), (QStringList{QStringLiteral("Den"), QStringLiteral("Garage")}));
    EXPECT_TRUE(window.hiddenSensors().contains(QStringLiteral("Garage")));
    EXPECT_FALSE(window.temperatureCard()->seriesData().contains(QStringLiteral("Garage")));
}

TEST(AllSensorsGraphWindow, AReopenedWindowStartsAfresh)
{
    History history;
    history.add(QStringLiteral("Den"), 5);
    {
        AllSensorsGraphWindow window(history.database, history.scheduler);
        window.show();
        history.scheduler.runPending();
        window.toggleSensor(QStringLiteral("Den"));
        window.chooseRange(TimeRange::year);
        history.scheduler.runPending();
    }
    AllSensorsGraphWindow window(history.database, history.scheduler);
    window.show();
    history.scheduler.runPending();
    EXPECT_EQ(window.range(), TimeRange::day);
    EXPECT_TRUE(window.hiddenSensors().isEmpty());
    EXPECT_EQ(window.temperatureCard()->seriesData().size(), 1);
}
