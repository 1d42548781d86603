/*
 * Tests the single-sensor graph window and the all-sensors graph window against a real SQLite
 * history in a temporary folder, with time driven by a manual scheduler. Each window reads the
 * history on a worker thread and hands the result back through a task posted to the scheduler, so
 * nothing appears until `settle` drains both. The scheduler also supplies the database clock and
 * the sixty-second reload timer, so advancing it triggers reloads deterministically. The tests
 * cover placeholder and reload timing, chip hiding, dropping stale results, colour assignment and
 * layout at several window sizes.
 */
#include "desktop/graphs/AllSensorsGraphWindow.h"
#include "desktop/graphs/ChartPaletteAssignment.h"
#include "desktop/graphs/GraphCard.h"
#include "desktop/graphs/GraphWindow.h"
#include "desktop/graphs/MultiSensorGraphCard.h"
#include "desktop/graphs/TimeRangePicker.h"
#include "desktop/panel/ContentUnavailableView.h"

#include "fakes/ManualScheduler.h"

#include <QAbstractButton>
#include <QApplication>
#include <QChartView>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QThread>

#include <gtest/gtest.h>

using TimeRange = SensorDatabase::TimeRange;

namespace {

// A history database in a temporary folder whose clock is the test scheduler's.
// The clock notes whether it was read on the main thread: every read takes
// its "now" from it.
struct History
{
    // Declared before `database`, and members are built in declaration order, so the clock lambda
    // and the file path are usable when the database is constructed.
    ManualScheduler scheduler{QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC)};
    QTemporaryDir dir;
    // Atomic because the clock lambda runs on whichever thread queries the database, including the
    // windows' worker.
    std::atomic<int> mainThreadClockReads{0};
    // The clock lambda counts only reads made on the application thread, which lets a test prove
    // the windows never query history on the main thread.
    SensorDatabase database{dir.filePath(QStringLiteral("history.sqlite")), [this] {
                                if (QThread::currentThread() == qApp->thread())
                                    ++mainThreadClockReads;
                                return scheduler.now();
                            }};

    // One reading a minute for `minutes` minutes ending `endAgo` seconds before now.
    void add(const QString &name, int minutes, qint64 endAgo = 0, double temp = 70)
    {
        // Readings are appended oldest first: with minutes = 3 and endAgo = 0 the timestamps are
        // now-120s, now-60s and now, with temperatures temp+2, temp+1, temp and humidities 42, 41,
        // 40.
        QList<GoveeHistoryRecord> records;
        const QDateTime end = scheduler.now().addSecs(-endAgo);
        for (int i = minutes - 1; i >= 0; --i)
            records.append({end.addSecs(-60 * i), temp + i % 3, 40.0 + i % 5});
        // A failed import would leave later assertions about point counts misleading, so it is
        // flagged here at the source.
        EXPECT_TRUE(database.importHistory(name, records));
    }
};

// Lets the window's reads finish and applies their results, as the event
// loop would.
void settle(GraphWindowBase &window, ManualScheduler &scheduler)
{
    // Applying a result can post further tasks or start another read, such as a newer request
    // queued behind the one just finished, so the loop repeats until no read is running and
    // nothing is pending.
    do {
        window.waitForWorker();
        scheduler.runPending();
    } while (window.reading() || scheduler.pendingTasks() > 0);
}

// Includes "Den & Office" so that layout and colour tests also pass through the ampersand handling
// on chips and legend entries.
const QStringList kTenSensors{
    QStringLiteral("Attic"),        QStringLiteral("Basement"),    QStringLiteral("Bedroom"),
    QStringLiteral("Den & Office"), QStringLiteral("Garage"),      QStringLiteral("Guest Room"),
    QStringLiteral("Kitchen"),      QStringLiteral("Living Room"), QStringLiteral("Nursery"),
    QStringLiteral("Porch"),
};

// Half an hour of readings from each of ten sensors, loaded into `window`.
void showTenSensors(History &history, AllSensorsGraphWindow &window)
{
    // Each sensor gets 30 one-minute readings ending now, which lie inside the default day range.
    for (const QString &name : kTenSensors)
        history.add(name, 30);
    window.show();
    settle(window, history.scheduler);
}

} // namespace

