/*
 * Tests the chart cards and the scaling code beneath them. ChartCardScale works out the value
 * axis, each range's time window, averages, nearest points, thinning and smoothing, and these are
 * checked with worked numbers. ChartCardTimeAxis supplies the tick marks and label formats.
 * GraphCard and MultiSensorGraphCard are built with a fixed clock and read back through their
 * accessors; some are also shown, rendered to an image and checked pixel by pixel against the plot
 * area and scale they report. The palette tests check contrast and colour distance, and the slot
 * rule against a table shared with the web dashboard.
 */
#include "desktop/graphs/ChartCardScale.h"
#include "desktop/graphs/ChartCardTimeAxis.h"
#include "desktop/graphs/ChartPalette.h"
#include "desktop/graphs/ChartPaletteAssignment.h"
#include "desktop/graphs/GraphCard.h"
#include "desktop/graphs/MultiSensorGraphCard.h"
#include "desktop/widgets/LocaleDateFormat.h"
#include "model/HistorySeries.h"

#include "fakes/TimeZoneScope.h"

#include <QChartView>
#include <QFile>
#include <QGraphicsTextItem>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMouseEvent>
#include <QSet>
#include <QTest>
#include <QTimeZone>

#include <gtest/gtest.h>

#include "LocaleScope.h"

#include <array>
#include <cmath>
#include <limits>

namespace {

// A moment in UTC, for tests whose results do not depend on the local zone.
QDateTime utc(int y, int mo, int d, int h, int mi, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

// A moment in the process's local zone, which the tests that use it set with TimeZoneScope.
QDateTime local(int y, int mo, int d, int h, int mi, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s));
}

} // namespace

TEST(ChartCardScale, ValueAxisLeavesTwentyBelowAndRoomAbove)
{
    struct Case
    {
        QList<double> values;
        double min;
        double max;
    };
    // The highest value lies 15 % of the axis below its top.
    const QList<Case> cases{
        {{68.2, 74.9}, 48.2, 74.9 + 26.7 * 0.15 / 0.85},
        {{45, 38, 41}, 18, 45 + 27 * 0.15 / 0.85},
        {{}, -20, 101},
        {{-5}, -25, -5 + 20 * 0.15 / 0.85},
        {{70, 70, 70}, 50, 70 + 20 * 0.15 / 0.85},
    };
    // The floor is the lowest value minus 20. The ceiling comes from solving top − 74.9 = 0.15 ×
    // (top − 48.2), which gives top = 74.9 + 26.7 × 0.15/0.85 ≈ 79.61. With no values the axis
    // runs from −20 to 101.
    for (const Case &c : cases) {
        EXPECT_NEAR(ChartCardScale::minValue(c.values), c.min, 1e-9);
        EXPECT_NEAR(ChartCardScale::maxValue(c.values), c.max, 1e-9);
    }
}

TEST(ChartCardScale, AverageIsThePlainMeanOrNone)
{
    // The mean is taken over exactly the values given; an empty list gives no value at all rather
    // than zero.
    EXPECT_FALSE(ChartCardScale::average({}).has_value());
    EXPECT_DOUBLE_EQ(*ChartCardScale::average({70, 71, 73}), 214.0 / 3);
    EXPECT_DOUBLE_EQ(*ChartCardScale::average({41.5}), 41.5);
}

TEST(ChartCardScale, TimeDomainFollowsRangeAndEarliestPoint)
{
    TimeZoneScope zone("America/Detroit");
    const QDateTime now = local(2026, 3, 10, 15, 30);
    const QDateTime todayStart = local(2026, 3, 10, 0, 0);
    const QDateTime yesterdayStart = local(2026, 3, 9, 0, 0);
    struct Case
    {
        const char *what;
        TimeRange range;
        std::optional<QDateTime> earliest;
        QDateTime lower;
        QDateTime upper;
    };
    // Each fixed range ends at now and starts at the later of its window's start and the earliest
    // point. The windows are 3600 s, 21600 s (6 h), 86400 s (24 h), 2592000 s (30 days) and
    // 31536000 s (365 days). Today and yesterday use local midnights instead, and today ignores
    // the points. A point after now pulls the start up to now, leaving a domain of zero length.
    const QList<Case> cases{
        {"today ignores the points", TimeRange::today, now.addSecs(-60), todayStart, now},
        {"today without points", TimeRange::today, std::nullopt, todayStart, now},
        {"yesterday starts at a later first point", TimeRange::yesterday, local(2026, 3, 9, 7, 0),
         local(2026, 3, 9, 7, 0), todayStart},
        {"yesterday keeps its start before an earlier point", TimeRange::yesterday, local(2026, 3, 8, 22, 0),
         yesterdayStart, todayStart},
        {"yesterday without points", TimeRange::yesterday, std::nullopt, yesterdayStart, todayStart},
        {"hour starts at a later first point", TimeRange::hour, now.addSecs(-600), now.addSecs(-600), now},
        {"hour without points", TimeRange::hour, std::nullopt, now.addSecs(-3600), now},
        {"six hours", TimeRange::sixHours, now.addSecs(-30000), now.addSecs(-21600), now},
        {"day", TimeRange::day, std::nullopt, now.addSecs(-86400), now},
        {"a month bucket before the window", TimeRange::month, now.addSecs(-2592000 - 40000),
         now.addSecs(-2592000), now},
        {"year", TimeRange::year, std::nullopt, now.addSecs(-31536000), now},
        {"a point after now clamps to one instant", TimeRange::hour, now.addSecs(120), now, now},
    };
    for (const Case &c : cases) {
        const auto [lower, upper] = ChartCardScale::timeDomain(c.range, c.earliest, now);
        EXPECT_EQ(lower, c.lower) << c.what;
        EXPECT_EQ(upper, c.upper) << c.what;
        EXPECT_LE(lower, upper) << c.what;
    }
}

TEST(ChartCardScale, NearestPointPrefersTheEarlierOfTwoEquallyNear)
{
    const QDateTime t = utc(2026, 1, 5, 12, 0);
    const QList<DataPoint> points{{t, 1}, {t.addSecs(60), 2}, {t.addSecs(120), 3}};
    // At 90 s the readings at 60 s and 120 s are both 30 s away, and the earlier one wins; one
    // second later the later reading is nearer. A moment before every reading takes the first, and
    // an empty list gives no result.
    EXPECT_EQ(ChartCardScale::nearestPoint(points, t.addSecs(90))->value, 2);
    EXPECT_EQ(ChartCardScale::nearestPoint(points, t.addSecs(91))->value, 3);
    EXPECT_EQ(ChartCardScale::nearestPoint(points, t.addSecs(-500))->value, 1);
    EXPECT_FALSE(ChartCardScale::nearestPoint({}, t).has_value());
}

