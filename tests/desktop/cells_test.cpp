/*
 * Checks the small panel widgets against fixed readings: the sensor, lamp and TV tiles, the
 * battery gauge, the history download sheet, and the shared tile behaviour of eliding long names
 * and turning a left click into a tap. Each case builds a widget from a value struct and reads
 * back its text, colour or child labels, so no live device is involved. Tests that print clock
 * times pin the time zone and locale first. The sheet test drives its downloader through a manual
 * scheduler and pumps it explicitly.
 */
#include "desktop/graphs/HistoryDownloadSheet.h"
#include "desktop/panel/BatteryView.h"
#include "desktop/panel/DeviceCell.h"
#include "desktop/panel/RokuCell.h"
#include "desktop/panel/SensorCell.h"
#include "desktop/widgets/ElidedLabel.h"

#include "fakes/ManualScheduler.h"
#include "fakes/TimeZoneScope.h"
#include "integrations/govee/GoveeHistoryDownloader.h"
#include "model/SensorDatabase.h"
#include "model/SolarCalculator.h"

#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "LocaleScope.h"

#include <cmath>
#include <limits>

using Mode = Lamp::Mode;

namespace {

// Turns the narrow no-break space that some locale data puts before AM/PM into a plain space, so
// an expected "3:07 PM" matches either way.
QString plainSpaces(QString text)
{
    return text.replace(QChar(0x202F), QLatin1Char(' '));
}

// Builds a reading seen at 15:07 local time. Each call gets a new random id, so two readings never
// share one.
SensorReading reading(SensorSource source = SensorSource::govee)
{
    SensorReading r;
    r.id = QUuid::createUuid();
    r.name = QStringLiteral("GVH5075_1A2B");
    r.tempF = 72.04;
    r.humidity = 45.6;
    r.battery = 87;
    r.rssi = -67;
    r.lastSeen = QDateTime(QDate(2026, 1, 5), QTime(15, 7));
    r.source = source;
    return r;
}

// Tiles show their symbols as child labels named after the symbol, so a lookup by object name
// tells which symbol is shown.
bool hasSymbol(const QWidget &tile, const QString &name)
{
    return tile.findChild<QLabel *>(name) != nullptr;
}

} // namespace

TEST(SensorCell, TemperatureTextAndColourBands)
{
    struct Case
    {
        double tempF;
        QString text;
        QColor color;
    };
    const QColor red = QColor::fromRgbF(0.95f, 0.65f, 0.65f);
    const QColor orange = QColor::fromRgbF(0.98f, 0.78f, 0.58f);
    const QColor green = QColor::fromRgbF(0.65f, 0.92f, 0.72f);
    const QColor blue = QColor::fromRgbF(0.70f, 0.88f, 1.00f);
    // The band follows the one-decimal text, not the raw value: 69.94 shows 69.9 and is blue,
    // while 69.95 shows 70.0 and is green. The bands change at 70.0, 75.0 and 80.0.
    const QList<Case> cases{
        {72.04, QStringLiteral("72.0°"), green}, {69.94, QStringLiteral("69.9°"), blue},
        {69.95, QStringLiteral("70.0°"), green}, {74.95, QStringLiteral("75.0°"), orange},
        {79.95, QStringLiteral("80.0°"), red},   {79.94, QStringLiteral("79.9°"), orange},
        {-4.0, QStringLiteral("-4.0°"), blue},
    };
    // Passing the reading's own time as now makes every case a fresh reading.
    const QDateTime now = reading().lastSeen;
    for (const Case &c : cases) {
        SensorReading r = reading();
        r.tempF = c.tempF;
        const SensorCell cell(r, false, now);
        EXPECT_EQ(cell.temperatureText(), c.text) << c.tempF;
        EXPECT_EQ(cell.temperatureColor(), c.color) << c.tempF;
    }
    // A temperature that is not a number falls into the coldest band.
    EXPECT_EQ(SensorCell::tempColor(std::numeric_limits<double>::quiet_NaN()), blue);
}

