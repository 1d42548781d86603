/*
 * Tests HomePodReader against fake home data, a manually stepped scheduler and captured
 * diagnostics. The fixture hands the reader a fake manager that it still reaches through a raw
 * pointer, and it collects every onUpdate call as a Report. settle lets reads that finished on
 * other threads be delivered through the scheduler. The tests cover display names, when reading
 * starts and repeats, which characteristic values become reports, and what happens when an
 * accessory or the reader goes away while a read is held open.
 */
#include "fakes/CapturedDiagnostics.h"
#include "fakes/FakeHomeData.h"
#include "fakes/ManualScheduler.h"
#include "integrations/homedata/HomeDataUnavailable.h"
#include "integrations/homedata/HomePodReader.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace std::chrono_literals;
using FakeHomeData::Characteristic;
using FakeHomeData::makeSensor;

namespace {

// One onUpdate call: the accessory identifier, its display name, the temperature in °F and the
// humidity, which the tests expect to be 0 when no humidity was read.
struct Report
{
    QUuid id;
    QString name;
    double tempF;
    double humidity;
};

} // namespace

TEST(HomePodNames, DisplayNameTable)
{
    struct Case
    {
        std::optional<QString> room;
        QString expected;
    };
    const QString home = QStringLiteral("Main House");
    // A room is dropped only when it is absent, named exactly "Default Room" or equal to the home
    // name; any other room, even an empty string, is joined to the accessory name with an em dash.
    const Case cases[] = {
        {QStringLiteral("Living Room"), QStringLiteral("Living Room \u2014 HomePod")},
        {QStringLiteral("Default Room"), QStringLiteral("HomePod")},
        {QStringLiteral("Main House"), QStringLiteral("HomePod")},
        {std::nullopt, QStringLiteral("HomePod")},
        // The comparisons are exact.
        {QStringLiteral("default room"), QStringLiteral("default room \u2014 HomePod")},
        {QStringLiteral("main house"), QStringLiteral("main house \u2014 HomePod")},
        {QString(), QStringLiteral(" \u2014 HomePod")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(HomePodReader::displayName(QStringLiteral("HomePod"), c.room, home), c.expected)
            << c.room.value_or("(none)").toStdString();
}

class HomePodReaderTest : public ::testing::Test
{
protected:
    // The manager is created here so the test keeps a raw pointer to it after ownership moves into
    // the reader; the home is added before the reader exists.
    void SetUp() override
    {
        auto owned = std::make_unique<FakeHomeData::Manager>();
        manager = owned.get();
        manager->add(home);
        reader = std::make_unique<HomePodReader>(scheduler, std::move(owned));
        reader->onUpdate = [this](const QUuid &id, const QString &name, double tempF, double humidity) {
            reports.append({id, name, tempF, humidity});
        };
    }
    void TearDown() override
    {
        // The reader is destroyed first, then outstanding fake reads are waited for before the
        // fixture's members go away.
        reader.reset();
        FakeHomeData::waitForReads();
    }

    // Lets every read complete and the reports reach the main thread.
    void settle()
    {
        FakeHomeData::waitForReads();
        // Both steps are needed: waiting alone leaves the results queued on the scheduler, and
        // running pending tasks alone may find reads unfinished.
        scheduler.runPending();
    }

    // Returns the first report for the accessory, or nullptr when it produced none; the pointer is
    // valid only until reports changes.
    const Report *reportFor(const QUuid &id) const
    {
        for (const Report &report : reports)
            if (report.id == id)
                return &report;
        return nullptr;
    }

    CapturedDiagnostics diagnostics;
    ManualScheduler scheduler;
    std::shared_ptr<FakeHomeData::Home> home =
        std::make_shared<FakeHomeData::Home>(QStringLiteral("Main House"));
    FakeHomeData::Manager *manager = nullptr;
    std::unique_ptr<HomePodReader> reader;
    QList<Report> reports;
};

TEST_F(HomePodReaderTest, NothingIsReadBeforeTheHomesArrive)
{
    auto kitchen = makeSensor(QStringLiteral("HomePod"), QStringLiteral("Kitchen"), 21.5, 40.0);
    home->add(kitchen.accessory);
    // Even 400 s of scheduled time starts no read, because reading waits for the first home
    // delivery.
    scheduler.advance(400s);
    settle();
    EXPECT_FALSE(reader->isAuthorized());
    EXPECT_EQ(kitchen.temperature->reads(), 0);
    EXPECT_TRUE(reports.isEmpty());
    EXPECT_EQ(diagnostics.lines(),
              QStringList{QStringLiteral("[HomePod] HMHomeManager initialized, delegate set")});
}

TEST_F(HomePodReaderTest, ReportsEveryTemperatureAccessoryOfEveryHome)
{
    auto livingRoom = makeSensor(QStringLiteral("HomePod"), QStringLiteral("Living Room"), 21.5, 45.0);
    auto hall = makeSensor(QStringLiteral("Thermometer"), QStringLiteral("Default Room"), 18);
    // The lamp has only a humidity characteristic, so it gives no report; reports come only from
    // accessories with a temperature.
    auto light = std::make_shared<FakeHomeData::Accessory>(
        QUuid::createUuid(), QStringLiteral("Lamp"), QStringLiteral("Hall"),
        QList<std::shared_ptr<HomeData::Service>>{
            std::make_shared<FakeHomeData::Service>(QList<std::shared_ptr<HomeData::Characteristic>>{
                std::make_shared<Characteristic>(HomeData::currentRelativeHumidityType, 50.0)})});
    home->add(livingRoom.accessory);
    home->add(hall.accessory);
    home->add(light);
    auto cabin = std::make_shared<FakeHomeData::Home>(QStringLiteral("Cabin"));
    // The room equals the cabin home's name, so the reported name carries no room.
    auto cabinPod = makeSensor(QStringLiteral("HomePod mini"), QStringLiteral("Cabin"), -5.0, 30.0);
    cabin->add(cabinPod.accessory);
    manager->add(cabin);

    QSignalSpy authorized(reader.get(), &HomePodReader::isAuthorizedChanged);
    manager->deliverHomes();
    EXPECT_TRUE(reader->isAuthorized());
    // isAuthorizedChanged fires once, on the first delivery.
    EXPECT_EQ(authorized.count(), 1);
    EXPECT_TRUE(diagnostics.contains("[HomePod] homeManagerDidUpdateHomes fired, homes: 2"));
    settle();

    ASSERT_EQ(reports.size(), 3);
    const Report *living = reportFor(livingRoom.accessory->uniqueIdentifier());
    ASSERT_TRUE(living);
    EXPECT_EQ(living->name, QStringLiteral("Living Room \u2014 HomePod"));
    // 21.5 °C × 9/5 + 32 = 70.7 °F; likewise 18 gives 64.4 and -5 gives 23.
    EXPECT_NEAR(living->tempF, 70.7, 1e-9);
    EXPECT_EQ(living->humidity, 45.0);
    const Report *hallReport = reportFor(hall.accessory->uniqueIdentifier());
    ASSERT_TRUE(hallReport);
    EXPECT_EQ(hallReport->name, QStringLiteral("Thermometer"));
    EXPECT_NEAR(hallReport->tempF, 64.4, 1e-9);
    EXPECT_EQ(hallReport->humidity, 0.0); // no humidity characteristic
    const Report *cabinReport = reportFor(cabinPod.accessory->uniqueIdentifier());
    ASSERT_TRUE(cabinReport);
    EXPECT_EQ(cabinReport->name, QStringLiteral("HomePod mini"));
    EXPECT_NEAR(cabinReport->tempF, 23.0, 1e-9);

    // A later delivery reads again but does not announce authorisation again.
    manager->deliverHomes();
    settle();
    // The second delivery reads all three sensors again, adding three reports to the first three.
    EXPECT_EQ(reports.size(), 6);
    EXPECT_EQ(authorized.count(), 1);
}

TEST_F(HomePodReaderTest, ReadsTheFreshValueAndTheLastCharacteristicOfEachType)
{
    auto first = std::make_shared<Characteristic>(HomeData::currentTemperatureType, 10.0);
    auto last = std::make_shared<Characteristic>(HomeData::currentTemperatureType, 15.0);
    last->setFreshValue(20.0);
    auto dryHumidity = std::make_shared<Characteristic>(HomeData::currentRelativeHumidityType, 11.0);
    auto lastHumidity = std::make_shared<Characteristic>(HomeData::currentRelativeHumidityType, 30.0);
    lastHumidity->setFreshValue(33.0);
    using List = QList<std::shared_ptr<HomeData::Characteristic>>;
    auto accessory = std::make_shared<FakeHomeData::Accessory>(
        QUuid::createUuid(), QStringLiteral("Sensor"), std::nullopt,
        QList<std::shared_ptr<HomeData::Service>>{
            std::make_shared<FakeHomeData::Service>(List{first, lastHumidity}),
            std::make_shared<FakeHomeData::Service>(List{dryHumidity, last}),
        });
    // Within one service the later characteristic wins too.
    dryHumidity->setFreshValue(12.0);
    home->add(accessory);
    manager->deliverHomes();
    settle();

    // Across the services in order, the last temperature characteristic (last) and the last
    // humidity one (dryHumidity in the second service) are each read once, and the others are
    // never read; the reported values come from those reads, so 20 °C gives 68 °F and the humidity
    // is 12.
    EXPECT_EQ(first->reads(), 0);
    EXPECT_EQ(last->reads(), 1);
    EXPECT_EQ(lastHumidity->reads(), 0);
    EXPECT_EQ(dryHumidity->reads(), 1);
    ASSERT_EQ(reports.size(), 1);
    EXPECT_NEAR(reports.first().tempF, 68.0, 1e-9);
    EXPECT_EQ(reports.first().humidity, 12.0);
}

TEST_F(HomePodReaderTest, FailedAndUnusableReads)
{
    struct Case
    {
        const char *what;
        QVariant temperature;
        std::optional<QString> temperatureError;
        std::optional<QVariant> humidity;
        std::optional<QString> humidityError;
        std::optional<std::pair<double, double>> reported; // °F, %
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A temperature is accepted only as a finite number, and an integer counts (25 gives 77 °F);
    // text, no value, NaN, a Boolean or a failed read drop the report. Humidity that is missing or
    // text becomes 0 but keeps the report.
    const Case cases[] = {
        {"ok", 20.0, std::nullopt, 50.0, std::nullopt, std::pair{68.0, 50.0}},
        {"temperature read fails", 20.0, QStringLiteral("timed out"), 50.0, std::nullopt, std::nullopt},
        // The failed humidity read leaves the last known value.
        {"humidity read fails", 20.0, std::nullopt, 50.0, QStringLiteral("timed out"), std::pair{68.0, 50.0}},
        {"integer temperature", 25, std::nullopt, std::nullopt, std::nullopt, std::pair{77.0, 0.0}},
        {"text temperature", QStringLiteral("21.5"), std::nullopt, 50.0, std::nullopt, std::nullopt},
        {"no temperature value", QVariant(), std::nullopt, 50.0, std::nullopt, std::nullopt},
        {"NaN temperature", nan, std::nullopt, 50.0, std::nullopt, std::nullopt},
        {"Boolean temperature", true, std::nullopt, 50.0, std::nullopt, std::nullopt},
        {"no humidity value", 20.0, std::nullopt, QVariant(), std::nullopt, std::pair{68.0, 0.0}},
        {"text humidity", 20.0, std::nullopt, QStringLiteral("50"), std::nullopt, std::pair{68.0, 0.0}},
    };
    for (const Case &c : cases) {
        // Each case adds its sensor, reads and removes it again, so every case sees only its own
        // accessory.
        auto sensor = makeSensor(QStringLiteral("HomePod"), std::nullopt, c.temperature, c.humidity);
        sensor.temperature->setReadError(c.temperatureError);
        // sensor.humidity is null when the case gives no humidity, as in the integer temperature
        // case.
        if (sensor.humidity) {
            sensor.humidity->setReadError(c.humidityError);
            if (!c.humidityError)
                sensor.humidity->setFreshValue(c.humidity);
        }
        home->add(sensor.accessory);
        reports.clear();
        // fetchAll is called directly and reads the home the manager already holds, without
        // waiting for a delivery.
        reader->fetchAll();
        settle();
        home->remove(sensor.accessory->uniqueIdentifier());
        if (!c.reported) {
            EXPECT_TRUE(reports.isEmpty()) << c.what;
            continue;
        }
        ASSERT_EQ(reports.size(), 1) << c.what;
        EXPECT_NEAR(reports.first().tempF, c.reported->first, 1e-9) << c.what;
        EXPECT_EQ(reports.first().humidity, c.reported->second) << c.what;
    }
}

TEST_F(HomePodReaderTest, AccessoryRemovedWhileItsReadIsUnderWay)
{
    for (const bool duringHumidity : {false, true}) {
        auto sensor = makeSensor(QStringLiteral("HomePod"), std::nullopt, 20.0, 50.0);
        // With duringHumidity the temperature read completes first and the humidity read is the
        // one held, so the two reads of an accessory follow one another.
        auto &pending = duringHumidity ? sensor.humidity : sensor.temperature;
        pending->setCompletion(Characteristic::Completion::held);
        home->add(sensor.accessory);
        reports.clear();
        reader->fetchAll();
        settle();
        // The held read has started exactly once, so the removal below happens while it is under
        // way.
        ASSERT_EQ(pending->reads(), 1);

        home->remove(sensor.accessory->uniqueIdentifier());
        sensor.accessory.reset();
        pending->finishHeldReads();
        settle();
        // A read that completes for a removed accessory produces no report.
        EXPECT_TRUE(reports.isEmpty()) << duringHumidity;
    }
}

TEST_F(HomePodReaderTest, ReaderDestroyedWhileReadsAreUnderWay)
{
    auto sensor = makeSensor(QStringLiteral("HomePod"), std::nullopt, 20.0, 50.0);
    sensor.temperature->setCompletion(Characteristic::Completion::held);
    home->add(sensor.accessory);
    manager->deliverHomes();
    settle();
    // The reader goes away while the temperature read is held; releasing the read afterwards must
    // reach no callback.
    reader.reset();
    sensor.temperature->finishHeldReads();
    settle();
    EXPECT_TRUE(reports.isEmpty());
    // Destroying the reader also stops its periodic timer.
    EXPECT_EQ(scheduler.activeTimers(), 0);
}

TEST_F(HomePodReaderTest, EachDeliveryRestartsThePeriod)
{
    auto sensor = makeSensor(QStringLiteral("HomePod"), std::nullopt, 20.0);
    home->add(sensor.accessory);
    // Advances the clock, delivers finished reads and returns how many temperature reads have
    // started so far.
    const auto readsAfter = [&](std::chrono::seconds by) {
        scheduler.advance(by);
        settle();
        return sensor.temperature->reads();
    };
    manager->deliverHomes();
    // A delivery reads at once; the period is 180 s, so the second read comes at exactly 180 s and
    // not at 179 s.
    EXPECT_EQ(readsAfter(0s), 1);
    EXPECT_EQ(readsAfter(179s), 1);
    EXPECT_EQ(readsAfter(1s), 2);
    EXPECT_EQ(readsAfter(100s), 2);
    manager->deliverHomes(); // at 280 s: reads at once, next at 460 s
    EXPECT_EQ(readsAfter(0s), 3);
    EXPECT_EQ(readsAfter(79s), 3); // 359 s: the old period would have read here
    // At 360 s the period that began at 180 s would fire, but the delivery at 280 s replaced it.
    EXPECT_EQ(readsAfter(1s), 3);
    EXPECT_EQ(readsAfter(100s), 4);
    // The earlier timer was replaced rather than added to.
    EXPECT_EQ(scheduler.activeTimers(), 1);
    EXPECT_EQ(reports.size(), 4);
}

TEST(HomePodPlatform, WithoutAHomeFrameworkNothingIsEverRead)
{
    ManualScheduler scheduler;
    HomePodReader reader(scheduler, std::make_unique<HomeData::UnavailableManager>());
    bool reported = false;
    reader.onUpdate = [&](const QUuid &, const QString &, double, double) { reported = true; };
    // With UnavailableManager, neither fetchAll nor 600 s of timer time produce a report or
    // authorisation.
    reader.fetchAll();
    scheduler.advance(600s);
    EXPECT_FALSE(reader.isAuthorized());
    EXPECT_FALSE(reported);
}