TEST(ChartCardTimeAxis, LabelsFollowTheLocale)
{
    TimeZoneScope zone("America/Detroit");
    const QDateTime moment = local(2026, 1, 5, 15, 45);
    struct Case
    {
        const char *locale;
        TimeRange range;
        QString text;
    };
    const QList<Case> cases{
        {"en_US", TimeRange::hour, QString::fromUtf8("3:45\u202FPM")},
        {"en_US", TimeRange::sixHours, QString::fromUtf8("3:45\u202FPM")},
        {"en_US", TimeRange::today, QString::fromUtf8("3\u202FPM")},
        {"en_US", TimeRange::yesterday, QString::fromUtf8("3\u202FPM")},
        {"en_US", TimeRange::day, QString::fromUtf8("3\u202FPM")},
        {"en_US", TimeRange::month, QStringLiteral("Jan 5")},
        {"en_US", TimeRange::year, QStringLiteral("Jan")},
        {"de_DE", TimeRange::hour, QStringLiteral("15:45")},
    };
    for (const Case &c : cases) {
        LocaleScope scope(c.locale);
        // Each range's skeleton becomes the locale's own pattern. The hour and six-hour ranges
        // show minutes, the day ranges whole hours, a month shows month and day, and a year the
        // month alone. German uses the 24-hour clock.
        QString text = LocaleDateFormat::fromSkeleton(ChartCardTimeAxis::skeleton(c.range)).format(moment);
        // Older ICU data writes a plain space before the day period.
        QString expected = c.text;
        text.replace(QChar(0x202F), QLatin1Char(' '));
        expected.replace(QChar(0x202F), QLatin1Char(' '));
        EXPECT_EQ(text, expected) << c.locale << " " << int(c.range);
    }
}

TEST(ChartCardTimeAxis, MarksAreRoundLocalTimesInsideTheDomain)
{
    TimeZoneScope zone("America/Detroit");
    const QDateTime now = local(2026, 3, 10, 15, 37);
    // With no points each range's domain is its full window. Its marks must number 2 to 8, lie
    // inside that window and fall on whole minutes of local time.
    for (TimeRange range : TimeRanges::all()) {
        const auto domain = ChartCardScale::timeDomain(range, std::nullopt, now);
        const QList<QDateTime> marks = ChartCardTimeAxis::marks(range, domain);
        EXPECT_GE(marks.size(), 2) << int(range);
        EXPECT_LE(marks.size(), 8) << int(range);
        for (const QDateTime &mark : marks) {
            EXPECT_GE(mark, domain.first);
            EXPECT_LE(mark, domain.second);
            EXPECT_EQ(mark.toLocalTime().time().second(), 0);
        }
    }
}

// Whatever span the history covers, every range labels at least two
// moments on its time axis, each label once, and the tooltip dates a
// reading as finely as the labels do.
// At every range and every length of history the time axis has labels, and
// in the narrowest window the cards are drawn in each stands whole: the
// axis cuts a label it has no room for ("2:56:30...").
TEST(ChartCards, EveryRangeShowsAtLeastTwoWholeTimeLabelsWhateverTheSpan)
{
    TimeZoneScope zone("America/Detroit");
    LocaleScope scope("en_US");
    const QDateTime now = local(2026, 3, 10, 15, 37, 20);
    // The spans run from a single reading through 20 s, 150 s, 20 min, 3 h, 30 h, 5 days and 45
    // days up to 400 days, so every range meets histories far shorter and far longer than its
    // window.
    const qint64 spans[] = {0, 20, 150, 20 * 60, 3 * 3600, 30 * 3600, 5 * 86400, 45 * 86400, 400 * 86400};
    for (TimeRange range : TimeRanges::all()) {
        for (qint64 span : spans) {
            SCOPED_TRACE(QStringLiteral("range %1, history of %2 s").arg(int(range)).arg(span).toStdString());
            // Readings every span/20 seconds up to now (one reading for none).
            QList<DataPoint> points;
            for (int i = 0; i <= 20; ++i) {
                // Integer division spaces the 21 readings evenly, with the last one at now. The
                // values cycle through 70, 71 and 72, so the line is never flat. A span of 0 stops
                // after one reading.
                points.append({now.addSecs(-span + span * i / 20), 70.0 + i % 3});
                if (span == 0)
                    break;
            }
            GraphCard card(QStringLiteral("Temperature (°F)"), points, Qt::blue, range,
                           [now] { return now; });
            // The labels come from the card before it is shown, and none may appear twice.
            const QStringList labels = card.timeLabels();
            EXPECT_GE(labels.size(), 2) << labels.join(u'|').toStdString();
            EXPECT_EQ(QSet<QString>(labels.begin(), labels.end()).size(), labels.size())
                << labels.join(u'|').toStdString();

            // At 448 by 240 this is the smallest card the tests draw, where the labels have the
            // least room.
            card.resize(448, 240);
            card.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
            QCoreApplication::processEvents();
            // (the axis draws its labels as rich text: the locale's narrow
            // spaces do not come back as they went in)
            const auto plain = [](QString text) {
                // Spaces and format characters are removed on both sides, so drawn text and label
                // text compare however the spaces came back.
                text.removeIf([](QChar c) { return c.isSpace() || c.category() == QChar::Other_Format; });
                return text;
            };
            QStringList drawn;
            // Every visible text item in the chart's scene is collected, the axis labels among
            // them; a label that was cut would show three dots.
            for (QGraphicsItem *item : card.chartView()->scene()->items()) {
                auto *text = dynamic_cast<QGraphicsTextItem *>(item);
                if (text && text->isVisible())
                    drawn << plain(text->toPlainText());
            }
            for (const QString &text : std::as_const(drawn))
                EXPECT_FALSE(text.contains(QStringLiteral("..."))) << text.toStdString();
            // (a label whose mark lies too near an end of the axis is left out whole)
            qsizetype whole = 0;
            // A label counts as whole when its plain text appears among the drawn texts.
            for (const QString &label : card.timeLabels())
                whole += drawn.contains(plain(label)) ? 1 : 0;
            EXPECT_GE(whole, 2) << drawn.join(u'|').toStdString();
        }
    }
    // 20 minutes under "1 Day" are labelled by the minute, and so is the tooltip's reading.
    QList<DataPoint> points;
    // Readings come once a minute from 15:17:20 to 15:37:20 under the one-day range, and the range
    // still labels them by the minute, as 3:25 PM shows.
    for (int i = 0; i <= 20; ++i)
        points.append({now.addSecs(-1200 + 60 * i), 70.0});
    GraphCard card(QStringLiteral("Temperature (°F)"), points, Qt::blue, TimeRange::day,
                   [now] { return now; });
    QStringList labels = card.timeLabels();
    for (QString &label : labels)
        label.replace(QChar(0x202F), QLatin1Char(' '));
    EXPECT_TRUE(labels.contains(QStringLiteral("3:25 PM"))) << labels.join(u'|').toStdString();
    // Selecting 15:27:20 lands exactly on the eleventh reading, and the tooltip's first line dates
    // it to the minute.
    card.setSelectedDate(now.addSecs(-600));
    ASSERT_FALSE(card.tooltipText().isEmpty());
    EXPECT_EQ(card.tooltipText()[0].replace(QChar(0x202F), QLatin1Char(' ')), QStringLiteral("3:27 PM"));
}

