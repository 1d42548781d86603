#include "desktop/ChartCardScale.h"
#include "desktop/ChartCardTimeAxis.h"
#include "desktop/GraphCard.h"
#include "desktop/LocaleDateFormat.h"
#include "desktop/MultiSensorGraphCard.h"

#include "fakes/TimeZoneScope.h"

#include <QChartView>
#include <QLocale>
#include <QMouseEvent>
#include <QTest>
#include <QTimeZone>

#include <gtest/gtest.h>

#include "LocaleScope.h"

#include <cmath>

using DataPoint = SensorDatabase::DataPoint;
using TimeRange = SensorDatabase::TimeRange;

namespace {

QDateTime utc(int y, int mo, int d, int h, int mi, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

QDateTime local(int y, int mo, int d, int h, int mi, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s));
}


} // namespace

TEST(ChartCardScale, ValueAxisLeavesTwentyBelowAndOneAbove)
{
    struct Case
    {
        QList<double> values;
        double min;
        double max;
    };
    const QList<Case> cases{
        {{68.2, 74.9}, 48.2, 75.9},
        {{45, 38, 41}, 18, 46},
        {{}, -20, 101},
        {{-5}, -25, -4},
    };
    for (const Case &c : cases) {
        EXPECT_NEAR(ChartCardScale::minValue(c.values), c.min, 1e-9);
        EXPECT_NEAR(ChartCardScale::maxValue(c.values), c.max, 1e-9);
    }
}

