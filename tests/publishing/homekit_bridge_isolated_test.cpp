// The HomeKit bridge over the real accessory device and server, in-process:
// controller writes go through the server's own request code on a thread of
// their own and reach the bridge's write handler exactly as the server calls
// it; the strip is the real driver over a fake central, the televisions are
// real controllers talking to a fake control port on loopback.

#include "homekit_bridge_fixture.h"

#include <QRegularExpression>

namespace {

// --- start-up and the pairing file ---------------------------------------------------------------

TEST_F(HomeKitBridgeTest, FirstStartWritesThePairingFileAndPublishesTheMarkedSensors)
{
    // Garage is marked false and is not published. Hall has no saved name, so it is published as
    // "Sensor".
    const QList<DeviceConfig> known{{kitchenId, QStringLiteral("Kitchen"), true},
                                    {quietId, QStringLiteral("Garage"), false},
                                    {hallId, QString(), true}};
    QString error;
    auto bridge = start(known, &error);
    ASSERT_TRUE(bridge) << error.toStdString();

    // The port is chosen afresh and the accessory id drawn at random: only their form is fixed.
    QStringList lines = homekitLines();
    // The port and the accessory id change from run to run, so this line is matched by pattern and
    // removed before the other lines are compared exactly.
    const QRegularExpression serverLine(QStringLiteral(
        "^\\[HomeKit\\] Accessory server on port [1-9][0-9]*, accessory id ([0-9A-F]{2}:){5}[0-9A-F]{2}$"));
    // Six lines in all, and the server line is the fifth (index 4).
    ASSERT_EQ(lines.size(), 6) << lines.join('\n').toStdString();
    EXPECT_TRUE(serverLine.match(lines.takeAt(4)).hasMatch()) << lines.join('\n').toStdString();
    // A first start is no error, and every line says whose it is.
    EXPECT_EQ(lines,
              (QStringList{
                  QStringLiteral("[HomeKit] Storage path: ") + hapPath(),
                  QStringLiteral("[HomeKit] Storage exists: false"),
                  QStringLiteral("[HomeKit] New bridge identity"),
                  QStringLiteral("[HomeKit] Server started"),
                  QStringLiteral("[HomeKit] Accessories: 3"),
              }));
    // Every captured line, not only the bridge's, starts with a bracketed tag.
    for (const QString &line : diagnostics.lines())
        EXPECT_TRUE(line.startsWith(u'[')) << "untagged: " << line.toStdString();
    const QString code = bridge->setupCode();
    EXPECT_TRUE(HapSetupCode::isWellFormed(code)) << code.toStdString();
    EXPECT_FALSE(HapSetupCode::isForbidden(code));
    // The setup code never appears in any diagnostic line.
    for (const QString &line : diagnostics.lines())
        EXPECT_FALSE(line.contains(code)) << line.toStdString();

    const QJsonObject file = pairingFile();
    // A first start writes configuration number 1 and no pairings.
    EXPECT_EQ(file.value("number").toInteger(), 1);
    EXPECT_EQ(file.value("pairings").toArray(), QJsonArray());
    // Identifiers start at 2 because the bridge holds 1. Each sensor is keyed by the first 8 hex
    // digits of its id, and the strip by LED-001. The unpublished Garage sensor gets no
    // identifier.
    EXPECT_EQ(file.value("aidForAccessorySerialNumber").toObject(),
              (QJsonObject{{"LED-001", 2}, {"1B4E28BA", 3}, {"00C0FFEE", 4}}));
    // lastAID equals the highest identifier handed out so far.
    EXPECT_EQ(file.value("aidGenerator").toObject().value("lastAID").toInteger(), 4);
    // Neither the private key nor the setup code is in the file, and the credential store holds
    // two entries.
    EXPECT_FALSE(file.contains("privateKey"));
    EXPECT_FALSE(file.contains("setupCode"));
    EXPECT_EQ(credentials.size(), 2);

    // The records, in the device's order: bridge, lamp, then the sensors.
    struct Expected
    {
        QString name, serial;
        HapAccessoryKind kind;
        bool reachable;
    };
    // The bridge and the lamp are reachable at once; the sensors stay unreachable until a reading
    // arrives.
    const QList<Expected> expected{
        {"Kestrune", "BT-001", HapAccessoryKind::Bridge, true},
        {"LED Strip", "LED-001", HapAccessoryKind::Lightbulb, true},
        {"Kitchen", "1B4E28BA", HapAccessoryKind::Thermometer, false},
        {"Sensor", "00C0FFEE", HapAccessoryKind::Thermometer, false},
    };
    const auto accessories = bridge->device().accessories();
    ASSERT_EQ(accessories.size(), expected.size());
    // The identifiers run from 1 to 4, in the device's order.
    for (int i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name.toStdString());
        const auto &a = accessories[i];
        EXPECT_EQ(a->aid(), i + 1);
        EXPECT_EQ(a->kind(), expected[i].kind);
        EXPECT_EQ(a->isReachable(), expected[i].reachable);
        EXPECT_EQ(a->information().name, expected[i].name);
        EXPECT_EQ(a->information().serialNumber, expected[i].serial);
        // The bridge's own record is skipped; every other record carries the same placeholder
        // manufacturer, model and firmware.
        if (i > 0) {
            EXPECT_EQ(valueOf(a, S::AccessoryInformation, K::Manufacturer), "unknown");
            EXPECT_EQ(valueOf(a, S::AccessoryInformation, K::Model), "unknown");
            EXPECT_EQ(valueOf(a, S::AccessoryInformation, K::FirmwareRevision), "1");
        }
    }
    EXPECT_EQ(bridge->sensorAccessory(kitchenId), accessories[2]);
    // A sensor that is not published has no accessory.
    EXPECT_FALSE(bridge->sensorAccessory(quietId));
    const auto lamp = bridge->lightbulb();
    for (K kind : {K::On, K::Brightness, K::Hue, K::Saturation})
        EXPECT_TRUE(characteristic(lamp, S::Lightbulb, kind));
    const auto kitchen = accessories[2];
    EXPECT_TRUE(kitchen->service(S::HumiditySensor));
    EXPECT_TRUE(characteristic(kitchen, S::Battery, K::BatteryLevel));
    EXPECT_TRUE(characteristic(kitchen, S::Battery, K::StatusLowBattery));
    // Sensors take no writes, so they have no write handler; the lamp has one.
    EXPECT_FALSE(kitchen->writeHandler());
    EXPECT_TRUE(lamp->writeHandler());