TEST(MultiSensorGraphCard, FlattensEverySeriesAndAveragesOnlyASingleOne)
{
    const QDateTime t = utc(2026, 1, 5, 12, 0);
    const MultiSensorGraphCard::SeriesMap two{{QStringLiteral("Attic"), {{t, 70}, {t.addSecs(60), 72}}},
                                              {QStringLiteral("Den"), {{t, 60}}}};
    // Two readings share time t across the sensors, yet each flattened point gets its own id, so
    // three points give three ids.
    const auto all = MultiSensorGraphCard::allPoints(two);
    ASSERT_EQ(all.size(), 3);
    QSet<QUuid> ids;
    for (const auto &point : all)
        ids.insert(point.id);
    EXPECT_EQ(ids.size(), 3);
    // An average is given only when the map holds exactly one series with readings. Two series, no
    // series or one empty series give none, while a single series of 70 and 73 gives 71.5.
    EXPECT_FALSE(MultiSensorGraphCard::singleSensorAverage(two).has_value());
    EXPECT_FALSE(MultiSensorGraphCard::singleSensorAverage({}).has_value());
    EXPECT_FALSE(MultiSensorGraphCard::singleSensorAverage({{QStringLiteral("Den"), {}}}).has_value());
    EXPECT_DOUBLE_EQ(
        *MultiSensorGraphCard::singleSensorAverage({{QStringLiteral("Attic"), {{t, 70}, {t, 73}}}}), 71.5);
}

TEST(MultiSensorGraphCard, ClosestPointsInCodePointOrderWithoutEmptySeries)
{
    const QDateTime t = utc(2026, 1, 5, 12, 0);
    // The results come in code-point order, where capitals sort before lower case: "Attic", then
    // "Basement", then "attic". The empty "Zed" series is left out.
    const MultiSensorGraphCard::SeriesMap series{
        {QStringLiteral("attic"), {{t, 1}, {t.addSecs(100), 2}}},
        {QStringLiteral("Basement"), {{t.addSecs(40), 3}}},
        {QStringLiteral("Attic"), {{t.addSecs(50), 4}, {t.addSecs(150), 5}}},
        {QStringLiteral("Zed"), {}},
    };
    const auto closest = MultiSensorGraphCard::closestPoints(series, t.addSecs(100));
    ASSERT_EQ(closest.size(), 3);
    EXPECT_EQ(closest[0].name, QStringLiteral("Attic"));
    EXPECT_EQ(closest[0].value, 4); // 50 s and 50 s away: the earlier reading
    EXPECT_EQ(closest[1].name, QStringLiteral("Basement"));
    // The lower-case series has a reading exactly at the selected moment, value 2.
    EXPECT_EQ(closest[2].name, QStringLiteral("attic"));
    EXPECT_EQ(closest[2].value, 2);
}

TEST(GraphCard, DrawsAverageAndTooltipOfTheNearestReading)
{
    TimeZoneScope zone("America/Detroit");
    LocaleScope scope("en_US");
    const QDateTime now = local(2026, 3, 10, 15, 30);
    const QList<DataPoint> points{
        {now.addSecs(-1800), 70.0}, {now.addSecs(-1200), 71.0}, {now.addSecs(-600), 73.0}};
    // The hour range starts at the earliest reading, 30 minutes back, rather than a full hour
    // back.
    GraphCard card(QStringLiteral("Temperature (°F)"), points, Qt::blue, TimeRange::hour,
                   [now] { return now; });
    // The average is (70 + 71 + 73) / 3 = 71.33, shown as 71.3. The axis runs from 70 − 20 = 50 up
    // to 73 + 23 × 0.15/0.85 ≈ 77.06.
    EXPECT_EQ(card.averageLabel(), QStringLiteral("avg 71.3"));
    EXPECT_NEAR(card.minVal(), 50, 1e-9);
    EXPECT_NEAR(card.maxVal(), 73 + 23 * 0.15 / 0.85, 1e-9);
    EXPECT_EQ(card.xDomain().first, now.addSecs(-1800));
    // With nothing selected there is no tooltip and no selection rule.
    EXPECT_TRUE(card.tooltipText().isEmpty());
    EXPECT_FALSE(card.selectionRuleVisible());

    // At 15:13:20 the reading from 15:10 is 200 s away and the one from 15:20 is 400 s away. This
    // card dates the tooltip by that reading, so it shows 3:10 PM and 71.0.
    card.setSelectedDate(now.addSecs(-1000));
    EXPECT_TRUE(card.selectionRuleVisible());
    QStringList tooltip = card.tooltipText();
    ASSERT_EQ(tooltip.size(), 2);
    EXPECT_EQ(tooltip[0].replace(QChar(0x202F), QLatin1Char(' ')), QStringLiteral("3:10 PM"));
    EXPECT_EQ(tooltip[1], QStringLiteral("71.0"));

    // Clearing the selection hides the rule and empties the tooltip.
    card.setSelectedDate(std::nullopt);
    EXPECT_FALSE(card.selectionRuleVisible());
    EXPECT_TRUE(card.tooltipText().isEmpty());
}

TEST(GraphCard, EmptySeriesHasDefaultAxesNoAverageAndNoTooltip)
{
    const QDateTime now = utc(2026, 3, 10, 15, 30);
    // With no readings the value axis falls back to −20 to 101, and the domain is the full day
    // back from now.
    GraphCard card(QStringLiteral("Humidity (%)"), {}, Qt::green, TimeRange::day, [now] { return now; });
    EXPECT_EQ(card.minVal(), -20);
    EXPECT_EQ(card.maxVal(), 101);
    EXPECT_EQ(card.xDomain().first, now.addSecs(-86400));
    EXPECT_TRUE(card.averageLabel().isEmpty());
    // A selection still draws its rule, but with no reading to show, the tooltip stays empty.
    card.setSelectedDate(now.addSecs(-100));
    EXPECT_TRUE(card.selectionRuleVisible());
    EXPECT_TRUE(card.tooltipText().isEmpty());
}

