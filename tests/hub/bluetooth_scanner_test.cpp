/*
 * Drives BluetoothScanner through a fake central and a manual scheduler, and checks what reaches
 * the SensorStore and the Lamp. Nothing the scanner produces is visible until settle() runs the
 * central's queue and then the scheduler's pending tasks. The tests cover Govee advertisement
 * decoding, how a peripheral gets its name, saved and reloaded settings, and the LED strip's
 * connect, retry and takeover. They also cover what the scanner gives back when destroyed and the
 * order of readings decoded on a second thread.
 */
#include "fakes/CapturedDiagnostics.h"
#include "fakes/FakeBluetoothCentral.h"
#include "fakes/FakeBluetoothHub.h"
#include "fakes/ManualScheduler.h"
#include "fakes/MemoryPreferences.h"
#include "hub/BluetoothScanner.h"
#include "hub/Lamp.h"
#include "hub/SensorStore.h"
#include "integrations/ledstrip/LEDStripController.h"
#include "model/BLECentralDelegate.h"
#include "model/GoveeAdvertisement.h"
#include "model/JsonSensorSettingsFile.h"
#include "model/SensorHistory.h"
#include "model/SensorSettingsFile.h"
#include "platform/Uuids.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

using Central = FakeBluetoothCentral;

namespace {

// Shortens the hex literals used throughout the file.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Temperatures are given in Celsius and compared after the decoder's conversion to Fahrenheit.
TEST(GoveeAdvertisementDecode, Table)
{
    struct Case
    {
        const char *bytes;
        bool decodes;
        double tempC, humidity;
        int battery;
    };
    const Case cases[] = {
        {"88EC0003E8D564", true, 25.6, 21.3, 100},
        {"88EC0080D0D037", true, -5.3, 45.6, 55},
        {"88EC008001F450", true, 0.0, 50.0, 80}, // sign bit with a magnitude below 1000
        {"88EC0003E8D564FFFF", true, 25.6, 21.3, 100}, // later bytes ignored
        {"88EC00000000FF", true, 0.0, 0.0, 255},
        {"88EC0003E8D5", false, 0, 0, 0}, // six bytes
        {"89EC0003E8D564", false, 0, 0, 0},
        {"EC880003E8D564", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        const auto reading = GoveeAdvertisement::decode(hex(c.bytes));
        // A failing decode must return no value at all.
        ASSERT_EQ(reading.has_value(), c.decodes) << c.bytes;
        if (!reading)
            continue;
        EXPECT_DOUBLE_EQ(reading->tempF, c.tempC * 9 / 5 + 32) << c.bytes;
        EXPECT_DOUBLE_EQ(reading->humidity, c.humidity) << c.bytes;
        EXPECT_EQ(reading->battery, c.battery) << c.bytes;
    }
    // 25.6 °C gives 25.6 × 9 / 5 + 32 = 78.08 °F, and −5.3 °C gives 22.46 °F. These checks use
    // fixed numbers, not only the same formula the loop uses.
    EXPECT_NEAR(GoveeAdvertisement::decode(hex("88EC0003E8D564"))->tempF, 78.08, 1e-9);
    EXPECT_NEAR(GoveeAdvertisement::decode(hex("88EC0080D0D037"))->tempF, 22.46, 1e-9);
    // Zero with the sign bit set still decodes to exactly 32 °F.
    EXPECT_EQ(GoveeAdvertisement::decode(hex("88EC008001F450"))->tempF, 32.0);
}

// This overload takes the list of manufacturer entries and uses the sensor's entry wherever it
// stands in that list.
TEST(GoveeAdvertisementDecode, TheSensorsEntryWhereverItStands)
{
    const QByteArray sensor = hex("88EC0003E8D564");
    const QByteArray beacon = hex("4C000215AABBCCDDEEFF"); // long enough, another company
    struct Case
    {
        QList<QByteArray> entries;
        bool decodes;
    };
    // Another company's entry is passed over, and so is a short entry of the sensor's company,
    // before the full one. With no sensor entry, or no entries at all, there is no reading.
    const QList<Case> cases = {
        {{sensor}, true},
        {{beacon, sensor}, true},
        {{beacon, hex("88EC0003E8"), sensor}, true}, // a short entry of the same company is skipped
        {{beacon}, false},
        {{}, false},
    };
    for (const Case &c : cases) {
        const auto reading = GoveeAdvertisement::decode(c.entries);
        ASSERT_EQ(reading.has_value(), c.decodes) << c.entries.size();
        if (reading) {
            EXPECT_NEAR(reading->tempF, 78.08, 1e-9);
            EXPECT_EQ(reading->battery, 100);
        }
    }
}

// A name comes from the peripheral's own name, then the advertised local name, then the first
// eight characters of the identifier in upper case.
TEST(BluetoothScannerNaming, PrecedenceAndTrimming)
{
    const QUuid id = QUuid(QStringLiteral("1b4e28ba-2fa1-11d2-883f-0016d3cca427"));
    struct Case
    {
        std::optional<QString> own, local;
        QString expected;
    };
    const QList<Case> cases = {
        {QStringLiteral("GVH5075_A1"), QStringLiteral("Other"), QStringLiteral("GVH5075_A1")},
        {std::nullopt, QStringLiteral("GVH5075_B2"), QStringLiteral("GVH5075_B2")},
        {std::nullopt, std::nullopt, QStringLiteral("1B4E28BA")},
        {QStringLiteral(" \tELK-BLEDOM \t"), std::nullopt, QStringLiteral("ELK-BLEDOM")},
        {QStringLiteral("Line\n"), std::nullopt, QStringLiteral("Line\n")},
        {QStringLiteral(""), QStringLiteral("Local"), QStringLiteral("Local")},
        {QStringLiteral(""), QStringLiteral(""), QStringLiteral("1B4E28BA")},
    };
    // Leading and trailing spaces and tabs are trimmed but a newline is kept, and an empty name
    // counts as no name. So "Line\n" stays as it is, while an empty own name falls through to the
    // next source.
    for (const Case &c : cases) {
        auto peripheral = Central::makePeripheral(c.own, id);
        EXPECT_EQ(BluetoothScanner::peripheralName(*peripheral, c.local), c.expected);
    }
}

// Each test gets a scanner wired to a store and a lamp, with no history or settings file,
// in-memory preferences and a scheduler that runs only when told.
struct ScannerFixture : ::testing::Test
{
    ManualScheduler scheduler;
    NoHistory history;
    NoSettingsFile settingsFile;
    MemoryPreferences preferences;
    SensorStore store{history, settingsFile, {}, preferences, scheduler};
    DeviceConfigMap saved;
    Lamp lamp{store, preferences, scheduler};
    // The fixture keeps a raw pointer to the central it hands to the scanner in SetUp. The pointer
    // stays valid until the scanner is reset in TearDown.
    Central *central = new Central;
    std::unique_ptr<BluetoothScanner> scanner;
    CapturedDiagnostics diagnostics;

    void SetUp() override
    {
        // Saved settings are keyed by the sensor's name; this one gives GVH5075_A1 the alias
        // Kitchen with HomeKit on.
        saved.insert(QStringLiteral("GVH5075_A1"),
                     DeviceConfig{QUuid::createUuid(), QStringLiteral("Kitchen"), true});
        // The loader returns a copy of saved each time the scanner calls it, so later inserts
        // reach the scanner only after reloadConfigs.
        scanner = std::make_unique<BluetoothScanner>(
            store, lamp, [this] { return saved; }, std::unique_ptr<BluetoothCentral>(central));
    }
    void TearDown() override
    {
        lamp.setStrip(nullptr); // holds a reference to the scanner's delegate
        // The strip is cleared first, and then the scanner whose delegate the strip refers to is
        // destroyed.
        scanner.reset();
    }

    void advertise(const Central::Peripheral &p, const std::optional<QByteArray> &data,
                   std::optional<int> rssi = -60, const std::optional<QString> &local = std::nullopt)
    {
        // Absent data is passed as an empty list of manufacturer entries.
        central->events()->discovered(p, data ? QList<QByteArray>{*data} : QList<QByteArray>(), rssi, local);
    }
    // The strip advertises and its write characteristic is found.
    void connectStrip()
    {
        auto strip = Central::makePeripheral(QStringLiteral("ELK-BLEDOM"));
        advertise(strip, std::nullopt);
        // A write characteristic with no property flags is enough for the strip to be handed to
        // the lamp.
        auto fff3 = Central::makeCharacteristic(BLECentralDelegate::kLEDWriteCharUUID, 0);
        central->events()->characteristicsDiscovered(
            strip, Central::makeService(BLECentralDelegate::kLEDServiceUUID, {fff3}), std::nullopt);
        settle();
    }
    void settle()
    {
        // Runs the central's queue before the scheduler, so anything the queue posts to the
        // scheduler also runs in the same settle().
        central->runQueue();
        scheduler.runPending();
    }
};

TEST_F(ScannerFixture, PublishesItselfAndStartsScanningWhenPoweredOn)
{
    // The scanner registers its delegate with the store when it is built.
    EXPECT_EQ(store.bleDelegate(), &scanner->delegate());
    // The central is started by the constructor, but scanning waits for poweredOn.
    ASSERT_TRUE(central->started());
    central->events()->centralStateChanged(BluetoothCentralEvents::State::poweredOn);
    settle();
    EXPECT_EQ(central->calls(QStringLiteral("scan")).size(), 1);
}

TEST_F(ScannerFixture, SensorAdvertisementBecomesAReadingWithItsSavedSettings)
{
    auto kitchen = Central::makePeripheral(QStringLiteral("GVH5075_A1"));
    auto unknown = Central::makePeripheral(std::nullopt);
    advertise(kitchen, hex("88EC0003E8D564"), -58);
    advertise(unknown, hex("88EC0080D0D037"), -70, QStringLiteral("GVH5075_B2"));
    advertise(unknown, std::nullopt, -70); // no manufacturer data
    advertise(unknown, hex("4C000215"), -70); // another company
    advertise(unknown, hex("88EC0080D0D037"), std::nullopt); // no signal strength
    EXPECT_TRUE(store.sensors().isEmpty()) << "nothing reaches the hub before the main thread runs";
    settle();

    // Only two advertisements carry sensor data from the right company and an RSSI; each becomes
    // one reading.
    ASSERT_EQ(store.sensors().size(), 2);
    const SensorReading &a = store.sensors()[0];
    EXPECT_EQ(a.id, kitchen->identifier());
    EXPECT_EQ(a.name, QStringLiteral("GVH5075_A1"));
    // The alias and the HomeKit flag come from the saved setting for the name GVH5075_A1.
    EXPECT_EQ(a.alias, QStringLiteral("Kitchen"));
    EXPECT_TRUE(a.homekit);
    EXPECT_NEAR(a.tempF, 78.08, 1e-9);
    EXPECT_DOUBLE_EQ(a.humidity, 21.3);
    EXPECT_EQ(a.battery, 100);
    EXPECT_EQ(a.rssi, -58);
    const SensorReading &b = store.sensors()[1];
    // With no own name, the advertised local name is used, and no saved setting matches it.
    EXPECT_EQ(b.name, QStringLiteral("GVH5075_B2"));
    EXPECT_EQ(b.alias, QString());
    EXPECT_FALSE(b.homekit);
    EXPECT_EQ(store.peripherals().value(kitchen->identifier()), kitchen);
    EXPECT_EQ(store.peripherals().value(unknown->identifier()), unknown);
    // The dropped advertisements produce no diagnostics.
    EXPECT_TRUE(diagnostics.lines().isEmpty());
}

TEST_F(ScannerFixture, ReloadedSettingsGiveTheNextAdvertisementTheNewAlias)
{
    auto sensor = Central::makePeripheral(QStringLiteral("GVH5075_C3"));
    advertise(sensor, hex("88EC0003E8D564"));
    settle();
    // No setting exists for GVH5075_C3 yet.
    EXPECT_EQ(store.sensors()[0].alias, QString());
    saved.insert(QStringLiteral("GVH5075_C3"),
                 DeviceConfig{sensor->identifier(), QStringLiteral("Porch"), false});
    // The new entry is picked up only by this reload.
    scanner->reloadConfigs();
    advertise(sensor, hex("88EC0003E8D564"));
    settle();
    EXPECT_EQ(store.sensors()[0].alias, QStringLiteral("Porch"));
}

// The real settings file: a rename in the hub saves it, and the next
// advertisement already carries the new alias.
TEST(BluetoothScannerSettings, RenameReachesTheNextAdvertisementThroughTheSettingsFile)
{
    // The settings live in a JSON file inside a temporary directory, which is removed with it when
    // the test ends.
    QTemporaryDir dir;
    ManualScheduler scheduler;
    NoHistory history;
    JsonSensorSettingsFile sensorSettingsFile(dir.filePath(QStringLiteral("devices.json")), QString());
    MemoryPreferences preferences;
    SensorStore store{history, sensorSettingsFile, sensorSettingsFile.load(), preferences, scheduler};
    auto *central = new Central;
    Lamp lamp(store, preferences, scheduler);
    // Here the scanner takes the settings file itself as its source of configs.
    BluetoothScanner scanner(store, lamp, sensorSettingsFile, std::unique_ptr<BluetoothCentral>(central));
    auto sensor = Central::makePeripheral(QStringLiteral("GVH5075_D4"));
    central->events()->discovered(sensor, {hex("88EC0003E8D564")}, -60, std::nullopt);
    scheduler.runPending();
    ASSERT_EQ(store.sensors().size(), 1);

    store.rename(sensor->identifier(), QStringLiteral("Cellar"));
    store.setHomeKit(sensor->identifier(), true);
    // The rename shows through configs() right away, without a reloadConfigs call.
    EXPECT_EQ(scanner.configs().value(QStringLiteral("GVH5075_D4")).alias, QStringLiteral("Cellar"));
    // Dropped from the live list and heard again: it comes back with what was saved.
    SensorStore fresh{history, sensorSettingsFile, {}, preferences, scheduler};
    Lamp freshLamp(fresh, preferences, scheduler);
    BluetoothScanner second(fresh, freshLamp, sensorSettingsFile, std::make_unique<Central>());
    // The delegate returns the central the second scanner was given, so the cast reaches the fake
    // made just above.
    static_cast<Central &>(second.delegate().central())
        .events()
        ->discovered(sensor, {hex("88EC0003E8D564")}, -61, std::nullopt);
    scheduler.runPending();
    ASSERT_EQ(fresh.sensors().size(), 1);
    EXPECT_EQ(fresh.sensors()[0].alias, QStringLiteral("Cellar"));
    EXPECT_TRUE(fresh.sensors()[0].homekit);
}

TEST_F(ScannerFixture, StripIsListedAndConnectedOnceAndRetriedAfterAFailedConnection)
{
    // The trailing space in the name is trimmed before it is matched.
    auto strip = Central::makePeripheral(QStringLiteral("ELK-BLEDOM "));
    advertise(strip, hex("88EC0003E8D564"), -50);
    advertise(strip, std::nullopt, -52);
    settle();
    ASSERT_EQ(store.devices().size(), 1);
    EXPECT_EQ(store.devices()[0].name, QStringLiteral("LED Strips"));
    // A tracked device's manufacturer data is not decoded, and the listed RSSI is the latest one,
    // −52.
    EXPECT_EQ(store.devices()[0].rssi, -52);
    EXPECT_TRUE(store.sensors().isEmpty()) << "a tracked device is never decoded as a sensor";
    // Two advertisements give a single connect.
    ASSERT_EQ(central->calls(QStringLiteral("connect")).size(), 1);
    EXPECT_EQ(central->calls(QStringLiteral("connect"))[0].peripheral, strip);

    central->events()->failedToConnect(strip, QStringLiteral("org.bluez.Error.Failed"));
    // After a failed connection, the next two advertisements lead to exactly one more connect.
    advertise(strip, std::nullopt, -51);
    advertise(strip, std::nullopt, -51);
    settle();
    EXPECT_EQ(central->calls(QStringLiteral("connect")).size(), 2);

    // The same name in lower case is not the strip: it is an ordinary sensor.
    auto lower = Central::makePeripheral(QStringLiteral("elk-bledom"));
    // The name match is case sensitive, so the lower-case device is decoded as a sensor and never
    // connected.
    advertise(lower, hex("88EC0003E8D564"));
    settle();
    EXPECT_EQ(central->calls(QStringLiteral("connect")).size(), 2);
    ASSERT_EQ(store.sensors().size(), 1);
    EXPECT_EQ(store.sensors()[0].name, QStringLiteral("elk-bledom"));
}

TEST_F(ScannerFixture, StripControllerGoesToTheLampAndLeavesOnlyWithTheStrip)
{
    auto strip = Central::makePeripheral(QStringLiteral("ELK-BLEDOM"));
    auto sensor = Central::makePeripheral(QStringLiteral("GVH5075_A1"));
    advertise(strip, std::nullopt);
    auto fff3 = Central::makeCharacteristic(BLECentralDelegate::kLEDWriteCharUUID,
                                            BluetoothCharacteristic::WriteWithoutResponse);
    auto service = Central::makeService(BLECentralDelegate::kLEDServiceUUID, {fff3});
    central->events()->characteristicsDiscovered(strip, service, std::nullopt);
    settle();
    // The controller holds the strip, its write characteristic and the scanner's delegate, and it
    // starts on at brightness 100.
    ASSERT_TRUE(lamp.strip());
    EXPECT_EQ(lamp.strip()->peripheral, strip);
    EXPECT_EQ(lamp.strip()->writeChar, fff3);
    EXPECT_EQ(&lamp.strip()->delegate, &scanner->delegate());
    EXPECT_TRUE(lamp.strip()->isOn());
    EXPECT_EQ(lamp.strip()->brightness(), 100);
    EXPECT_EQ(diagnostics.lines(), QStringList{QStringLiteral("[LED] Connected and ready")});

    // Another peripheral's disconnection (a history link just ended) leaves the strip alone.
    central->events()->disconnected(sensor, std::nullopt);
    settle();
    EXPECT_TRUE(lamp.strip());
    EXPECT_EQ(diagnostics.lines().size(), 1);

    // Only the strip's own disconnection takes its controller from the lamp, and it logs a line.
    central->events()->disconnected(strip, std::nullopt);
    settle();
    EXPECT_FALSE(lamp.strip());
    EXPECT_EQ(diagnostics.lines().last(), QStringLiteral("[LED] Disconnected"));
    // A later advertisement connects the strip again.
    advertise(strip, std::nullopt);
    settle();
    EXPECT_EQ(central->calls(QStringLiteral("connect")).size(), 2);
}

TEST_F(ScannerFixture, SensorBehindAnotherManufacturerEntryIsHeard)
{
    auto sensor = Central::makePeripheral(QStringLiteral("GVH5075_A1"));
    // The sensor entry is found behind the beacon entry.
    central->events()->discovered(sensor, {hex("4C000215AABBCCDDEEFF"), hex("88EC0003E8D564")}, -60,
                                  std::nullopt);
    settle();
    ASSERT_EQ(store.sensors().size(), 1);
    EXPECT_DOUBLE_EQ(store.sensors()[0].humidity, 21.3);
}

// A strip still linked from an earlier run does not advertise: the scanner
// lists it and connects it (taking the link over) when the central reports
// it; other linked devices are left alone.
TEST_F(ScannerFixture, StripFoundLinkedIsTakenOverOnce)
{
    auto strip = Central::makePeripheral(QStringLiteral("ELK-BLEDOM"));
    auto headset = Central::makePeripheral(QStringLiteral("Headset"));
    // alreadyConnected for a device that is not the strip neither lists nor connects it.
    central->events()->alreadyConnected(headset);
    central->events()->alreadyConnected(strip);
    advertise(strip, std::nullopt, -50); // a late advertisement does not connect it again
    settle();
    ASSERT_EQ(store.devices().size(), 1);
    EXPECT_EQ(store.devices()[0].name, QStringLiteral("LED Strips"));
    // The strip is connected once, from the alreadyConnected report.
    const auto connects = central->calls(QStringLiteral("connect"));
    ASSERT_EQ(connects.size(), 1);
    EXPECT_EQ(connects[0].peripheral, strip);
    EXPECT_TRUE(store.sensors().isEmpty());
}

TEST_F(ScannerFixture, DestroyedScannerTakesItsStripControllerBack)
{
    connectStrip();
    ASSERT_TRUE(lamp.strip());
    scanner.reset();
    EXPECT_FALSE(lamp.strip()) << "it would drive the strip through a delegate that is gone";
}

// No HomeKit bridge (no keyring, a full disk): the lamp holds the strip all the same.
TEST_F(ScannerFixture, WithoutABridgeTheLampHoldsTheStrip)
{
    // The store in this fixture has no HomeKit bridge.
    ASSERT_FALSE(store.bridge());
    connectStrip();
    EXPECT_TRUE(lamp.strip());
    EXPECT_EQ(diagnostics.lines(), QStringList{QStringLiteral("[LED] Connected and ready")});
}

TEST_F(ScannerFixture, NothingIsHandedOnceTheScannerIsGone)
{
    // The reading is queued on the scheduler but has not run when the scanner goes.
    advertise(Central::makePeripheral(QStringLiteral("GVH5075_A1")), hex("88EC0003E8D564"));
    scanner.reset();
    // The destructor clears the store's delegate pointer.
    EXPECT_EQ(store.bleDelegate(), nullptr);
    scheduler.runPending();
    // The queued reading does not arrive once the scanner is gone.
    EXPECT_TRUE(store.sensors().isEmpty());
}

// Advertisements decoded on a real second thread reach the hub in the order
// the radio reported them.
TEST(BluetoothScannerThreads, ReadingsReachTheMainThreadInOrder)
{
    ManualScheduler scheduler;
    NoHistory history;
    NoSettingsFile settingsFile;
    MemoryPreferences preferences;
    SensorStore store{history, settingsFile, {}, preferences, scheduler};
    // The threaded fake runs the work posted to it on its own thread.
    auto *central = new Central(Central::Mode::threaded);
    Lamp lamp(store, preferences, scheduler);
    BluetoothScanner scanner(store, lamp, {}, std::unique_ptr<BluetoothCentral>(central));

    QList<double> seen;
    // Each sensorsChanged records the first reading's humidity, so the list gains one value per
    // update, in arrival order.
    QObject::connect(&store, &SensorStore::sensorsChanged, [&] { seen << store.sensors()[0].humidity; });
    auto sensor = Central::makePeripheral(QStringLiteral("GVH5075_T"));
    constexpr int count = 300;
    for (int i = 0; i < count; ++i) {
        central->post([central, sensor, i] {
            // humidity i/10 percent, temperature 20.0 °C, battery 50
            const int raw = 200000 + i;
            QByteArray data = QByteArray::fromHex("88EC00");
            data.append(char(raw >> 16)).append(char(raw >> 8)).append(char(raw)).append(char(50));
            central->events()->discovered(sensor, {data}, -40, std::nullopt);
        });
    }
    // drain() waits for the central's thread to run every posted task; only then does the
    // scheduler run their results.
    central->drain();
    scheduler.runPending();
    // All 300 readings arrive, and in the order they were posted.
    ASSERT_EQ(seen.size(), count);
    for (int i = 0; i < count; ++i)
        ASSERT_DOUBLE_EQ(seen[i], i / 10.0);
}

} // namespace