    // Advertised under the bridge's name.
    EXPECT_EQ(bonjour.count(), 1);
    // Advertised once, with md set to the bridge's name and sf set to 1.
    EXPECT_EQ(bonjour.lastTxt("md"), "Kestrune");
    EXPECT_EQ(bonjour.lastTxt("sf"), "1");
    EXPECT_GT(bridge->port(), 0);
}

TEST_F(HomeKitBridgeTest, ARestartKeepsTheIdentityTheCodeAndTheIdentifiers)
{
    const QList<DeviceConfig> known{{kitchenId, QStringLiteral("Kitchen"), true}};
    QString code, deviceId;
    {
        auto first = start(known);
        ASSERT_TRUE(first);
        // A sensor added while the bridge runs gets identifier 4, and the pairing file keeps it.
        first->addSensor(reading(laterId, QStringLiteral("H5075_AB12"), {}, 70, 40, 90));
        code = first->setupCode();
        deviceId = first->device().deviceId();
    }
    // Only the second start's lines are checked.
    diagnostics.clear();
    // laterId now has a saved name, Porch. Its identifier follows the id, not the name.
    auto second =
        start({{kitchenId, QStringLiteral("Kitchen"), true}, {laterId, QStringLiteral("Porch"), true}});
    ASSERT_TRUE(second);
    EXPECT_TRUE(diagnostics.contains(QStringLiteral("[HomeKit] Storage exists: true")));
    EXPECT_EQ(second->setupCode(), code);
    EXPECT_EQ(second->device().deviceId(), deviceId);
    EXPECT_EQ(second->lightbulb()->aid(), 2);
    EXPECT_EQ(second->sensorAccessory(kitchenId)->aid(), 3);
    EXPECT_EQ(second->sensorAccessory(laterId)->aid(), 4);
}