TEST(MultiSensorGraphCard, TooltipDatesTheSelectionAndListsEachSensor)
{
    TimeZoneScope zone("America/Detroit");
    LocaleScope scope("en_US");
    const QDateTime now = local(2026, 3, 10, 15, 30);
    const MultiSensorGraphCard::SeriesMap series{
        {QStringLiteral("Den"), {{now.addSecs(-1800), 65.25}}},
        {QStringLiteral("Attic"), {{now.addSecs(-1700), 80.0}, {now.addSecs(-600), 81.04}}},
    };
    MultiSensorGraphCard card(QStringLiteral("Temperature (°F)"), series, TimeRange::hour,
                              [now] { return now; });
    // With two sensors there is no average; the legend names come sorted, and each sensor gets its
    // own colour.
    EXPECT_TRUE(card.averageLabel().isEmpty());
    EXPECT_EQ(card.legendNames(), (QStringList{QStringLiteral("Attic"), QStringLiteral("Den")}));
    EXPECT_NE(card.colorOf(QStringLiteral("Den")), card.colorOf(QStringLiteral("Attic")));
    // The floor is the lowest reading of any sensor, Den's 65.25, minus 20.
    EXPECT_NEAR(card.minVal(), 45.25, 1e-9);

    // At 15:15 this card dates the tooltip by the selected moment itself. It then lists each
    // sensor's nearest reading by name, to one decimal. For Attic that is 81.04 from 15:20, which
    // is 300 s away and nearer than 15:01:40; for Den it is its only reading, 65.25.
    card.setSelectedDate(now.addSecs(-900));
    const QStringList tooltip = card.tooltipText();
    ASSERT_EQ(tooltip.size(), 3);
    EXPECT_EQ(QString(tooltip[0]).replace(QChar(0x202F), QLatin1Char(' ')), QStringLiteral("3:15 PM"));
    EXPECT_EQ(tooltip[1], QStringLiteral("Attic 81.0"));
    EXPECT_EQ(tooltip[2], QStringLiteral("Den 65.3"));

    // Down to one sensor, the average of its single reading appears.
    card.setSeries({{QStringLiteral("Den"), {{now.addSecs(-1800), 65.25}}}}, TimeRange::hour);
    EXPECT_EQ(card.averageLabel(), QStringLiteral("avg 65.3"));

    // With no series the selection remains, so the tooltip keeps just its date line and the legend
    // empties.
    card.setSeries({}, TimeRange::hour);
    EXPECT_EQ(card.tooltipText(), QStringList{tooltip[0]});
    EXPECT_TRUE(card.legendNames().isEmpty());
}

TEST(GraphCard, PressingOnThePlotSelectsAndReleasingClears)
{
    const QDateTime now = utc(2026, 3, 10, 15, 30);
    const QList<DataPoint> points{{now.addSecs(-3000), 70.0}, {now.addSecs(-60), 72.0}};
    GraphCard card(QStringLiteral("Temperature (°F)"), points, Qt::blue, TimeRange::hour,
                   [now] { return now; });
    card.resize(480, 240);
    card.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
    const QRectF plot = card.chart()->plotArea();
    ASSERT_GT(plot.width(), 50);
    QWidget *viewport = card.chartView()->viewport();
    // The press lands one pixel inside the plot's right edge, which stands for now on the hour
    // axis. The chart view takes mouse events through its viewport, so the press is sent there.
    const QPoint right = plot.center().toPoint() + QPoint(int(plot.width() / 2) - 1, 0);
    QTest::mousePress(viewport, Qt::LeftButton, {}, right);
    ASSERT_TRUE(card.selectedDate().has_value());
    // The selection must land within 30 s of now, and the nearest reading, 60 s back, gives 72.0.
    EXPECT_LE(std::llabs(card.selectedDate()->secsTo(now)), 30);
    EXPECT_EQ(card.tooltipText().value(1), QStringLiteral("72.0"));
    // Releasing the button clears the selection.
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, right);
    EXPECT_FALSE(card.selectedDate().has_value());
}

namespace {

// Renders the card's chart as it is on screen.
QImage renderChart(ChartCard &card)
{
    // Grabbing the view gives what is on screen, and converting it gives every test the same pixel
    // format to read.
    return card.chartView()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// Pixels within `area` (chart coordinates; the chart fills its view) whose
// colour lies within a small distance of `color`.
int pixelsOf(const QImage &image, const QColor &color, QRect area = {})
{
    // A null rect means the whole image. Any rect is then clipped to the image, so a box that runs
    // past an edge counts only the part inside it.
    if (area.isNull())
        area = image.rect();
    area &= image.rect();
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // A pixel matches when its red, green and blue differ from the colour by less than 40
            // in total; alpha is ignored. Against 0x2A80CC, a pixel off by 10 in each channel
            // (total 30) matches, while one off by 14 in each (total 42) does not.
            if (std::abs(pixel.red() - color.red()) + std::abs(pixel.green() - color.green())
                    + std::abs(pixel.blue() - color.blue())
                < 40)
                ++count;
        }
    }
    return count;
}

void showSized(QWidget &widget, QSize size)
{
    // Resizes, shows and waits for exposure, so that layout and plot area are real before any
    // pixels are read.
    widget.resize(size);
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
}

} // namespace