TEST(SensorCell, HumidityAndTheInfoRow)
{
    // The info row prints a clock time, so the zone and locale are fixed to keep "3:07 PM" stable.
    TimeZoneScope zone("America/Detroit");
    LocaleScope locale("en_US");
    const SensorReading base = reading();
    struct Case
    {
        const char *what;
        double humidity;
        qint64 rssi;
        bool showRSSI;
        qint64 secondsSinceSeen;
        QString humidityText;
        QString info;
    };
    // Humidity rounds to a whole percent: 45.6 gives 46 and 45.4 gives 45. The info row stays
    // empty up to and including 60 seconds after the reading and shows the reading's time from 61
    // seconds. With showRSSI the signal strength is shown instead, whether the reading is fresh
    // or, as with 0 after 500 s, stale.
    const QList<Case> cases{
        {"fresh", 45.6, -67, false, 0, QStringLiteral("46%"), QString()},
        {"exactly a minute", 0, -67, false, 60, QStringLiteral("0%"), QString()},
        {"a minute and a second", 45.4, -67, false, 61, QStringLiteral("45%"), QStringLiteral("3:07 PM")},
        {"shift on a fresh reading", 45.6, -67, true, 0, QStringLiteral("46%"), QStringLiteral("-67")},
        {"shift with no radio", 45.6, 0, true, 500, QStringLiteral("46%"), QStringLiteral("0")},
    };
    for (const Case &c : cases) {
        SensorReading r = base;
        r.humidity = c.humidity;
        r.rssi = c.rssi;
        // Each cell is judged at lastSeen plus the case's age in seconds.
        const SensorCell cell(r, c.showRSSI, r.lastSeen.addSecs(c.secondsSinceSeen));
        EXPECT_EQ(cell.humidityText(), c.humidityText) << c.what;
        EXPECT_EQ(plainSpaces(cell.infoText()), c.info) << c.what;
    }
}

TEST(SensorCell, BatteryGaugeOnlyForThermoHygrometers)
{
    const QDateTime now = reading().lastSeen;
    // Of the three sources only the first gets a battery gauge; the other two show a plug symbol
    // instead, even at 100 %.
    for (SensorSource source : {SensorSource::govee, SensorSource::mysa, SensorSource::homepod}) {
        SensorReading r = reading(source);
        r.battery = 100;
        const SensorCell cell(r, false, now);
        const bool govee = source == SensorSource::govee;
        EXPECT_EQ(cell.showsBattery(), govee);
        EXPECT_EQ(cell.findChild<BatteryView *>() != nullptr, govee);
        EXPECT_EQ(hasSymbol(cell, QStringLiteral("powerplug.fill")), !govee);
    }
    // An alias, when set, replaces the device name on the tile.
    SensorReading aliased = reading();
    aliased.alias = QStringLiteral("Kitchen");
    EXPECT_EQ(SensorCell(aliased, false, now).nameText(), QStringLiteral("Kitchen"));
    EXPECT_EQ(SensorCell(reading(), false, now).nameText(), QStringLiteral("GVH5075_1A2B"));
}

TEST(BatteryView, FilledSegmentsRoundHalvesAway)
{
    // There are four segments of 25 % each, and the percentage is divided by 25 and rounded: 12
    // gives 0.48 and no segment, while 13 gives 0.52 and one. Values below zero give none, and the
    // count has no upper cap, so 250 gives 10.
    const QList<std::pair<qint64, qint64>> cases{{-1, 0}, {0, 0},   {12, 0},  {13, 1}, {37, 1},
                                                 {38, 2}, {50, 2},  {62, 2},  {63, 3}, {87, 3},
                                                 {88, 4}, {100, 4}, {250, 10}};
    for (const auto &[pct, filled] : cases)
        EXPECT_EQ(BatteryView::filledSegments(pct), filled) << pct;
}