// The placeholder is expected right after `show`, because the first read's result only lands once
// `settle` runs the posted delivery task.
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
    EXPECT_EQ(window.placeholder()->description(),
              QStringLiteral("No readings recorded for this time range yet."));

    // After settling, the 30 readings from `add` should appear as 30 points in each series, and
    // the temperature card should show exactly the window's points.
    settle(window, history.scheduler);
    EXPECT_FALSE(window.showsPlaceholder());
    EXPECT_EQ(window.tempPoints().size(), 30);
    EXPECT_EQ(window.humidityPoints().size(), 30);
    EXPECT_EQ(window.temperatureCard()->title(), QStringLiteral("Temperature (°F)"));
    EXPECT_EQ(window.humidityCard()->title(), QStringLiteral("Humidity (%)"));
    EXPECT_EQ(window.temperatureCard()->points(), window.tempPoints());
}

// The readings end two hours before the fixed clock, so they fall inside the default day range but
// outside the one-hour range.
TEST(GraphWindow, ReloadsOnARangeChangeAndEverySixtySecondsOnly)
{
    History history;
    history.add(QStringLiteral("Den"), 10, 7200); // two hours ago: outside "1 Hour"
    GraphWindow window(QStringLiteral("Den"), history.database, history.scheduler);
    window.show();
    settle(window, history.scheduler);
    EXPECT_FALSE(window.showsPlaceholder());

    window.picker()->segment(TimeRange::hour)->click();
    EXPECT_EQ(window.range(), TimeRange::hour);
    // The card takes the new range straight away, before the reload has delivered any data.
    EXPECT_EQ(window.temperatureCard()->range(), TimeRange::hour); // redrawn at once with the old series
    settle(window, history.scheduler);
    EXPECT_TRUE(window.showsPlaceholder());
    EXPECT_TRUE(window.tempPoints().isEmpty());

    // A reading logged now shows from the next tick on, not before.
    history.add(QStringLiteral("Den"), 1);
    // At 59 seconds the minute timer has not fired, so the reading added just above must not show
    // yet.
    history.scheduler.advance(std::chrono::seconds(59));
    EXPECT_TRUE(window.showsPlaceholder());
    // The sixtieth second fires the reload timer, and settling applies the read that now includes
    // the new reading.
    history.scheduler.advance(std::chrono::seconds(1));
    settle(window, history.scheduler);
    EXPECT_FALSE(window.showsPlaceholder());
    EXPECT_EQ(window.tempPoints().size(), 1);

    // Six hours covers both the 10 older readings and the one added now, giving 11 points.
    window.picker()->segment(TimeRange::sixHours)->click();
    settle(window, history.scheduler);
    EXPECT_EQ(window.tempPoints().size(), 11);

    // Hiding the window is expected to cancel its reload timer.
    window.hide();
    EXPECT_EQ(history.scheduler.activeTimers(), 0);
}

// Names are expected in code-point order: 'A' (65) < 'B' (66) < 'a' (97), giving Attic, Basement,
// attic. A locale-aware or case-insensitive sort would give a different order.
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
    // Before the first result arrives there are no sensor names, so the chip row stays hidden and
    // the placeholder shows.
    EXPECT_FALSE(window.chipRowVisible());
    EXPECT_TRUE(window.showsPlaceholder());
    settle(window, history.scheduler);

    const QStringList order{QStringLiteral("Attic"), QStringLiteral("Basement"), QStringLiteral("attic")};
    EXPECT_EQ(window.allSensorNames(), order);
    EXPECT_EQ(window.chipNames(), order);
    EXPECT_TRUE(window.chipRowVisible());
    EXPECT_EQ(window.temperatureCard()->legendNames(), order);
    for (const QString &name : order) // one colour per sensor in both cards
        EXPECT_EQ(window.temperatureCard()->colorOf(name), window.humidityCard()->colorOf(name))
            << name.toStdString();

    // A reading that arrives now is not fetched by a chip click.
    history.add(QStringLiteral("Den"), 1);
    // The Den reading was added after the load, and Den must not become a chip. This shows that
    // hiding a sensor only filters the series already loaded and does not query the history again.
    window.chip(QStringLiteral("Basement"))->click();
    EXPECT_TRUE(window.hiddenSensors().contains(QStringLiteral("Basement")));
    EXPECT_EQ(window.chipNames(), order);
    EXPECT_FALSE(window.temperatureCard()->seriesData().contains(QStringLiteral("Basement")));
    EXPECT_FALSE(window.humidityCard()->seriesData().contains(QStringLiteral("Basement")));
    // Of the three loaded sensors, hiding Basement leaves two series.
    EXPECT_EQ(window.temperatureCard()->seriesData().size(), 2);

    // Hiding everything keeps the cards, without lines.
    window.chip(QStringLiteral("Attic"))->click();
    window.chip(QStringLiteral("attic"))->click();
    // With every sensor hidden there is still data, so the cards stay and the placeholder does not
    // return.
    EXPECT_FALSE(window.showsPlaceholder());
    EXPECT_TRUE(window.temperatureCard()->seriesData().isEmpty());
    // With no visible series, the test expects the temperature card's lower bound to fall back to
    // -20.
    EXPECT_EQ(window.temperatureCard()->minVal(), -20);

    window.chip(QStringLiteral("attic"))->click();
    EXPECT_EQ(window.temperatureCard()->seriesData().keys(), QStringList{QStringLiteral("attic")});
    EXPECT_TRUE(window.temperatureCard()->averageLabel().startsWith(QStringLiteral("avg ")));
}