TEST(ChartCards, ValuesThatAreNotFiniteAreLeftOut)
{
    const QDateTime now = utc(2026, 3, 10, 15, 30);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Positive infinity, negative infinity and NaN each replace the middle of the three readings
    // in turn.
    for (double bad : {inf, -inf, nan}) {
        SCOPED_TRACE(bad);
        const QList<DataPoint> points{
            {now.addSecs(-1800), 70.0}, {now.addSecs(-1200), bad}, {now.addSecs(-600), 72.0}};
        GraphCard card(QStringLiteral("Temperature (°F)"), points, Qt::blue, TimeRange::hour,
                       [now] { return now; });
        // The bad reading is dropped: the average is (70 + 72) / 2 = 71.0, and the axis is built
        // from 70 and 72 alone.
        EXPECT_EQ(card.averageLabel(), QStringLiteral("avg 71.0"));
        EXPECT_NEAR(card.minVal(), 50, 1e-9);
        EXPECT_NEAR(card.maxVal(), ChartCardScale::maxValue({70.0, 72.0}), 1e-9);
        // Selecting the dropped reading's time finds readings 600 s away on either side; since
        // they are equally near, the earlier one, 70.0, wins.
        card.setSelectedDate(now.addSecs(-1200));
        EXPECT_EQ(card.tooltipText().value(1), QStringLiteral("70.0"));

        // One bad reading of one sensor leaves the all-sensors card on the
        // scale of the others, with its time labels, and that sensor's line
        // without the bad point.
        const MultiSensorGraphCard::SeriesMap series{{QStringLiteral("Den"), points},
                                                     {QStringLiteral("Attic"), {{now.addSecs(-900), 60.0}}}};
        MultiSensorGraphCard multi(QStringLiteral("Temperature (°F)"), series, TimeRange::hour,
                                   [now] { return now; });
        // Attic's 60 sets the shared floor at 60 − 20 = 40.
        EXPECT_NEAR(multi.minVal(), 40, 1e-9);
        EXPECT_NEAR(multi.maxVal(), ChartCardScale::maxValue({70.0, 72.0, 60.0}), 1e-9);
        EXPECT_FALSE(multi.timeLabels().isEmpty());
        // Den's line keeps two of its three readings.
        EXPECT_EQ(multi.seriesData().value(QStringLiteral("Den")).size(), 2);
        multi.setSeries({{QStringLiteral("Den"), points}}, TimeRange::hour);
        EXPECT_EQ(multi.averageLabel(), QStringLiteral("avg 71.0"));
    }
}

TEST(ChartCards, ASingleReadingIsDrawnAsAVisiblePoint)
{
    const QDateTime now = utc(2026, 3, 10, 15, 30);
    const QColor blue(0x2A80CC);
    GraphCard card(QStringLiteral("Temperature (°F)"), {{now.addSecs(-1800), 70.0}}, blue, TimeRange::hour,
                   [now] { return now; });
    showSized(card, {480, 260});
    // Well away from the average rule and its label, which share the colour.
    const QImage image = renderChart(card);
    const QRectF plot = card.plotArea();
    const qreal x = plot.left() + plot.width() * 0; // the first point starts the axis
    // The value maps onto the plot linearly, with minVal at the bottom and maxVal at the top; the
    // tests below place every point the same way.
    const qreal y = plot.bottom() - (70.0 - card.minVal()) / (card.maxVal() - card.minVal()) * plot.height();
    // A 5 by 9 pixel box starting at the point must hold at least 8 pixels of the line's colour,
    // so a lone reading is drawn as a visible mark.
    EXPECT_GE(pixelsOf(image, blue, QRect(int(x), int(y) - 4, 5, 9)), 8);

    MultiSensorGraphCard multi(
        QStringLiteral("Temperature (°F)"),
        {{QStringLiteral("Den"), {{now.addSecs(-1800), 70.0}, {now.addSecs(-600), 71.0}}},
         {QStringLiteral("Attic"), {{now.addSecs(-1200), 60.0}}}},
        TimeRange::hour, [now] { return now; });
    showSized(multi, {480, 320});
    const QImage many = renderChart(multi);
    const QRectF area = multi.plotArea();
    const auto [lower, upper] = multi.xDomain();
    // Attic's only reading, 20 minutes back, is placed by its share of the domain's seconds.
    const qreal ax =
        area.left() + area.width() * double(lower.secsTo(now.addSecs(-1200))) / double(lower.secsTo(upper));
    const qreal ay =
        area.bottom() - (60.0 - multi.minVal()) / (multi.maxVal() - multi.minVal()) * area.height();
    // A 9 by 9 box centred on that spot must hold at least 12 pixels of Attic's colour.
    EXPECT_GE(pixelsOf(many, multi.colorOf(QStringLiteral("Attic")), QRect(int(ax) - 4, int(ay) - 4, 9, 9)),
              12);
}

TEST(ChartCards, ARedrawDrawsOnlyTheCurrentLinesAndKeepsItsSeries)
{
    const QDateTime now = utc(2026, 3, 10, 15, 30);
    QList<DataPoint> dense; // more points than the plot has room for: a thinned straight line
    // There are 3000 readings, one a second over the last 50 minutes, cycling through seven values
    // from 50 to 56.
    for (int i = 3000; i > 0; --i)
        dense.append({now.addSecs(-i), 50.0 + i % 7});
    const QList<DataPoint> single{{now.addSecs(-1200), 62.0}};
    const QList<DataPoint> den{{now.addSecs(-2400), 70.0}, {now.addSecs(-600), 70.0}};
    const QList<DataPoint> porch{{now.addSecs(-2400), 55.0}, {now.addSecs(-600), 55.0}};
    MultiSensorGraphCard card(
        QStringLiteral("Temperature (°F)"),
        {{QStringLiteral("Attic"), single}, {QStringLiteral("Den"), dense}, {QStringLiteral("Porch"), porch}},
        TimeRange::hour, [now] { return now; });
    showSized(card, {480, 320});
    const QColor attic = card.colorOf(QStringLiteral("Attic"));
    const QColor porchColor = card.colorOf(QStringLiteral("Porch"));
    // Where a reading at `value`, 20 minutes ago, stands on the card's current scale.
    const auto box = [&](double value) {
        // The box is worked out again on every call, because the value axis changes with the
        // series shown.
        const QRectF plot = card.plotArea();
        const auto [lower, upper] = card.xDomain();
        const qreal x = plot.left()
            + plot.width() * double(lower.secsTo(now.addSecs(-1200))) / double(lower.secsTo(upper));
        const qreal y =
            plot.bottom() - (value - card.minVal()) / (card.maxVal() - card.minVal()) * plot.height();
        return QRect(int(x) - 5, int(y) - 5, 11, 11);
    };
    // Before any redraw, Attic's lone point and Porch's flat line both show where expected.
    ASSERT_GT(pixelsOf(renderChart(card), attic, box(62)), 8);
    ASSERT_GT(pixelsOf(renderChart(card), porchColor, box(55)), 0);
    qsizetype series = 0;

    // Lines that went away leave nothing behind, and the one left (sparse,
    // then dense) is drawn on the new scale.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Only Den's flat line at 70 remains, so Attic and Porch must leave no pixels in their old
        // boxes.
        card.setSeries({{QStringLiteral("Den"), den}}, TimeRange::hour);
        QImage image = renderChart(card);
        EXPECT_EQ(pixelsOf(image, attic, box(62)), 0);
        EXPECT_EQ(pixelsOf(image, porchColor, box(55)), 0);
        EXPECT_GT(pixelsOf(image, card.colorOf(QStringLiteral("Den")), box(70)), 0);
        // Den becomes the dense line and Porch returns, while Attic stays away.
        card.setSeries({{QStringLiteral("Den"), dense}, {QStringLiteral("Porch"), porch}}, TimeRange::hour);
        image = renderChart(card);
        EXPECT_EQ(pixelsOf(image, attic, box(62)), 0);
        EXPECT_GT(pixelsOf(image, porchColor, box(55)), 0);
        // Once every kind of line has been drawn, redraws add no series.
        if (round == 0)
            series = card.chart()->series().size();
        EXPECT_EQ(card.chart()->series().size(), series) << "a redraw added series";
    }
}