TEST(DeviceCell, ModeLineAndBulbFollowTheLampsMode)
{
    TimeZoneScope zone("America/Detroit");
    LocaleScope locale("en_US");
    const QDateTime now(QDate(2026, 6, 21), QTime(12, 0));
    const DeviceReading strip{QUuid::createUuid(), QStringLiteral("ELK-BLEDOM"), -50, now};
    const SolarCalculator::Observer detroit{42.33, -83.05};

    const DeviceCell off(strip, Mode::off, now, detroit);
    EXPECT_EQ(off.modeText(), QStringLiteral("Off"));
    EXPECT_EQ(off.symbolName(), QStringLiteral("lightbulb"));
    // Off keeps the outline bulb in white at alpha 77 of 255; on and automatic both use the filled
    // bulb.
    EXPECT_EQ(off.symbolColor(), QColor(255, 255, 255, 77));

    const DeviceCell on(strip, Mode::on, now, detroit);
    EXPECT_EQ(on.modeText(), QStringLiteral("On"));
    EXPECT_EQ(on.symbolName(), QStringLiteral("lightbulb.fill"));
    EXPECT_EQ(on.symbolColor(), QColor(Qt::white));

    // Automatic mode shows the filled bulb in a warm tint and names the sunset time instead of a
    // mode word.
    const DeviceCell automatic(strip, Mode::automatic, now, detroit);
    EXPECT_EQ(automatic.symbolName(), QStringLiteral("lightbulb.fill"));
    EXPECT_EQ(automatic.symbolColor(), QColor::fromRgbF(1.0f, 0.85f, 0.4f));
    const auto sunset = SolarCalculator::sunTimes(now, detroit)->sunset.toLocalTime();
    // The expected text is rebuilt from the same solar calculation in local time. Twelve is taken
    // off the hour and the minutes are padded to two digits, so 20:05 reads "Sunset 8:05 PM".
    const QString expected = QStringLiteral("Sunset %1:%2 PM")
                                 .arg(sunset.time().hour() - 12)
                                 .arg(sunset.time().minute(), 2, 10, QLatin1Char('0'));
    EXPECT_EQ(plainSpaces(automatic.modeText()), expected);
    EXPECT_EQ(automatic.nameText(), QStringLiteral("ELK-BLEDOM"));
}

TEST(DeviceCell, SunsetLabelFallsBackToAutoWhenTheSunNeverSets)
{
    // Far north in June the sun does not set.
    const SolarCalculator::Observer svalbard{78.2, -83.05};
    const QDateTime midsummer(QDate(2026, 6, 21), QTime(12, 0));
    // With no sunset the label falls back to the bare word, and the tile still prefixes it, giving
    // "Sunset Auto".
    EXPECT_EQ(DeviceCell::sunsetLabel(midsummer, svalbard), QStringLiteral("Auto"));
    const DeviceCell cell({QUuid::createUuid(), QStringLiteral("ELK-BLEDOM"), 0, midsummer}, Mode::automatic,
                          midsummer, svalbard);
    EXPECT_EQ(cell.modeText(), QStringLiteral("Sunset Auto"));
}

TEST(RokuCell, PowerStateAndSymbol)
{
    RokuTV tv{QStringLiteral("X01"), QStringLiteral("Living Room"), QStringLiteral("10.0.0.5"), true,
              nullptr};
    // The power flag alone picks the state word and chooses between the filled and the outline TV
    // symbol.
    const RokuCell on(tv);
    EXPECT_EQ(on.stateText(), QStringLiteral("On"));
    EXPECT_TRUE(hasSymbol(on, QStringLiteral("tv.fill")));
    tv.powerOn = false;
    const RokuCell off(tv);
    EXPECT_EQ(off.stateText(), QStringLiteral("Off"));
    EXPECT_TRUE(hasSymbol(off, QStringLiteral("tv")));
    EXPECT_EQ(off.nameText(), QStringLiteral("Living Room"));
}