// Garage's readings are two hours old, so the hour range drops its chip while its hidden state
// must persist for when it reappears.
TEST(AllSensorsGraphWindow, HiddenNamesSurviveReloadsAndRangeChanges)
{
    History history;
    history.add(QStringLiteral("Den"), 5);
    history.add(QStringLiteral("Garage"), 5, 7200);
    AllSensorsGraphWindow window(history.database, history.scheduler);
    window.show();
    settle(window, history.scheduler);
    window.toggleSensor(QStringLiteral("Garage"));

    window.chooseRange(TimeRange::hour);
    settle(window, history.scheduler);
    // Only Den has readings inside the last hour, so only Den gets a chip.
    EXPECT_EQ(window.chipNames(), QStringList{QStringLiteral("Den")}); // no readings: no chip
    EXPECT_TRUE(window.hiddenSensors().contains(QStringLiteral("Garage")));

    window.chooseRange(TimeRange::day);
    settle(window, history.scheduler);
    // Back on the day range, Garage's chip returns and is still hidden, so its series stays off
    // the temperature card.
    EXPECT_EQ(window.chipNames(), (QStringList{QStringLiteral("Den"), QStringLiteral("Garage")}));
    EXPECT_TRUE(window.hiddenSensors().contains(QStringLiteral("Garage")));
    EXPECT_FALSE(window.temperatureCard()->seriesData().contains(QStringLiteral("Garage")));
}

// Hidden sensors and the chosen range belong to the window instance; a new window over the same
// database starts with the day range and nothing hidden.
TEST(AllSensorsGraphWindow, AReopenedWindowStartsAfresh)
{
    History history;
    history.add(QStringLiteral("Den"), 5);
    {
        AllSensorsGraphWindow window(history.database, history.scheduler);
        window.show();
        settle(window, history.scheduler);
        window.toggleSensor(QStringLiteral("Den"));
        window.chooseRange(TimeRange::year);
        settle(window, history.scheduler);
    }
    AllSensorsGraphWindow window(history.database, history.scheduler);
    window.show();
    settle(window, history.scheduler);
    EXPECT_EQ(window.range(), TimeRange::day);
    EXPECT_TRUE(window.hiddenSensors().isEmpty());
    EXPECT_EQ(window.temperatureCard()->seriesData().size(), 1);
}

TEST(GraphWindows, ReadOnAWorkerAndApplyOnlyTheNewestRequest)
{
    History history;
    // Ten readings from two hours ago plus five ending now: year covers 15, hour covers only the 5
    // recent ones.
    history.add(QStringLiteral("Den"), 10, 7200);
    history.add(QStringLiteral("Den"), 5);
    // Reset after the imports so that only clock reads made while the windows load count toward
    // the final check.
    history.mainThreadClockReads = 0;
    AllSensorsGraphWindow all(history.database, history.scheduler);
    GraphWindow one(QStringLiteral("Den"), history.database, history.scheduler);
    QSignalSpy applied(&all, &GraphWindowBase::seriesApplied);
    all.show();
    one.show();
    // Three requests before any result is applied: only the last one counts.
    all.chooseRange(TimeRange::year);
    all.chooseRange(TimeRange::hour);
    one.chooseRange(TimeRange::hour);
    settle(all, history.scheduler);
    settle(one, history.scheduler);
    EXPECT_EQ(applied.count(), 1);
    EXPECT_EQ(all.range(), TimeRange::hour);
    // Five points confirms the applied result is the hour range, not the superseded year range,
    // which would have 15.
    EXPECT_EQ(all.tempData().value(QStringLiteral("Den")).size(), 5);
    EXPECT_EQ(all.humidityData().value(QStringLiteral("Den")).size(), 5);
    EXPECT_EQ(one.tempPoints().size(), 5);
    EXPECT_EQ(one.humidityPoints().size(), 5);
    // The clock is read through the database, so any main-thread read here means the history was
    // queried on the main thread rather than on the worker.
    EXPECT_EQ(history.mainThreadClockReads, 0) << "the history was read on the main thread";
}