TEST(ChartCardScale, AverageIsThePlainMeanOrNone)
{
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
    const QList<Case> cases{
        {"today ignores the points", TimeRange::today, now.addSecs(-60), todayStart, now},
        {"today without points", TimeRange::today, std::nullopt, todayStart, now},
        {"yesterday starts at a later first point", TimeRange::yesterday, local(2026, 3, 9, 7, 0),
         local(2026, 3, 9, 7, 0), todayStart},
        {"yesterday keeps its start before an earlier point", TimeRange::yesterday,
         local(2026, 3, 8, 22, 0), yesterdayStart, todayStart},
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
    for (TimeRange range : SensorDatabase::allTimeRanges()) {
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

TEST(MultiSensorGraphCard, FlattensEverySeriesAndAveragesOnlyASingleOne)
{
    const QDateTime t = utc(2026, 1, 5, 12, 0);
    const MultiSensorGraphCard::SeriesMap two{{QStringLiteral("Attic"), {{t, 70}, {t.addSecs(60), 72}}},
                                              {QStringLiteral("Den"), {{t, 60}}}};
    const auto all = MultiSensorGraphCard::allPoints(two);
    ASSERT_EQ(all.size(), 3);
    QSet<QUuid> ids;
    for (const auto &point : all)
        ids.insert(point.id);
    EXPECT_EQ(ids.size(), 3);
    EXPECT_FALSE(MultiSensorGraphCard::singleSensorAverage(two).has_value());
    EXPECT_FALSE(MultiSensorGraphCard::singleSensorAverage({}).has_value());
    EXPECT_FALSE(MultiSensorGraphCard::singleSensorAverage({{QStringLiteral("Den"), {}}}).has_value());
    EXPECT_DOUBLE_EQ(*MultiSensorGraphCard::singleSensorAverage({{QStringLiteral("Attic"), {{t, 70}, {t, 73}}}}), 71.5);
}

TEST(MultiSensorGraphCard, ClosestPointsInCodePointOrderWithoutEmptySeries)
{
    const QDateTime t = utc(2026, 1, 5, 12, 0);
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
    EXPECT_EQ(closest[2].name, QStringLiteral("attic"));
    EXPECT_EQ(closest[2].value, 2);
}

TEST(GraphCard, DrawsAverageAndTooltipOfTheNearestReading)
{
    TimeZoneScope zone("America/Detroit");
    LocaleScope scope("en_US");
    const QDateTime now = local(2026, 3, 10, 15, 30);
    const QList<DataPoint> points{{now.addSecs(-1800), 70.0}, {now.addSecs(-1200), 71.0}, {now.addSecs(-600), 73.0}};
    GraphCard card(QStringLiteral("Temperature (°F)"), points, Qt::blue, TimeRange::hour, [now] { return now; });
    EXPECT_EQ(card.averageLabel(), QStringLiteral("avg 71.3"));
    EXPECT_NEAR(card.minVal(), 50, 1e-9);
    EXPECT_NEAR(card.maxVal(), 74, 1e-9);
    EXPECT_EQ(card.xDomain().first, now.addSecs(-1800));
    EXPECT_TRUE(card.tooltipText().isEmpty());
    EXPECT_FALSE(card.selectionRuleVisible());

    card.setSelectedDate(now.addSecs(-1000));
    EXPECT_TRUE(card.selectionRuleVisible());
    QStringList tooltip = card.tooltipText();
    ASSERT_EQ(tooltip.size(), 2);
    EXPECT_EQ(tooltip[0].replace(QChar(0x202F), QLatin1Char(' ')), QStringLiteral("3:10 PM"));
    EXPECT_EQ(tooltip[1], QStringLiteral("71.0"));

    card.setSelectedDate(std::nullopt);
    EXPECT_FALSE(card.selectionRuleVisible());
    EXPECT_TRUE(card.tooltipText().isEmpty());
}

TEST(GraphCard, EmptySeriesHasDefaultAxesNoAverageAndNoTooltip)
{
    const QDateTime now = utc(2026, 3, 10, 15, 30);
    GraphCard card(QStringLiteral("Humidity (%)"), {}, Qt::green, TimeRange::day, [now] { return now; });
    EXPECT_EQ(card.minVal(), -20);
    EXPECT_EQ(card.maxVal(), 101);
    EXPECT_EQ(card.xDomain().first, now.addSecs(-86400));
    EXPECT_TRUE(card.averageLabel().isEmpty());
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
    MultiSensorGraphCard card(QStringLiteral("Temperature (°F)"), series, TimeRange::hour, [now] { return now; });
    EXPECT_TRUE(card.averageLabel().isEmpty());
    EXPECT_EQ(card.legendNames(), (QStringList{QStringLiteral("Attic"), QStringLiteral("Den")}));
    EXPECT_NE(card.colorOf(QStringLiteral("Den")), card.colorOf(QStringLiteral("Attic")));
    EXPECT_NEAR(card.minVal(), 45.25, 1e-9);

    card.setSelectedDate(now.addSecs(-900));
    const QStringList tooltip = card.tooltipText();
    ASSERT_EQ(tooltip.size(), 3);
    EXPECT_EQ(QString(tooltip[0]).replace(QChar(0x202F), QLatin1Char(' ')), QStringLiteral("3:15 PM"));
    EXPECT_EQ(tooltip[1], QStringLiteral("Attic 81.0"));
    EXPECT_EQ(tooltip[2], QStringLiteral("Den 65.3"));

    card.setSeries({{QStringLiteral("Den"), {{now.addSecs(-1800), 65.25}}}}, TimeRange::hour);
    EXPECT_EQ(card.averageLabel(), QStringLiteral("avg 65.3"));

    card.setSeries({}, TimeRange::hour);
    EXPECT_EQ(card.tooltipText(), QStringList{tooltip[0]});
    EXPECT_TRUE(card.legendNames().isEmpty());
}

TEST(GraphCard, PressingOnThePlotSelectsAndReleasingClears)
{
    const QDateTime now = utc(2026, 3, 10, 15, 30);
    const QList<DataPoint> points{{now.addSecs(-3000), 70.0}, {now.addSecs(-60), 72.0}};
    GraphCard card(QStringLiteral("Temperature (°F)"), points, Qt::blue, TimeRange::hour, [now] { return now; });
    card.resize(480, 240);
    card.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
    const QRectF plot = card.chart()->plotArea();
    ASSERT_GT(plot.width(), 50);
    QWidget *viewport = card.chartView()->viewport();
    const QPoint right = plot.center().toPoint() + QPoint(int(plot.width() / 2) - 1, 0);
    QTest::mousePress(viewport, Qt::LeftButton, {}, right);
    ASSERT_TRUE(card.selectedDate().has_value());
    EXPECT_LE(std::llabs(card.selectedDate()->secsTo(now)), 30);
    EXPECT_EQ(card.tooltipText().value(1), QStringLiteral("72.0"));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, right);
    EXPECT_FALSE(card.selectedDate().has_value());
}