// Right after a change of range the card draws the old readings on the new
// range, where they can run past both ends of the plot: the line still
// crosses the plot where its readings say, and nothing of it shows beside.
TEST(ChartCards, ALineRunningPastBothEndsCrossesThePlotAndStopsAtItsEdges)
{
    TimeZoneScope zone("America/Detroit");
    const QDateTime now = local(2026, 3, 10, 12, 0);
    const QDateTime todayStart = local(2026, 3, 10, 0, 0);
    const QColor blue(0x2A80CC);
    // Two readings: two hours before yesterday began, two hours into today.
    const QDateTime before = todayStart.addSecs(-26 * 3600);
    // The two readings are 28 hours apart, so the straight line between them climbs 20/28 of a
    // degree an hour.
    const QDateTime after = todayStart.addSecs(2 * 3600);
    GraphCard card(QStringLiteral("Temperature (°F)"), {{before, 60.0}, {after, 80.0}}, blue,
                   TimeRange::yesterday, [now] { return now; });
    showSized(card, {480, 260});
    const QImage image = renderChart(card);
    const QRectF plot = card.plotArea();
    const auto [lower, upper] = card.xDomain();
    // Yesterday's domain ends at today's midnight, and because a reading lies before it, the
    // domain begins at yesterday's midnight.
    ASSERT_EQ(upper, todayStart);
    const auto valueAt = [&](const QDateTime &moment) {
        // Gives the straight line's value at a moment. Halfway through yesterday is 14 hours after
        // the first reading, so the value there is 60 + 20 × 14/28 = 70.
        return 60.0 + 20.0 * double(before.secsTo(moment)) / double(before.secsTo(after));
    };
    for (double fraction : {0.1, 0.5, 0.9}) {
        const QDateTime moment = lower.addSecs(qint64(fraction * double(lower.secsTo(upper))));
        const qreal x = plot.left() + fraction * plot.width();
        const qreal y = plot.bottom()
            - (valueAt(moment) - card.minVal()) / (card.maxVal() - card.minVal()) * plot.height();
        // An 11 by 11 box centred where that value lies must hold some of the line.
        EXPECT_GT(pixelsOf(image, blue, QRect(int(x) - 5, int(y) - 5, 11, 11)), 0) << fraction;
    }
    const int top = int(plot.top());
    const int height = int(plot.height());
    // No pixel of the line may show left of the plot, beyond a 2-pixel margin, or right of it,
    // beyond a 3-pixel margin.
    EXPECT_EQ(pixelsOf(image, blue, QRect(0, top, int(plot.left()) - 2, height)), 0);
    EXPECT_EQ(pixelsOf(image, blue, QRect(int(plot.right()) + 3, top, image.width(), height)), 0);
}

TEST(ChartCards, TheAverageLabelIsNotCrossedByTheLine)
{
    const QDateTime now = utc(2026, 3, 10, 15, 30);
    const QColor blue(0x2A80CC);
    // Average 70.0; the newest half runs just above it, through the label's place.
    QList<DataPoint> points;
    // Sixty readings a minute apart cover the hour: 30 at 69.6, then 30 at 70.4, which average to
    // exactly 70.0.
    for (int i = 0; i < 60; ++i)
        points.append({now.addSecs(-3600 + 60 * i), i < 30 ? 69.6 : 70.4});
    GraphCard card(QStringLiteral("Temperature (°F)"), points, blue, TimeRange::hour, [now] { return now; });
    showSized(card, {480, 260});
    ASSERT_EQ(card.averageLabel(), QStringLiteral("avg 70.0"));
    // The label's box is rounded out to whole pixels.
    const QRect label = card.averageLabelRect().toAlignedRect();
    ASSERT_FALSE(label.isEmpty());
    const QImage image = renderChart(card);
    // The line runs right across the label's height...
    const qreal lineY = card.plotArea().bottom()
        - (70.4 - card.minVal()) / (card.maxVal() - card.minVal()) * card.plotArea().height();
    ASSERT_TRUE(label.top() <= lineY && lineY <= label.bottom());
    // A 30-pixel strip ending 10 pixels left of the label, at the label's height, shows that the
    // line really runs there.
    EXPECT_GT(pixelsOf(image, blue, QRect(label.left() - 40, label.top(), 30, label.height())), 10);
    // ...but not through the text.
    EXPECT_EQ(pixelsOf(image, blue, label), 0);
}

TEST(GraphCard, AFlatSeriesLiesInsideThePlotWithItsAverageLabelAbove)
{
    const QDateTime now = utc(2026, 3, 10, 15, 30);
    // Twenty readings a minute apart, all at 71.6, under the one-day range.
    QList<DataPoint> points;
    for (int i = 0; i < 20; ++i)
        points.append({now.addSecs(-1200 + 60 * i), 71.6});
    GraphCard card(QStringLiteral("Temperature (°F)"), points, QColor(0x2A80CC), TimeRange::day,
                   [now] { return now; });
    showSized(card, {480, 260});
    const QRectF plot = card.plotArea();
    // On this scale the line sits 15 % of the plot below its top, since the axis runs from 51.6 up
    // to 71.6 + 20 × 0.15/0.85 ≈ 75.13. The check asks for at least 14 %.
    const qreal lineY =
        plot.bottom() - (71.6 - card.minVal()) / (card.maxVal() - card.minVal()) * plot.height();
    EXPECT_GE(lineY - plot.top(), 0.14 * plot.height()) << "the line runs along the plot's top edge";
    const QRectF label = card.averageLabelRect();
    // The average's label must sit clear of the top edge and lie wholly above its own line.
    EXPECT_GT(label.top(), plot.top()) << "the average's label was pushed against the top edge";
    EXPECT_LE(label.bottom(), lineY) << "the average's label covers its line";
}