// The window is destroyed while its result is still pending. Running that task afterwards must
// return without touching the destroyed window.
TEST(GraphWindows, AResultArrivingAfterTheWindowIsGoneIsDropped)
{
    History history;
    history.add(QStringLiteral("Den"), 5);
    {
        AllSensorsGraphWindow window(history.database, history.scheduler);
        window.show();
        window.chooseRange(TimeRange::year);
        window.waitForWorker();
        // The read has finished and its delivery is queued but not yet run when the window goes
        // out of scope.
        EXPECT_GT(history.scheduler.pendingTasks(), 0);
    }
    EXPECT_GT(history.scheduler.runPending(), 0); // runs the stale delivery without touching the window
}

namespace {

// Hands out only precise timers: a coarse one may fire seconds late.
class PreciseOnlyScheduler final : public Scheduler
{
public:
    explicit PreciseOnlyScheduler(ManualScheduler &inner)
        : m_inner(inner)
    {
    }
    QDateTime now() const override { return m_inner.now(); }
    std::chrono::milliseconds steadyNow() const override { return m_inner.steadyNow(); }
    void post(std::function<void()> task) override { m_inner.post(std::move(task)); }
    std::unique_ptr<ScheduledTimer> schedule(std::chrono::milliseconds, bool, std::function<void()>) override
    {
        // Counts coarse requests so the test can assert none were made.
        ++coarse;
        return nullptr;
    }
    std::unique_ptr<ScheduledTimer> schedulePrecisely(std::chrono::milliseconds interval, bool repeating,
                                                      std::function<void()> task) override
    {
        // Precise timers go to the inner manual scheduler, so its `activeTimers` and `advance` see
        // them.
        return m_inner.schedule(interval, repeating, std::move(task));
    }
    int coarse = 0;

private:
    ManualScheduler &m_inner;
};

} // namespace

// With only precise timers available, each sixty-second advance must produce exactly one applied
// result, and hiding the window must stop the ticks.
TEST(GraphWindows, ThePreciseMinuteTickRunsOnlyWhileShown)
{
    History history;
    history.add(QStringLiteral("Den"), 5);
    PreciseOnlyScheduler scheduler(history.scheduler);
    AllSensorsGraphWindow window(history.database, scheduler);
    QSignalSpy applied(&window, &GraphWindowBase::seriesApplied);
    window.show();
    settle(window, history.scheduler);
    // The first show triggers one read immediately.
    EXPECT_EQ(applied.count(), 1);
    EXPECT_EQ(history.scheduler.activeTimers(), 1);
    for (int tick = 1; tick <= 3; ++tick) {
        history.scheduler.advance(std::chrono::seconds(60));
        settle(window, history.scheduler);
        EXPECT_EQ(applied.count(), 1 + tick);
    }
    window.hide();
    EXPECT_EQ(history.scheduler.activeTimers(), 0);
    // Five hidden minutes must produce no reads, leaving the count at 4 (the initial read plus
    // three ticks).
    history.scheduler.advance(std::chrono::minutes(5));
    settle(window, history.scheduler);
    EXPECT_EQ(applied.count(), 4);
    // Shown again after more than a tick: read at once, and ticking again.
    window.show();
    settle(window, history.scheduler);
    EXPECT_EQ(applied.count(), 5);
    EXPECT_EQ(history.scheduler.activeTimers(), 1);
    // Zero coarse requests proves every timer the window used was a precise one.
    EXPECT_EQ(scheduler.coarse, 0);
}