TEST_F(HomeKitBridgeTest, CreationFailsWhenTheFolderCannotBeMadeOrThePortCannotBeBound)
{
    {
        // The data folder is a plain file: "Mirovane" cannot be made in it.
        QFile blocker(data.filePath(QStringLiteral("not-a-folder")));
        // A plain file stands where the data folder should be, so nothing can be created under it.
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        qputenv("XDG_DATA_HOME", blocker.fileName().toUtf8());
        QString error;
        EXPECT_FALSE(start({}, &error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_EQ(bonjour.count(), 0);
        // The path is restored, so the next cases fail only for their own reason.
        qputenv("XDG_DATA_HOME", data.path().toUtf8());
    }
    {
        QTcpServer taken;
        // Port 0 picks a free port, and this server then holds it, so the bridge cannot bind that
        // port.
        ASSERT_TRUE(taken.listen(QHostAddress::Any, 0));
        QString error;
        EXPECT_FALSE(start({}, &error, taken.serverPort()));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_EQ(bonjour.count(), 0);
        // The start fails before the "Server started" line would be logged.
        EXPECT_FALSE(diagnostics.contains(QStringLiteral("[HomeKit] Server started")));
    }
    {
        // With no credential store available, the bridge has nowhere to keep its keys. As in the
        // other cases, nothing is advertised.
        credentials.setAvailable(false);
        QString error;
        EXPECT_FALSE(start({}, &error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_EQ(bonjour.count(), 0);
    }
}

// The bridge waits for the store that holds its keys: the line says why and
// what to do, and nothing is written meanwhile.
TEST_F(HomeKitBridgeTest, AStoreThatIsLockedOrUnreachableSaysWhatToDo)
{
    struct Case
    {
        const char *name;
        std::function<void()> apply;
        QString error;
    };
    // Each message tells the person what to do, and the bridge retries on its own.
    const Case cases[] = {
        {"locked", [&] { credentials.setLocked(true); },
         "The keyring is locked. HomeKit keeps the bridge's keys there and waits: unlock it, and HomeKit "
         "starts within a minute (hap.json stays as it is)"},
        {"unreachable", [&] { credentials.setAvailable(false); },
         "No Secret Service can be reached: no Secret Service. HomeKit keeps the bridge's keys in one: start "
         "a keyring such as gnome-keyring and unlock it (README, \"A keyring without a desktop\"), and "
         "HomeKit starts within a minute"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.apply();
        QString error;
        EXPECT_FALSE(start({}, &error));
        EXPECT_EQ(error, c.error);
        // Nothing is written while the bridge waits: the pairing file does not exist.
        EXPECT_FALSE(QFile::exists(hapPath()));
        EXPECT_EQ(bonjour.count(), 0);
        // Both flags are reset, so the next case and the final start see a working store.
        credentials.setLocked(false);
        credentials.setAvailable(true);
    }
    QString error;
    // Once the store works, the same start succeeds.
    EXPECT_TRUE(start({}, &error)) << error.toStdString();
}

TEST_F(HomeKitBridgeTest, SensorsThatWouldBreakTheServersLimitsAreLeftOutAtStartUp)
{
    // Two ids that share their first 8 digits, then more sensors than fit.
    QList<DeviceConfig> known{{kitchenId, QStringLiteral("Kitchen"), true},
                              {*Uuids::parse(QStringLiteral("1B4E28BA-0000-4000-8000-0000000000FF")),
                               QStringLiteral("Twin"), true}};
    // 110 more sensors, far more than the device can hold.
    for (int i = 0; i < 110; ++i)
        known.append({Uuids::nameBased(QStringLiteral("sensor %1").arg(i)), QString(), true});
    QString error;
    auto bridge = start(known, &error);
    ASSERT_TRUE(bridge) << error.toStdString();
    // The device stops at MaxAccessories records. The logged count leaves out the bridge itself:
    // in the first test, 4 records were logged as 3.
    EXPECT_EQ(bridge->device().accessories().size(), HapDevice::MaxAccessories);
    EXPECT_TRUE(diagnostics.contains(QStringLiteral("[HomeKit] Accessories: 99")));
    // Twin shares Kitchen's first 8 hex digits, which form the serial number. The sensor listed
    // first keeps the serial, and Twin is skipped.
    EXPECT_TRUE(diagnostics.contains(
        QStringLiteral("[HomeKit] Skipped sensor Twin: serial number 1B4E28BA is taken")));
    // The unnamed sensors go by "Sensor".
    EXPECT_TRUE(
        diagnostics.contains(QStringLiteral("[HomeKit] Skipped sensor Sensor: too many accessories")));
    EXPECT_EQ(bridge->sensorAccessory(kitchenId)->information().name, "Kitchen");

    // A full bridge refuses another sensor and another television.
    bridge->addSensor(reading(laterId, QStringLiteral("Late"), {}, 70, 40, 90));
    EXPECT_FALSE(bridge->sensorAccessory(laterId));
    // The reason after the colon is not fixed, so only the prefix is checked.
    EXPECT_TRUE(std::any_of(diagnostics.lines().cbegin(), diagnostics.lines().cend(), [](const QString &l) {
        return l.startsWith("[HomeKit] Could not add sensor Late: ");
    }));
    // A television is refused as well, and no "Added TV" line is logged.
    bridge->addTV({QStringLiteral("Den TV"), QStringLiteral("YN00001"), QStringLiteral("127.0.0.1"), true},
                  std::make_shared<RokuController>(QStringLiteral("127.0.0.1"), QStringLiteral("YN00001"),
                                                   QStringLiteral("Den TV")));
    EXPECT_FALSE(bridge->tvAccessory(QStringLiteral("YN00001")));
    EXPECT_FALSE(diagnostics.contains(QStringLiteral("[HomeKit] Added TV: Den TV")));
}

// --- sensors -------------------------------------------------------------------------------------

TEST_F(HomeKitBridgeTest, ReadingsBecomeHomeKitValues)
{
    // The lowest value CurrentTemperature accepts; the cases below that go out of range use it.
    const double lowestTemperature = HapCharacteristicTraits::of(K::CurrentTemperature).minValue;
    struct Case
    {
        double tempF, humidity;
        qint64 battery;
        double celsius, relative;
        qint64 level, low;
    };
    // Celsius is (F-32)*5/9, so 68 F gives 20, 50 F gives 10 and 212 F gives 100. 250 F clips to
    // 100, and 14 F gives -10 unless the minimum is higher. A battery reading of 0 to 14 counts as
    // low; 15 does not. A level of -1 means there is no battery.
    const QList<Case> cases{
        {32, 45.5, 80, 0, 46, 80, 0}, // humidity goes out in whole percent
        {68, 50, 15, 20, 50, 15, 0},
        {50, 0, 14, 10, 0, 14, 1},
        {212, 100, 100, 100, 100, 100, 0},
        {250, 120, 150, 100, 100, 100, 0}, // clipped to the characteristics' bounds
        {14, 30, -1, std::max(-10.0, lowestTemperature), 30, 0, 0}, // no battery: level 0, normal
        {-500, -5, 0, lowestTemperature, 0, 0, 1},
    };
    auto bridge = start({});
    ASSERT_TRUE(bridge);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tempF);
        const auto r = reading(laterId, QStringLiteral("H5075_AB12"), {}, c.tempF, c.humidity, c.battery);
        // Removing and adding again makes each case start from an add. In the first pass nothing
        // is published yet, and removing an unknown id changes nothing.
        bridge->removeSensor(laterId);
        bridge->addSensor(r);
        // Pass 0 checks the values after the add. Pass 1 checks them after an update to other
        // values and back.
        for (int pass = 0; pass < 2; ++pass) {
            const auto a = bridge->sensorAccessory(laterId);
            ASSERT_TRUE(a);
            EXPECT_NEAR(valueOf(a, S::TemperatureSensor, K::CurrentTemperature).toDouble(), c.celsius, 1e-9);
            EXPECT_DOUBLE_EQ(valueOf(a, S::HumiditySensor, K::CurrentRelativeHumidity).toDouble(),
                             c.relative);
            EXPECT_EQ(valueOf(a, S::Battery, K::BatteryLevel).toLongLong(), c.level);
            EXPECT_EQ(valueOf(a, S::Battery, K::StatusLowBattery).toLongLong(), c.low);
            // The same values pushed by an update land the same way.
            bridge->updateSensor(reading(laterId, QStringLiteral("H5075_AB12"), {}, 60, 60, 60));
            bridge->updateSensor(r);
        }
    }
}

TEST_F(HomeKitBridgeTest, PublishedSensorsFollowAddUpdateUnreachableAndRemove)
{
    auto bridge = start({{hallId, QString(), true}});
    ASSERT_TRUE(bridge);
    const auto hall = bridge->sensorAccessory(hallId);
    ASSERT_TRUE(hall);
    // Published at start-up but not yet heard from.
    EXPECT_FALSE(hall->isReachable());

    // Its first reading makes it reachable; the sweep makes it unreachable
    // again until the next reading.
    bridge->updateSensor(reading(hallId, QStringLiteral("H5075_0001"), QStringLiteral("Hall"), 77, 41, 55));
    EXPECT_TRUE(hall->isReachable());
    // 77 F is 25 C.
    EXPECT_NEAR(valueOf(hall, S::TemperatureSensor, K::CurrentTemperature).toDouble(), 25, 1e-9);
    bridge->markUnreachable(hallId);
    EXPECT_FALSE(hall->isReachable());
    bridge->updateSensor(reading(hallId, QStringLiteral("H5075_0001"), QStringLiteral("Hall"), 77, 41, 55));
    EXPECT_TRUE(hall->isReachable());
    // A reading's alias does not rename an accessory that is already published.
    EXPECT_EQ(hall->information().name, "Sensor"); // the name it was published under stays

    // Added later: named by its display name, reachable at once.
    const quint32 before = bridge->device().configurationNumber();
    bridge->addSensor(reading(laterId, QStringLiteral("H5075_AB12"), QString(), 70, 40, 90));
    const auto later = bridge->sensorAccessory(laterId);
    ASSERT_TRUE(later);
    // With no alias, the name falls back to the reading's name.
    EXPECT_EQ(later->information().name, "H5075_AB12");
    // The serial number is the first 8 hex digits of the id.
    EXPECT_EQ(later->information().serialNumber, "5EED5EED");
    EXPECT_TRUE(later->isReachable());
    const int aid = later->aid();
    EXPECT_EQ(bridge->device().configurationNumber(), before + 1);
    EXPECT_EQ(pairingFile().value("number").toInteger(), before + 1);

    // Unknown ids and a second add change nothing.
    bridge->addSensor(reading(laterId, QStringLiteral("Other"), QStringLiteral("Other"), 10, 10, 10));
    bridge->updateSensor(reading(quietId, QStringLiteral("x"), {}, 10, 10, 10));
    bridge->markUnreachable(quietId);
    bridge->removeSensor(quietId);
    EXPECT_EQ(bridge->sensorAccessory(laterId), later);
    EXPECT_EQ(later->information().name, "H5075_AB12");
    // 70 F is 21.11 C, and the stored value is rounded, so it equals 21.1 exactly.
    EXPECT_EQ(valueOf(later, S::TemperatureSensor, K::CurrentTemperature).toDouble(),
              21.1); // in steps of 0.1
    EXPECT_EQ(bridge->device().configurationNumber(), before + 1);
    // Bridge, lamp, hall and later.
    EXPECT_EQ(bridge->device().accessories().size(), 4);

    // Withdrawn and published again: the same identifier, one change each.
    bridge->removeSensor(laterId);
    EXPECT_FALSE(bridge->sensorAccessory(laterId));
    EXPECT_EQ(bridge->device().accessories().size(), 3);
    EXPECT_EQ(bridge->device().configurationNumber(), before + 2);
    bridge->addSensor(reading(laterId, QStringLiteral("H5075_AB12"), QStringLiteral("Porch"), 70, 40, 90));
    // The pairing file keeps this serial's identifier, so the sensor gets its old aid back.
    EXPECT_EQ(bridge->sensorAccessory(laterId)->aid(), aid);
    // A fresh add uses the alias, Porch.
    EXPECT_EQ(bridge->sensorAccessory(laterId)->information().name, "Porch");
    EXPECT_EQ(bridge->device().configurationNumber(), before + 3);

    // A sensor whose serial number is taken by a published one is not added.
    const QUuid twin = *Uuids::parse(QStringLiteral("5EED5EED-0000-4000-8000-000000000009"));
    // twin shares the serial 5EED5EED with laterId, which is published.
    bridge->addSensor(reading(twin, QStringLiteral("Twin"), {}, 70, 40, 90));
    EXPECT_FALSE(bridge->sensorAccessory(twin));
    EXPECT_EQ(bridge->device().accessories().size(), 4);
}

// One sensor, one accessory: an entry saved without an identity (or under
// another adapter's) takes the one its readings arrive under, the dead
// accessory of the old one goes, and the next start publishes the live one
// under the identifier it had.
TEST_F(HomeKitBridgeTest, AnEntryWithoutItsIdentityTakesTheOneItsReadingsArriveUnder)
{
    struct Case
    {
        const char *what;
        QJsonObject entry;
    };
    // The readings arrive under laterId, which matches neither saved identity.
    const QUuid heardId = laterId;
    const QList<Case> cases{
        {"no uuid", {{"name", "GVH5075_D4"}, {"alias", "Den"}, {"homekit", true}}},
        {"another adapter's",
         {{"name", "GVH5075_D4"}, {"alias", "Den"}, {"homekit", true}, {"uuid", Uuids::text(hallId)}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case writes a settings file holding one entry into a folder of its own.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("devices.json"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonArray{c.entry}).toJson());
        file.close();
        JsonSensorSettingsFile sensorSettingsFile(path, QString());
        const DeviceConfigMap saved = sensorSettingsFile.load();
        // The id the settings file gives the entry, which is hallId in the second case. It must
        // differ from the id the readings arrive under for the case to test anything.
        const QUuid staleId = saved.value(QStringLiteral("GVH5075_D4")).uuid;
        ASSERT_NE(staleId, heardId);

        int heardAid = 0;
        {
            // The bridge first publishes the entry under its stale id.
            auto bridge = start(saved.values());
            ASSERT_TRUE(bridge);
            ASSERT_TRUE(bridge->sensorAccessory(staleId));
            // A store over the same settings file, handed the bridge so that its updates reach it.
            SensorStore store(history, sensorSettingsFile, saved, preferences, scheduler);
            store.setBridge(bridge);
            // A reading for the same name, arriving under the heard id.
            store.update(heardId, QStringLiteral("GVH5075_D4"), QStringLiteral("Den"), true, 70, 40, 90, -60);

            // The stale accessory is gone and the heard one has replaced it.
            EXPECT_FALSE(bridge->sensorAccessory(staleId));
            ASSERT_TRUE(bridge->sensorAccessory(heardId));
            EXPECT_EQ(bridge->device().accessories().size(), 3); // bridge, lamp, the one sensor
            heardAid = bridge->sensorAccessory(heardId)->aid();
            // The settings file now saves the heard id with the entry's alias and its homekit
            // flag.
            EXPECT_EQ(sensorSettingsFile.load().value(QStringLiteral("GVH5075_D4")),
                      (DeviceConfig{heardId, QStringLiteral("Den"), true}));
            // The store lets go of the bridge before the bridge is destroyed at the end of the
            // block.
            store.setBridge(nullptr);
        }
        // A restart from the settings file as it was saved.
        auto restarted = start(sensorSettingsFile.load().values());
        ASSERT_TRUE(restarted);
        ASSERT_EQ(restarted->device().accessories().size(), 3);
        ASSERT_TRUE(restarted->sensorAccessory(heardId));
        // The heard sensor keeps the identifier it had in the first run.
        EXPECT_EQ(restarted->sensorAccessory(heardId)->aid(), heardAid);
    }
}

TEST_F(HomeKitBridgeTest, TheHubDrivesTheBridgeThroughItsInterface)
{
    // The fixture's hub, used through its SensorStore interface.
    SensorStore &store = hub;
    auto bridge = start({});
    ASSERT_TRUE(bridge);
    store.setBridge(bridge);

    // 59 F is 15 C, and a battery at 12 counts as low.
    store.update(laterId, QStringLiteral("H5075_AB12"), QStringLiteral("Porch"), true, 59, 44, 12, -60);
    const auto porch = bridge->sensorAccessory(laterId);
    ASSERT_TRUE(porch);
    EXPECT_EQ(porch->information().name, "Porch");
    EXPECT_NEAR(valueOf(porch, S::TemperatureSensor, K::CurrentTemperature).toDouble(), 15, 1e-9);
    EXPECT_EQ(valueOf(porch, S::Battery, K::StatusLowBattery).toLongLong(), 1);
    // Turning homekit off for a sensor withdraws its accessory.
    store.setHomeKit(laterId, false);
    EXPECT_FALSE(bridge->sensorAccessory(laterId));

    // The televisions and the lamp through the hub's view of the bridge.
    SensorBridge &hubView = *store.bridge();
    connectStrip(*bridge);
    // notifyLEDPowerOn only changes what On shows; the check at the end finds no frame sent.
    hubView.notifyLEDPowerOn();
    EXPECT_EQ(valueOf(bridge->lightbulb(), S::Lightbulb, K::On), true);
    hubView.addTV({QStringLiteral("Den TV"), QStringLiteral("YN00002"), QStringLiteral("127.0.0.1"), false},
                  std::make_shared<RokuController>(QStringLiteral("127.0.0.1"), QStringLiteral("YN00002"),
                                                   QStringLiteral("Den TV")));
    // A power poll reporting on sets Active to 1.
    hubView.updateTV(QStringLiteral("YN00002"), true);
    EXPECT_EQ(valueOf(bridge->tvAccessory(QStringLiteral("YN00002")), S::Television, K::Active), 1);
    EXPECT_EQ(frames(), QStringList());
    store.setBridge(nullptr);
}

// --- the lamp ------------------------------------------------------------------------------------

TEST_F(HomeKitBridgeTest, LampWritesDriveTheStripAndSwitchingOffSetsTheHubsMode)
{
    // Only a controller switching the lamp off changes the mode; the other writes leave automatic
    // as it is.
    hubLamp.setMode(Lamp::Mode::automatic);
    auto bridge = start({});
    ASSERT_TRUE(bridge);
    connectStrip(*bridge);
    const auto lamp = bridge->lightbulb();

    struct Case
    {
        const char *what;
        K kind;
        QJsonValue value;
        QStringList frames;
    };
    const QList<Case> cases{
        {"on", K::On, true, {"7E 00 04 01 00 00 00 00 EF"}},
        {"brightness 50", K::Brightness, 50, {"7E 00 05 03 7F 7F 7F 10 EF"}},
        // Saturation never written: the hue goes out with saturation 0.
        {"hue 120", K::Hue, 120, {"7E 00 05 03 7F 7F 7F 10 EF"}},
        // The saturation goes out with the lamp's last hue.
        {"saturation 100", K::Saturation, 100, {"7E 00 05 03 00 7F 00 10 EF"}},
        {"hue 240", K::Hue, 240, {"7E 00 05 03 00 00 7F 10 EF"}},
        {"brightness 100", K::Brightness, 100, {"7E 00 05 03 00 00 FF 10 EF"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(controllerWrite(*bridge, lamp, S::Lightbulb, c.kind, c.value), 204);
        EXPECT_EQ(frames(), c.frames);
        EXPECT_EQ(hubLamp.mode(), Lamp::Mode::automatic);
    }

    // A controller switching off sets the hub's lamp mode to off.
    EXPECT_EQ(controllerWrite(*bridge, lamp, S::Lightbulb, K::On, false), 204);
    EXPECT_EQ(frames(), QStringList{"7E 00 04 00 00 00 00 00 EF"});
    EXPECT_EQ(hubLamp.mode(), Lamp::Mode::off);

    // Switching on from a controller leaves a mode of on as it is.
    hubLamp.setMode(Lamp::Mode::on);
    EXPECT_EQ(controllerWrite(*bridge, lamp, S::Lightbulb, K::On, true), 204);
    EXPECT_EQ(frames(), QStringList{"7E 00 04 01 00 00 00 00 EF"});
    EXPECT_EQ(hubLamp.mode(), Lamp::Mode::on);

    // A value of another type is refused by the server and reaches nothing.
    EXPECT_NE(controllerWrite(*bridge, lamp, S::Lightbulb, K::Brightness, "bright"), 204);
    EXPECT_EQ(frames(), QStringList());
}

TEST_F(HomeKitBridgeTest, LampWritesWithoutAStripOnlyChangeTheStoredValues)
{
    // A lamp the test owns, so it can be destroyed while the bridge still exists.
    auto owner = std::make_unique<Lamp>(hub, preferences, scheduler);
    owner->setMode(Lamp::Mode::on);
    auto bridge = start({});
    ASSERT_TRUE(bridge);
    bridge->setLamp(owner.get());
    const auto lamp = bridge->lightbulb();

    // With no strip, the writes only change the stored values. Unlike the case with a strip, On
    // false here leaves the mode at on.
    controllerWrite(*bridge, lamp, S::Lightbulb, K::On, false);
    controllerWrite(*bridge, lamp, S::Lightbulb, K::Hue, 200);
    EXPECT_EQ(frames(), QStringList());
    EXPECT_EQ(owner->mode(), Lamp::Mode::on);
    EXPECT_EQ(valueOf(lamp, S::Lightbulb, K::On), false);
    EXPECT_EQ(valueOf(lamp, S::Lightbulb, K::Hue).toDouble(), 200);

    // The strip connects: writes reach it.
    auto strip = connectStrip(*bridge);
    bridge->setLamp(owner.get());
    owner->setStrip(strip);
    controllerWrite(*bridge, lamp, S::Lightbulb, K::On, false);
    EXPECT_EQ(frames(), QStringList{"7E 00 04 00 00 00 00 00 EF"});

    // The strip disconnects: nothing reaches it any more.
    owner->setStrip(nullptr);
    controllerWrite(*bridge, lamp, S::Lightbulb, K::On, true);
    EXPECT_EQ(frames(), QStringList());

    // The lamp is gone (the program is ending): writes reach nothing.
    owner->setStrip(strip);
    // Destroying the lamp clears the bridge's pointer to it.
    owner.reset();
    EXPECT_FALSE(bridge->lamp());
    controllerWrite(*bridge, lamp, S::Lightbulb, K::On, false);
    EXPECT_EQ(frames(), QStringList());
}

// Whoever switches the strip (the panel, the colour timer, HomeKit), the
// lightbulb's On follows; a lamp the bridge no longer shows moves it no more.
TEST_F(HomeKitBridgeTest, TheLampFollowsEveryPowerCommandToTheStrip)
{
    auto bridge = start({});
    ASSERT_TRUE(bridge);
    hub.setBridge(bridge);
    const auto lamp = bridge->lightbulb();
    connectStrip(*bridge);
    // The automatic frame expected for the scheduler's current time and the observer stored in the
    // preferences.
    const QString automatic =
        colourFrame(SolarCalculator::currentColor(scheduler.now(), SolarCalculator::observer(preferences)));

    // Each cycle() call steps the lamp's mode: the first switches it on, and the next two end at
    // off.
    ASSERT_TRUE(hubLamp.cycle()); // the panel's "on"
    EXPECT_EQ(valueOf(lamp, S::Lightbulb, K::On), true);
    ASSERT_TRUE(hubLamp.cycle());
    ASSERT_TRUE(hubLamp.cycle()); // the panel's "off"
    EXPECT_EQ(valueOf(lamp, S::Lightbulb, K::On), false);
    hubLamp.setMode(Lamp::Mode::automatic);
    hub.setBridge(bridge); // the lamp switches the strip on
    EXPECT_EQ(valueOf(lamp, S::Lightbulb, K::On), true);
    EXPECT_EQ(controllerWrite(*bridge, lamp, S::Lightbulb, K::On, false), 204);
    EXPECT_EQ(valueOf(lamp, S::Lightbulb, K::On), false);
    // The three cycles give on with white, on with the automatic colour, then off. The automatic
    // mode then adds on with the automatic colour, and the controller adds the last off.
    EXPECT_EQ(frames(),
              (QStringList{stripOnFrame, colourFrame({255, 255, 255}), stripOnFrame, automatic, stripOffFrame,
                           stripOnFrame, automatic, stripOffFrame}));

    // Once the bridge no longer shows this lamp, the panel's switching leaves On at false.
    bridge->setLamp(nullptr);
    ASSERT_TRUE(hubLamp.cycle());
    EXPECT_EQ(valueOf(lamp, S::Lightbulb, K::On), false);
    hub.setBridge(nullptr);
}

// The keyring came back a while after the start: the strip the panel
// switched on meanwhile shows as on when the bridge comes.
TEST_F(HomeKitBridgeTest, ABridgeThatComesLaterShowsTheStripAsItIs)
{
    auto strip = std::make_shared<LEDStripController>(
        FakeBluetoothCentral::makePeripheral(QStringLiteral("ELK-BLEDOM")),
        FakeBluetoothCentral::makeCharacteristic(BLECentralDelegate::kLEDWriteCharUUID,
                                                 BluetoothCharacteristic::WriteWithoutResponse),
        bleDelegate);
    hubLamp.setStrip(strip);
    // The panel switches the strip on before any bridge exists.
    ASSERT_TRUE(hubLamp.cycle());
    EXPECT_EQ(frames(), (QStringList{stripOnFrame, colourFrame({255, 255, 255})}));

    auto bridge = start({});
    ASSERT_TRUE(bridge);
    // A new bridge starts with On false, whatever the strip is doing.
    EXPECT_EQ(valueOf(bridge->lightbulb(), S::Lightbulb, K::On), false);
    bridge->setLamp(&hubLamp);
    // When the hub is handed the bridge, the bridge shows the strip's actual state.
    hub.setBridge(bridge);
    EXPECT_EQ(valueOf(bridge->lightbulb(), S::Lightbulb, K::On), true);
    EXPECT_EQ(frames(), QStringList()); // showing is not sending

    // From now on HomeKit drives the same strip.
    EXPECT_EQ(controllerWrite(*bridge, bridge->lightbulb(), S::Lightbulb, K::On, false), 204);
    EXPECT_EQ(frames(), QStringList{stripOffFrame});
    EXPECT_EQ(valueOf(bridge->lightbulb(), S::Lightbulb, K::On), false);
    hub.setBridge(nullptr);
}

TEST_F(HomeKitBridgeTest, ShowingTheLampOnNeverSendsAFrame)
{
    auto bridge = start({});
    ASSERT_TRUE(bridge);
    const auto lamp = bridge->lightbulb();
    EXPECT_EQ(valueOf(lamp, S::Lightbulb, K::On), false);
    // On can be shown with no strip connected at all.
    bridge->notifyLEDPowerOn(); // before a strip
    EXPECT_EQ(valueOf(lamp, S::Lightbulb, K::On), true);
    connectStrip(*bridge);
    controllerWrite(*bridge, lamp, S::Lightbulb, K::On, false);
    // Clears the off frame, so only frames from the next call are counted.
    frames();
    bridge->notifyLEDPowerOn();
    // Runs anything the notify may have queued, so a frame sent later would also be caught.
    scheduler.runPending();
    EXPECT_EQ(valueOf(lamp, S::Lightbulb, K::On), true);
    EXPECT_EQ(frames(), QStringList());
}

TEST_F(HomeKitBridgeTest, AWriteThatArrivesAfterTheBridgeIsGoneIsDropped)
{
    auto bridge = start({});
    ASSERT_TRUE(bridge);
    connectStrip(*bridge);
    const auto lamp = bridge->lightbulb();
    // The handler is kept while the bridge is dropped, as a server thread could keep it.
    const auto handler = lamp->writeHandler();
    ASSERT_TRUE(handler);
    const auto on = characteristic(lamp, S::Lightbulb, K::On);
    const auto service = lamp->service(S::Lightbulb);
    // The write comes in on another thread and is queued for the main thread.
    std::thread server([&] { handler->characteristicWritten(on, service, lamp, false); });
    server.join();
    // The bridge is destroyed before the queue runs.
    bridge.reset();
    // The queued task still runs once, but it finds no bridge and sends nothing.
    EXPECT_EQ(scheduler.runPending(), 1);
    EXPECT_EQ(frames(), QStringList());
}

// --- televisions ---------------------------------------------------------------------------------

struct HomeKitBridgeTvTest : HomeKitBridgeTest
{
    FakeTelevision television;
    std::shared_ptr<RokuController> controller;
    // Starts off: the test that passes a last field of true shows Active 1 straight away.
    RokuDeviceInfo info{QStringLiteral("Living Room TV"), QStringLiteral("X00000000001"),
                        QStringLiteral("127.0.0.1"), false};

    void SetUp() override
    {
        HomeKitBridgeTest::SetUp();
        // A fake control port on loopback; the controller is pointed at its port.
        ASSERT_TRUE(television.listen(QHostAddress::LocalHost));
        RokuNetworkConfig config;
        config.ecpPort = television.port();
        controller = std::make_shared<RokuController>(info.ip, info.serial, info.name, config);
    }
};

TEST_F(HomeKitBridgeTvTest, ATelevisionIsPublishedOnceWithItsInputsAndFollowsThePowerPolls)
{
    auto bridge = start({});
    ASSERT_TRUE(bridge);
    bridge->addTV(info, controller);
    const auto tv = bridge->tvAccessory(info.serial);
    ASSERT_TRUE(tv);
    EXPECT_TRUE(diagnostics.contains(QStringLiteral("[HomeKit] Added TV: Living Room TV")));
    EXPECT_EQ(tv->kind(), HapAccessoryKind::Television);
    EXPECT_EQ(tv->information().name, "Living Room TV");
    EXPECT_EQ(tv->information().serialNumber, "X00000000001");
    // aid 3, because the bridge holds 1 and the lamp 2.
    EXPECT_EQ(tv->aid(), 3);
    EXPECT_EQ(pairingFile().value("aidForAccessorySerialNumber").toObject().value("X00000000001"), 3);
    EXPECT_EQ(valueOf(tv, S::Television, K::Active), 0);
    EXPECT_EQ(valueOf(tv, S::Television, K::ActiveIdentifier), 0);
    EXPECT_EQ(valueOf(tv, S::Television, K::ConfiguredName), "Living Room TV");
    EXPECT_EQ(valueOf(tv, S::TelevisionSpeaker, K::Name), "Living Room TV Speaker");
    QList<std::tuple<QString, qint64, qint64>> inputs;
    // Collects each input source's name, type and identifier in the order of the services.
    for (const auto &s : tv->services())
        if (s->kind() == S::InputSource)
            inputs.append({s->characteristic(K::ConfiguredName)->value().toString(),
                           s->characteristic(K::InputSourceType)->value().toLongLong(),
                           s->characteristic(K::Identifier)->value().toLongLong()});
    EXPECT_EQ(inputs,
              (QList<std::tuple<QString, qint64, qint64>>{
                  {"Home Screen", 1, 0}, {"HDMI 1", 3, 1}, {"HDMI 2", 3, 2}}));

    // Discovered again: nothing changes and nothing is written.
    diagnostics.clear();
    const quint32 number = bridge->device().configurationNumber();
    // Same serial but a different name and address: the existing accessory is kept unchanged.
    bridge->addTV({QStringLiteral("Other"), info.serial, QStringLiteral("127.0.0.9"), true}, controller);
    EXPECT_EQ(bridge->tvAccessory(info.serial), tv);
    EXPECT_EQ(valueOf(tv, S::Television, K::Active), 0);
    EXPECT_EQ(bridge->device().configurationNumber(), number);
    EXPECT_TRUE(homekitLines().isEmpty());

    // A power poll makes an unreachable television reachable again.
    tv->setReachable(false);
    bridge->updateTV(info.serial, true);
    EXPECT_EQ(valueOf(tv, S::Television, K::Active), 1);
    EXPECT_TRUE(tv->isReachable());
    bridge->updateTV(info.serial, false);
    EXPECT_EQ(valueOf(tv, S::Television, K::Active), 0);
    // An unknown serial changes nothing.
    bridge->updateTV(QStringLiteral("unknown"), true);
    EXPECT_EQ(valueOf(tv, S::Television, K::Active), 0);

    // Published on while on.
    bridge->addTV({QStringLiteral("Den TV"), QStringLiteral("YN00002"), QStringLiteral("127.0.0.1"), true},
                  controller);
    // Added with its last field true, the television starts with Active 1.
    EXPECT_EQ(valueOf(bridge->tvAccessory(QStringLiteral("YN00002")), S::Television, K::Active), 1);
}

TEST_F(HomeKitBridgeTvTest, TelevisionWritesBecomeKeypresses)
{
    auto bridge = start({});
    ASSERT_TRUE(bridge);
    bridge->addTV(info, controller);
    const auto tv = bridge->tvAccessory(info.serial);
    ASSERT_TRUE(tv);
    struct Case
    {
        S service;
        K kind;
        QJsonValue value;
        QStringList keys;
    };
    // Remote key numbers map to key names. Mute true sends VolumeMute every time. Mute false, the
    // speaker's Active and a change of input send nothing. Key 13 is refused.
    const QList<Case> cases{
        {S::Television, K::Active, 1, {"PowerOn"}},
        {S::Television, K::Active, 0, {"PowerOff"}},
        {S::Television, K::RemoteKey, 4, {"Up"}},
        {S::Television, K::RemoteKey, 7, {"Right"}},
        {S::Television, K::RemoteKey, 10, {"Home"}},
        {S::Television, K::RemoteKey, 11, {"Play"}},
        {S::Television, K::RemoteKey, 15, {"Info"}},
        {S::TelevisionSpeaker, K::VolumeSelector, 0, {"VolumeUp"}},
        {S::TelevisionSpeaker, K::VolumeSelector, 1, {"VolumeDown"}},
        {S::TelevisionSpeaker, K::Mute, true, {"VolumeMute"}},
        {S::TelevisionSpeaker, K::Mute, true, {"VolumeMute"}},
        {S::TelevisionSpeaker, K::Mute, false, {}},
        {S::TelevisionSpeaker, K::Active, 0, {}},
        {S::Television, K::ActiveIdentifier, 2, {}},
        {S::Television, K::RemoteKey, 13, {}}, // not a key the protocol knows: refused
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QJsonDocument(QJsonObject{{"value", c.value}}).toJson().toStdString() + " kind "
                     + std::to_string(int(c.kind)));
        const qsizetype before = television.keypresses().size();
        controllerWrite(*bridge, tv, c.service, c.kind, c.value);
        if (c.keys.isEmpty()) {
            // Give a wrongly started request time to arrive.
            waitFor([] { return false; }, 100);
        } else {
            // Waits until at least as many keypresses as expected have arrived; the exact
            // comparison below then catches any extras.
            EXPECT_TRUE(waitFor([&] { return television.keypresses().size() >= before + c.keys.size(); }));
        }
        EXPECT_EQ(television.keypresses().mid(before), c.keys);
    }
}

TEST_F(HomeKitBridgeTvTest, WritesRunOnTheMainThreadInTheOrderTheyArrived)
{
    auto bridge = start({});
    ASSERT_TRUE(bridge);
    bridge->addTV(info, controller);
    connectStrip(*bridge);
    const auto tv = bridge->tvAccessory(info.serial);
    const auto lamp = bridge->lightbulb();

    // Several writes handed over from the server's thread before the main
    // thread gets to them.
    std::thread server([&] {
        // Calls each write handler directly, skipping the request code, the way the server does
        // after storing a value.
        for (const auto &[accessory, service, kind, value] :
             QList<std::tuple<std::shared_ptr<HapAccessory>, S, K, QVariant>>{
                 {lamp, S::Lightbulb, K::Brightness, qint64(50)},
                 {tv, S::Television, K::Active, qint64(1)},
                 {lamp, S::Lightbulb, K::On, false},
                 {lamp, S::Lightbulb, K::On, true}}) {
            const auto c = characteristic(accessory, service, kind);
            accessory->writeHandler()->characteristicWritten(c, accessory->service(service), accessory,
                                                             value);
        }
    });
    server.join();
    EXPECT_EQ(frames(), QStringList()); // nothing ran on the server's thread
    // The four tasks run in the order they arrived. The lamp's writes give three frames in order,
    // and the television's write gives PowerOn.
    EXPECT_EQ(scheduler.runPending(), 4);
    EXPECT_EQ(frames(),
              (QStringList{"7E 00 05 03 7F 7F 7F 10 EF", "7E 00 04 00 00 00 00 00 EF",
                           "7E 00 04 01 00 00 00 00 EF"}));
    // The keypress reaches the fake over loopback, so the test waits for it.
    EXPECT_TRUE(waitFor([&] { return television.keypresses() == QStringList{"PowerOn"}; }));
}

} // namespace