TEST(MultiSensorGraphCard, TheTooltipStaysInsideThePlotBesideItsRule)
{
    const QDateTime now = utc(2026, 3, 10, 15, 30);
    MultiSensorGraphCard::SeriesMap series;
    // Ten sensors with long names, each with an hour of readings a minute apart.
    for (int s = 0; s < 10; ++s) {
        QList<DataPoint> points;
        for (int i = 0; i < 60; ++i)
            points.append({now.addSecs(-3600 + 60 * i), 60.0 + s + i % 3});
        series.insert(QStringLiteral("Sensor with a long name %1").arg(s), points);
    }
    MultiSensorGraphCard card(QStringLiteral("Temperature (°F)"), series, TimeRange::hour,
                              [now] { return now; });
    // The same card is resized to a narrow width and a wide one.
    for (const QSize &size : {QSize(448, 320), QSize(900, 320)}) {
        showSized(card, size);
        const QRectF plot = card.plotArea();
        const auto [lower, upper] = card.xDomain();
        for (double fraction : {0.0, 0.1, 0.5, 0.9, 1.0}) {
            SCOPED_TRACE(QStringLiteral("%1 wide at %2").arg(size.width()).arg(fraction).toStdString());
            // The selection is placed at both ends and in between, so near either end the tooltip
            // has room on one side only.
            card.setSelectedDate(lower.addSecs(qint64(fraction * double(lower.secsTo(upper)))));
            // Eleven lines: the date, then one line per sensor.
            ASSERT_EQ(card.tooltipText().size(), 11);
            const QRectF tip = card.tooltipRect();
            const qreal x = plot.left() + fraction * plot.width();
            // The tooltip must lie inside the plot, with half a pixel's allowance, and must not
            // straddle the selection line's x.
            EXPECT_TRUE(plot.adjusted(-0.5, -0.5, 0.5, 0.5).contains(tip));
            EXPECT_FALSE(tip.left() <= x && x <= tip.right()) << "covers the selection line at " << x;
        }
    }
}