// Each size is checked for no horizontal scrolling, every chip inside the window, and each card,
// its chart and all ten legend entries inside the scroll viewport.
TEST(AllSensorsGraphWindow, TenSensorsFitTheWindowAtEveryAllowedSize)
{
    History history;
    AllSensorsGraphWindow window(history.database, history.scheduler);
    showTenSensors(history, window);
    ASSERT_EQ(window.chipNames().size(), 10);

    const QList<QSize> sizes{{480, 680},  {560, 680},  {640, 700},  {800, 800},
                             {1024, 768}, {1440, 900}, {1920, 1080}};
    for (const QSize &size : sizes) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
        window.resize(size);
        // Lets the resize and the relayout it queues run before any geometry is measured.
        QApplication::processEvents();
        ASSERT_EQ(window.size(), size);
        QWidget *viewport = window.cardScroll()->viewport();
        // A visible horizontal scroll bar would mean the cards are wider than the viewport.
        EXPECT_FALSE(window.cardScroll()->horizontalScrollBar()->isVisible());
        // Every chip lies inside the window.
        for (const QString &name : window.chipNames()) {
            // The chip's rectangle is mapped into window coordinates so it can be compared with
            // `window.rect()`.
            const QRect chip(window.chip(name)->mapTo(&window, QPoint(0, 0)), window.chip(name)->size());
            EXPECT_TRUE(window.rect().contains(chip)) << name.toStdString();
        }
        for (MultiSensorGraphCard *card : {window.temperatureCard(), window.humidityCard()}) {
            // The card, its chart (value axis included) and every legend entry
            // lie inside the visible part of the scroll area.
            const QRect cardRect(card->mapTo(viewport, QPoint(0, 0)), card->size());
            EXPECT_LE(cardRect.right(), viewport->width() - 1);
            EXPECT_GE(cardRect.left(), 0);
            const QRect chartRect(card->chartView()->mapTo(viewport, QPoint(0, 0)),
                                  card->chartView()->size());
            EXPECT_LE(chartRect.right(), viewport->width() - 1);
            // The plot area, value axis included, must not extend past the chart view's right
            // edge.
            EXPECT_LE(card->plotArea().right(), card->chartView()->width());
            ASSERT_EQ(card->legendEntries().size(), 10);
            for (QWidget *entry : card->legendEntries()) {
                const QRect entryRect(entry->mapTo(viewport, QPoint(0, 0)), entry->size());
                EXPECT_LE(entryRect.right(), cardRect.right()) << entry->accessibleName().toStdString();
            }
        }
    }
}

// Uses the longest sensor name in these tests and the window's minimum size, so the cards' width
// must still fit inside the viewport.
TEST(GraphWindow, CardsFitTheSmallestWindow)
{
    History history;
    history.add(QStringLiteral("Den & Office"), 30);
    GraphWindow window(QStringLiteral("Den & Office"), history.database, history.scheduler);
    window.show();
    settle(window, history.scheduler);
    window.resize(window.minimumSize());
    QApplication::processEvents();
    QWidget *viewport = window.cardScroll()->viewport();
    for (GraphCard *card : {window.temperatureCard(), window.humidityCard()}) {
        const QRect cardRect(card->mapTo(viewport, QPoint(0, 0)), card->size());
        EXPECT_LE(cardRect.right(), viewport->width() - 1);
    }
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Den & Office"));
}