TEST(PanelTile, LongNamesTakeTwoLinesAndKeepTheirEnd)
{
    SensorReading r = reading();
    r.alias = QStringLiteral("A very long sensor name that will never fit in a small tile");
    SensorCell cell(r, false, r.lastSeen);
    // The tile must be shown and exposed at its real size before the label knows its width and
    // elides.
    cell.resize(150, 80);
    cell.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&cell));
    ElidedLabel *name = nullptr;
    // The name label is found by its full text, because the text it shows is already shortened.
    for (ElidedLabel *label : cell.findChildren<ElidedLabel *>()) {
        if (label->fullText() == r.alias)
            name = label;
    }
    ASSERT_NE(name, nullptr);
    // Two lines at most: the first from the start, the second with the end,
    // which tells alike names apart.
    const QStringList lines = name->text().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2) << name->text().toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("A very"))) << name->text().toStdString();
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("…"))) << name->text().toStdString();
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("small tile"))) << name->text().toStdString();
    EXPECT_TRUE(name->isElided());
    // The tile's tooltip carries the whole name that the label cut.
    EXPECT_EQ(cell.toolTip(), r.alias);
}

TEST(PanelTile, AClickIsATap)
{
    RokuCell cell({QStringLiteral("X01"), QStringLiteral("Den"), QStringLiteral("10.0.0.5"), false, nullptr});
    cell.resize(150, 80);
    QSignalSpy taps(&cell, &PanelTile::tapped);
    // A left click emits tapped once; the right click that follows leaves the count at one.
    QTest::mouseClick(&cell, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(taps.count(), 1);
    QTest::mouseClick(&cell, Qt::RightButton, {}, QPoint(20, 20));
    EXPECT_EQ(taps.count(), 1);
}

TEST(HistoryDownloadSheet, FollowsTheDownloaderAndClosesByButtonOrEscape)
{
    // The downloader is built on a manual scheduler, and the test calls runPending below to let a
    // started download finish before it checks the sheet.
    ManualScheduler scheduler;
    GoveeHistoryDownloader downloader(scheduler);
    SensorReading r = reading();
    r.alias = QStringLiteral("Kitchen");
    HistoryDownloadSheet sheet(r, downloader);
    // From construction the sheet shows the downloader's own status text and is at least 320 px
    // wide.
    EXPECT_EQ(sheet.statusText(), downloader.status());
    EXPECT_GE(sheet.minimumWidth(), 320);
    EXPECT_EQ(sheet.closeButton()->text(), QStringLiteral("Close"));
    bool shownName = false;
    for (QLabel *label : sheet.findChildren<QLabel *>())
        shownName = shownName || label->text() == QStringLiteral("Kitchen");
    EXPECT_TRUE(shownName);

    // A start without anything to reach finishes at once; the sheet follows.
    QTemporaryDir dir;
    SensorDatabase database(dir.filePath(QStringLiteral("h.sqlite")));
    downloader.start(nullptr, nullptr, QStringLiteral("Kitchen"), database);
    // Once the pending work has run, the sheet must show the downloader's new status and its
    // progress clamped to the range 0 to 1.
    scheduler.runPending();
    EXPECT_EQ(sheet.statusText(), downloader.status());
    EXPECT_DOUBLE_EQ(sheet.progressValue(), std::clamp(downloader.progress(), 0.0, 1.0));

    sheet.show();
    QSignalSpy finished(&sheet, &QDialog::finished);
    // Clicking Close emits finished once and hides the sheet.
    sheet.closeButton()->click();
    EXPECT_EQ(finished.count(), 1);
    EXPECT_FALSE(sheet.isVisible());

    sheet.show();
    // The window must be exposed so that Escape reaches the dialog. Escape closes it like the
    // button, bringing finished to two.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_EQ(finished.count(), 2);
    EXPECT_FALSE(sheet.isVisible());
}