TEST(ChartPalette, ColoursAreDistinctAndLegibleOnLightAndDarkCards)
{
    // Relative luminance and CIELAB (D65) of an sRGB colour.
    const auto linear = [](double c) {
        // Expands an sRGB channel to linear light.
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const auto luminance = [&](const QColor &c) {
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const auto lab = [&](const QColor &c) {
        const double r = linear(c.redF()), g = linear(c.greenF()), b = linear(c.blueF());
        const auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116; };
        const double x = f((0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047);
        const double y = f(0.2126 * r + 0.7152 * g + 0.0722 * b);
        const double z = f((0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883);
        return std::array<double, 3>{116 * y - 16, 500 * (x - y), 200 * (y - z)};
    };
    // The contrast ratio adds 0.05 to each luminance. Against white (luminance 1) a colour needs
    // luminance of at most 0.30 to reach 3, and against 0x2B2B2B (about 0.024) it needs at least
    // about 0.17. So every palette colour must fall between those two values.
    const auto contrast = [&](const QColor &a, const QColor &b) {
        const double la = luminance(a), lb = luminance(b);
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    };
    const QList<QColor> colors = ChartPalette::categorical();
    // At least ten colours, so that ten sensors can each have one.
    ASSERT_GE(colors.size(), 10);
    for (const QColor &background : {QColor(Qt::white), QColor(0x2B2B2B)}) {
        for (const QColor &color : colors)
            EXPECT_GE(contrast(color, background), 3.0)
                << color.name().toStdString() << " on " << background.name().toStdString();
    }
    for (qsizetype i = 0; i < colors.size(); ++i) {
        for (qsizetype j = i + 1; j < colors.size(); ++j) {
            const auto a = lab(colors[i]), b = lab(colors[j]);
            // Euclidean distance in L*a*b*: any two palette colours must be at least 25 apart.
            const double distance = std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
            EXPECT_GE(distance, 25) << colors[i].name().toStdString() << " vs "
                                    << colors[j].name().toStdString();
        }
    }
}

// The colour rule the web dashboard shares: the same palette and the same
// slots, checked against one table that both programs' tests read.
TEST(ChartPaletteAssignment, FollowsTheRuleTheDashboardShares)
{
    // The table is read from the source tree named by an environment variable, so the test fails
    // to open it when that variable is unset.
    QFile file(qEnvironmentVariable("KESTRUNE_SOURCE_DIR") + QStringLiteral("/tests/sensor-colours.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject shared = QJsonDocument::fromJson(file.readAll()).object();
    const QJsonArray palette = shared.value(QStringLiteral("palette")).toArray();
    ASSERT_EQ(palette.size(), ChartPalette::categorical().size());
    for (qsizetype i = 0; i < palette.size(); ++i)
        EXPECT_EQ(ChartPalette::categorical(i).name(), palette[i].toString());
    const QJsonObject ownSlots = shared.value(QStringLiteral("ownSlots")).toObject();
    // ownSlots maps each name to the slot it gets on its own.
    for (auto it = ownSlots.begin(); it != ownSlots.end(); ++it)
        EXPECT_EQ(ChartPaletteAssignment::ownSlot(it.key()), it.value().toInt()) << it.key().toStdString();
    for (const QJsonValue &history : shared.value(QStringLiteral("histories")).toArray()) {
        QStringList names;
        for (const QJsonValue &name : history.toObject().value(QStringLiteral("names")).toArray())
            names.prepend(name.toString()); // the order given does not matter
        ChartPaletteAssignment colors;
        // After the whole history is assigned, each listed name must sit in its expected slot and
        // show that slot's colour.
        colors.assign(names);
        const QJsonObject expected = history.toObject().value(QStringLiteral("slots")).toObject();
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            EXPECT_EQ(colors.slotOf(it.key()), it.value().toInt()) << it.key().toStdString();
            EXPECT_EQ(colors.colorOf(it.key()), ChartPalette::categorical(it.value().toInt()));
        }
    }
}

TEST(ChartPaletteAssignment, ASensorKeepsItsColourWhenAnotherIsRenamedOrGone)
{
    const QStringList names{QStringLiteral("GVH5075_1234"), QStringLiteral("GVH5075_ABCD"),
                            QStringLiteral("Living Room")};
    ChartPaletteAssignment before;
    // The three names take three different slots.
    before.assign(names);
    EXPECT_EQ(QSet<int>({before.slotOf(names[0]), before.slotOf(names[1]), before.slotOf(names[2])}).size(),
              3);
    ChartPaletteAssignment renamed;
    renamed.assign({names[0], QStringLiteral("Office"), names[2]}); // a name of a colour no other holds
    ChartPaletteAssignment gone;
    gone.assign({names[0]});
    for (const QString &kept : {names[0], names[2]}) {
        // The first and third names keep their colours whether the middle name is replaced or
        // dropped.
        EXPECT_EQ(renamed.colorOf(kept), before.colorOf(kept)) << kept.toStdString();
        EXPECT_EQ(gone.colorOf(kept), before.colorOf(kept)) << kept.toStdString();
    }
    // Ten rooms, ten colours.
    QStringList rooms;
    for (const char *room : {"Attic", "Basement", "Bedroom", "Den & Office", "Garage", "Guest Room",
                             "Kitchen", "Living Room", "Nursery", "Porch"})
        rooms << QString::fromUtf8(room);
    ChartPaletteAssignment house;
    // Ten room names fill ten different slots.
    house.assign(rooms);
    QSet<int> used;
    for (const QString &room : rooms)
        used.insert(house.slotOf(room));
    EXPECT_EQ(used.size(), 10);
}

TEST(ChartCardScale, ThinningKeepsEveryPeakAndDipAndBothEnds)
{
    QList<QPointF> xy;
    for (int i = 0; i < 1440; ++i)
        xy.append(QPointF(i, 70 + std::sin(i / 50.0)));
    xy[700].setY(95); // a spike of one reading
    xy[900].setY(40); // and a dip
    // Thinning 1440 readings with a target of 100 may keep at most 202 points. Both ends, the
    // spike and the dip must survive, in x order.
    const QList<QPointF> thin = ChartCardScale::thinned(xy, 100);
    EXPECT_LE(thin.size(), 202);
    EXPECT_EQ(thin.first(), xy.first());
    EXPECT_EQ(thin.last(), xy.last());
    EXPECT_TRUE(thin.contains(xy[700]));
    EXPECT_TRUE(thin.contains(xy[900]));
    EXPECT_TRUE(std::is_sorted(thin.begin(), thin.end(), [](QPointF a, QPointF b) { return a.x() < b.x(); }));
    EXPECT_EQ(ChartCardScale::thinned(xy.mid(0, 150), 100), xy.mid(0, 150)); // few enough already
}

// The smooth line is drawn as short straight pieces: every reading stays on
// it exactly and in order, the pieces are short where the plot shows them,
// and what lies outside the plot costs one piece per reading.
TEST(ChartCardScale, ASmoothedLinePassesThroughEveryPointInShortPieces)
{
    // Day and night means of a month: a zigzag, as 12-hour buckets give it.
    QList<QPointF> zigzag;
    // Sixty readings 12 hours (43200000 ms) apart, alternating between 66 and 74.
    for (int i = 0; i < 60; ++i)
        zigzag.append(QPointF(i * 43200000.0, i % 2 ? 74.0 : 66.0));
    const QRectF month(0, 46, 59 * 43200000.0, 48); // x: ms, y: the value axis
    const QSizeF plot(500, 200);
    // These are pixels per unit on each axis. A 12-hour step is 500/59 ≈ 8.5 px across and an
    // 8-degree swing is 8 × 200/48 ≈ 33 px tall, so the straight way between two readings is about
    // 34 px long.
    const double sx = plot.width() / month.width();
    const double sy = plot.height() / month.height();

    const QList<QPointF> line = ChartCardScale::smoothed(zigzag, month, plot);
    qsizetype next = 0;
    double longest = 0;
    double offChord = 0;
    for (qsizetype i = 0; i < line.size(); ++i) {
        // Readings are matched by exact equality and in order, so each must appear unchanged, and
        // in sequence, in the drawn line.
        if (next < zigzag.size() && line[i] == zigzag[next])
            ++next;
        // Piece length is measured in pixels. With a 4 px limit, each 34 px stretch between
        // readings needs at least nine pieces.
        if (i > 0)
            longest = std::max(
                longest,
                std::hypot((line[i].x() - line[i - 1].x()) * sx, (line[i].y() - line[i - 1].y()) * sy));
        // How far the line leaves the straight way between its two readings.
        if (next > 0 && next < zigzag.size()) {
            const QPointF a = zigzag[next - 1];
            const QPointF b = zigzag[next];
            // The straight chord's value at this point's x.
            const double chord = a.y() + (b.y() - a.y()) * (line[i].x() - a.x()) / (b.x() - a.x());
            offChord = std::max(offChord, std::abs(line[i].y() - chord));
        }
        // No drawn point may rise above 74 or fall below 66, the readings' own extremes.
        EXPECT_TRUE(line[i].y() >= 66.0 && line[i].y() <= 74.0) << "overshoots at " << i;
    }
    EXPECT_EQ(next, zigzag.size()) << "a reading is missing or out of order";
    EXPECT_LE(longest, 4.0);
    EXPECT_GT(offChord, 0.5) << "a curve, not straight lines between the readings";

    // A year of 3-day means shown on an hour's plot: only the newest readings
    // are seen, the rest stays one piece each.
    QList<QPointF> year;
    // 122 readings three days (259200000 ms) apart make about a year, with only the last hour
    // (3600000 ms) in view.
    for (int i = 0; i < 122; ++i)
        year.append(QPointF(i * 259200000.0, 60 + (i % 3)));
    const QRectF lastHour(year.last().x() - 3600000.0, 40, 3600000.0, 40);
    // The output must stay under 122 + 200 points.
    EXPECT_LT(ChartCardScale::smoothed(year, lastHour, plot).size(), 122 + 200);

    struct Case
    {
        const char *what;
        QList<QPointF> xy;
        QRectF shown;
        QSizeF plot;
    };
    // Two points, a zero plot size and a zero-width view each return the input unchanged.
    const Case unchanged[] = {
        {"two points", {{0, 1}, {10, 2}}, QRectF(0, 0, 10, 2), plot},
        {"no plot yet", zigzag, month, QSizeF(0, 0)},
        {"an empty view", zigzag, QRectF(0, 46, 0, 48), plot},
    };
    for (const Case &c : unchanged)
        EXPECT_EQ(ChartCardScale::smoothed(c.xy, c.shown, c.plot), c.xy) << c.what;

    // Readings on top of one another stay, and nothing turns undefined.
    const QList<QPointF> repeated{{0, 70}, {0, 70}, {60000, 71}, {60000, 71}, {120000, 69}};
    // With duplicate x values, every output coordinate must stay finite, and the ends must match
    // the first and last readings.
    const QList<QPointF> drawn = ChartCardScale::smoothed(repeated, QRectF(0, 60, 120000, 20), plot);
    for (const QPointF &p : drawn)
        EXPECT_TRUE(std::isfinite(p.x()) && std::isfinite(p.y()));
    EXPECT_EQ(drawn.first(), repeated.first());
    EXPECT_EQ(drawn.last(), repeated.last());
}