TEST(AllSensorsGraphWindow, EachSensorKeepsItsColourOnChipsAndBothCards)
{
    History history;
    AllSensorsGraphWindow window(history.database, history.scheduler);
    showTenSensors(history, window);

    // Records each sensor's colour after the first load; `expectColours` then checks it stays the
    // same through hiding, reloads, range changes and reshowing.
    QHash<QString, QColor> first;
    QSet<QRgb> distinct;
    for (const QString &name : kTenSensors) {
        first.insert(name, window.colorOf(name));
        distinct.insert(window.colorOf(name).rgb());
    }
    EXPECT_EQ(distinct.size(), 10) << "ten sensors, ten colours";

    const auto expectColours = [&](const char *when) {
        SCOPED_TRACE(when);
        for (const QString &name : kTenSensors) {
            EXPECT_EQ(window.colorOf(name), first.value(name)) << name.toStdString();
            // A hidden sensor has no series on a card, so the card is expected to report an
            // invalid `QColor()` for it.
            const bool shown = !window.hiddenSensors().contains(name);
            for (MultiSensorGraphCard *card : {window.temperatureCard(), window.humidityCard()})
                EXPECT_EQ(card->colorOf(name), shown ? first.value(name) : QColor()) << name.toStdString();
            // The chip's dot is drawn in the sensor's colour.
            QPushButton *chip = window.chip(name);
            ASSERT_NE(chip, nullptr);
            // Samples the centre pixel of the chip's icon, where the coloured dot is drawn.
            const QImage dot = chip->icon().pixmap(chip->iconSize()).toImage();
            const QColor centre = dot.pixelColor(dot.width() / 2, dot.height() / 2);
            const QColor expected = first.value(name);
            // (a dimmed dot's channels may round by a step)
            EXPECT_LE(std::abs(centre.red() - expected.red()) + std::abs(centre.green() - expected.green())
                          + std::abs(centre.blue() - expected.blue()),
                      shown ? 0 : 6)
                << name.toStdString();
            // A shown chip's dot is fully opaque; a hidden one is dimmed to qRound(255 * 0.35) =
            // 89 alpha, and the matching tolerance of 6 on the summed RGB difference allows for
            // the rounding that dimming causes.
            EXPECT_EQ(centre.alpha(), shown ? 255 : qRound(255 * 0.35)) << name.toStdString();
        }
    };
    expectColours("loaded");

    // Hiding two sensors must not shift any other sensor's colour.
    window.chip(QStringLiteral("Attic"))->click();
    window.chip(QStringLiteral("Kitchen"))->click();
    expectColours("two hidden");
    window.reloadNow();
    settle(window, history.scheduler);
    expectColours("reloaded");
    window.chooseRange(TimeRange::sixHours);
    settle(window, history.scheduler);
    expectColours("other range");
    // Hiding and showing again triggers a fresh read; the colours must still match.
    window.hide();
    window.show();
    window.chip(QStringLiteral("Attic"))->click();
    expectColours("hidden and shown");

    // The colours are the rule's over the whole history (the dashboard's
    // too); an eleventh sensor finds no free colour, and the chips and both
    // cards follow the rule over the eleven.
    ChartPaletteAssignment rule;
    // Assigning the same ten names independently must reproduce the window's colours, so the
    // window follows this rule and does not keep its own mapping.
    rule.assign(kTenSensors);
    for (const QString &name : kTenSensors)
        EXPECT_EQ(first.value(name), rule.colorOf(name)) << name.toStdString();
    history.add(QStringLiteral("Aardvark Shed"), 3);
    window.reloadNow();
    settle(window, history.scheduler);
    // After the eleventh sensor appears, expected colours are recomputed from the rule over all
    // eleven names, since adding a name may reassign existing ones.
    rule.assign(QStringList(kTenSensors) << QStringLiteral("Aardvark Shed"));
    for (const QString &name : kTenSensors)
        first.insert(name, rule.colorOf(name));
    expectColours("new sensor");
    EXPECT_EQ(window.colorOf(QStringLiteral("Aardvark Shed")), rule.colorOf(QStringLiteral("Aardvark Shed")));
}

// Checks the ampersand is kept literal on the chip button and in the legend, which renders as rich
// text.
TEST(AllSensorsGraphWindow, AnAmpersandShowsAsWrittenOnChipsAndInTheLegend)
{
    History history;
    history.add(QStringLiteral("Den & Office"), 5);
    AllSensorsGraphWindow window(history.database, history.scheduler);
    window.show();
    settle(window, history.scheduler);
    QPushButton *chip = window.chip(QStringLiteral("Den & Office"));
    ASSERT_NE(chip, nullptr);
    // No mnemonic: the button shows "&" itself rather than underlining "O".
    EXPECT_TRUE(QKeySequence::mnemonic(chip->text()).isEmpty());
    // Undoing the doubling must give back the sensor name exactly.
    EXPECT_EQ(QString(chip->text()).replace(QStringLiteral("&&"), QStringLiteral("&")),
              QStringLiteral("Den & Office"));
    EXPECT_EQ(window.chipNames(), QStringList{QStringLiteral("Den & Office")});
    const auto *entry = qobject_cast<QLabel *>(window.temperatureCard()->legendEntries().value(0));
    ASSERT_NE(entry, nullptr);
    QTextDocument shown;
    // The legend label holds HTML, so it is parsed and compared as plain text; a stray entity or
    // unescaped markup would change the ending.
    shown.setHtml(entry->text());
    EXPECT_TRUE(shown.toPlainText().endsWith(QStringLiteral("Den & Office")));
}
