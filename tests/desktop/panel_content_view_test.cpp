/*
 * Drives the panel's content view against in-memory fakes: a manual clock, a temporary sensor
 * database, memory preferences and fake Bluetooth, strip and bridge objects. The Panel fixture
 * builds one sensor store and feeds it to the lamp, television list and thermostat list, and all
 * four to the view. Each test changes the store or those lists, then reads back the view's tiles,
 * placeholder, context menus and alert or sheet state. Tiles follow a fixed group order: the
 * device first, then televisions, then sensors warmest first. That order stays put while the
 * pointer, a press, a menu or an alert is on a tile, and catches up afterwards. Work the view
 * hands to the scheduler only runs when a test calls runPending, so the tests can check the state
 * before and after that deferred work.
 */
#include "desktop/graphs/GraphSheet.h"
#include "desktop/graphs/GraphWindow.h"
#include "desktop/graphs/HistoryDownloadSheet.h"
#include "desktop/panel/ContentUnavailableView.h"
#include "desktop/panel/ContentView.h"
#include "desktop/panel/DeviceCell.h"
#include "desktop/panel/RenameSensorAlert.h"
#include "desktop/panel/RokuCell.h"
#include "desktop/panel/SensorCell.h"
#include "desktop/widgets/ElidedLabel.h"

#include "fakes/FakeBluetoothCentral.h"
#include "fakes/ManualScheduler.h"
#include "fakes/MemoryPreferences.h"
#include "fakes/NullSensorFiles.h"
#include "fakes/RecordingSensorBridge.h"
#include "fakes/StripOnBridge.h"
#include "fakes/Waiting.h"
#include "hub/BluetoothScanner.h"
#include "hub/Lamp.h"
#include "hub/Televisions.h"
#include "hub/Thermostats.h"
#include "integrations/govee/GoveeHistoryDownloader.h"
#include "integrations/ledstrip/LEDStripController.h"
#include "integrations/roku/RokuController.h"
#include "model/BLECentralDelegate.h"
#include "model/SensorDatabase.h"
#include "model/SensorSettingsFile.h"
#include "model/SolarCalculator.h"
#include "platform/Preferences.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>

#include <QScrollArea>

#include <gtest/gtest.h>

using Mode = Lamp::Mode;
using Central = FakeBluetoothCentral;

namespace {

// Members are built in declaration order, and each takes the ones above it by reference. The
// database needs dir and scheduler, the store needs the database, settings file, preferences and
// scheduler, and the view needs everything. Moving a member above what it uses would hand it an
// object not yet constructed.
struct Panel : ::testing::Test
{
    // Nothing here fires on a timer. Tests move time with advance and run queued work with
    // runPending, so every deferred step happens at a point the test chooses.
    ManualScheduler scheduler{QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC)};
    QTemporaryDir dir;
    // The clock lambda reads the manual scheduler, so times written to the history follow the
    // test's clock and not the wall clock.
    SensorDatabase database{dir.filePath(QStringLiteral("history.sqlite")),
                            [this] { return scheduler.now(); }};
    NoSettingsFile settingsFile;
    MemoryPreferences preferences;
    SensorStore store{database, settingsFile, {}, preferences, scheduler};
    Lamp lamp{store, preferences, scheduler};
    Televisions televisions{store, scheduler};
    Thermostats thermostats{store, preferences, scheduler, Thermostats::Cloud{}};
    // Built last so that every model it observes already exists. It takes the store, lamp,
    // televisions, thermostats and database as constructed above.
    ContentView view{store, lamp, televisions, thermostats, database};

    // A fresh random id on every call: two calls with one name give two separate sensors. The
    // returned id lets a test send a later reading to the same sensor through store.update. The
    // two middle readings are fixed at 40 and 80, and only the temperature and signal strength
    // vary.
    QUuid addGovee(const QString &name, double tempF, qint64 rssi = -60)
    {
        const QUuid id = QUuid::createUuid();
        store.update(id, name, QString(), false, tempF, 40, 80, rssi);
        return id;
    }

    // Names in the view's current tile order, which is what the ordering tests compare against.
    QStringList tileNames() const
    {
        QStringList names;
        for (PanelTile *tile : view.tiles())
            names << tile->nameText();
        return names;
    }

    // Each call asks the view for a new menu, and the unique_ptr deletes it on return. Separators
    // read as "--" so that the grouping shows in the expected list.
    QStringList menuItems(const SensorReading &sensor)
    {
        std::unique_ptr<QMenu> menu(view.sensorMenu(sensor));
        QStringList items;
        for (QAction *action : menu->actions())
            items << (action->isSeparator() ? QStringLiteral("--") : action->text());
        return items;
    }

    // checked is the state wanted after the trigger. The action is first set to the opposite state
    // because trigger() toggles a checkable action. For example, checked=true sets it false, and
    // the trigger turns it back to true. An item text not in the menu fails the test rather than
    // passing silently.
    void trigger(const SensorReading &sensor, const QString &item, std::optional<bool> checked = std::nullopt)
    {
        std::unique_ptr<QMenu> menu(view.sensorMenu(sensor));
        for (QAction *action : menu->actions()) {
            if (action->text() != item)
                continue;
            if (checked)
                action->setChecked(!*checked); // trigger() flips it
            action->trigger();
            return;
        }
        ADD_FAILURE() << "no menu item " << item.toStdString();
    }

    // Matches the advertised name, not the alias, so a renamed sensor is still found by its old
    // name. With no match it returns a default-constructed reading, whose id is then the default
    // one.
    SensorReading sensorNamed(const QString &name) const
    {
        for (const SensorReading &sensor : store.sensors()) {
            if (sensor.name == name)
                return sensor;
        }
        return {};
    }
};

} // namespace

TEST_F(Panel, PlaceholderOnlyWhileAllThreeListsAreEmpty)
{
    // The view starts with all three lists empty, so the placeholder shows from the first check.
    EXPECT_EQ(view.windowTitle(), QStringLiteral("Kestrune"));
    EXPECT_GE(view.minimumWidth(), 240);
    ASSERT_TRUE(view.showsPlaceholder());
    EXPECT_EQ(view.placeholder()->title(), QStringLiteral("Scanning for Sensors"));
    EXPECT_EQ(view.placeholder()->symbol(), QStringLiteral("sensor.tag.radiowaves.forward"));
    EXPECT_EQ(view.placeholder()->description(), QStringLiteral("Looking for nearby Govee BLE sensors…"));

    // Turning thermostat polling on appends a second line to the placeholder's description, and
    // turning it off removes that line again.
    thermostats.setEnabled(true);
    EXPECT_EQ(view.placeholder()->description(),
              QStringLiteral("Looking for nearby Govee BLE sensors…\nMysa cloud polling active."));
    thermostats.setEnabled(false);
    EXPECT_EQ(view.placeholder()->description(), QStringLiteral("Looking for nearby Govee BLE sensors…"));

    // One television with power off and no controller is enough to replace the placeholder with a
    // tile.
    televisions.setList(
        {{QStringLiteral("X1"), QStringLiteral("Den TV"), QStringLiteral("127.0.0.1"), false, nullptr}});
    EXPECT_FALSE(view.showsPlaceholder());
    EXPECT_EQ(tileNames(), QStringList{QStringLiteral("Den TV")});
    // Emptying the list brings the placeholder back and leaves no tile behind.
    televisions.setList({});
    EXPECT_TRUE(view.showsPlaceholder());
    EXPECT_TRUE(view.tiles().isEmpty());

    // A device on its own, with no sensor or television, also counts as content.
    store.updateDevice(QUuid::createUuid(), QStringLiteral("ELK-BLEDOM"), -50);
    EXPECT_FALSE(view.showsPlaceholder());
}

// The panel is a dark, see-through window: nothing between it and the tiles
// may paint an opaque background of its own.
TEST_F(Panel, TileGridLetsThePanelBackingShowThrough)
{
    // findChild returns the first scroll area below the view. The grid of tiles is that area's
    // widget.
    auto *scroll = view.findChild<QScrollArea *>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_FALSE(scroll->viewport()->autoFillBackground());
    ASSERT_NE(scroll->widget(), nullptr);
    EXPECT_FALSE(scroll->widget()->autoFillBackground());
}

TEST_F(Panel, TilesInGroupOrderWhateverTheTemperatures)
{
    // Inserted out of order on purpose. The expected list shows the device first, then the
    // televisions in list order, then sensors by temperature (Hot 90, Kitchen 75, Cold 60),
    // whatever order they arrived in.
    addGovee(QStringLiteral("Cold"), 60);
    televisions.setList(
        {{QStringLiteral("X1"), QStringLiteral("Den TV"), QStringLiteral("127.0.0.1"), true, nullptr},
         {QStringLiteral("X2"), QStringLiteral("Bed TV"), QStringLiteral("127.0.0.1"), false, nullptr}});
    addGovee(QStringLiteral("Hot"), 90);
    store.updateDevice(QUuid::createUuid(), QStringLiteral("ELK-BLEDOM"), -50);
    store.applyHomepodReading(QUuid::createUuid(), QStringLiteral("Kitchen"), 75, 40);

    EXPECT_EQ(tileNames(),
              (QStringList{QStringLiteral("ELK-BLEDOM"), QStringLiteral("Den TV"), QStringLiteral("Bed TV"),
                           QStringLiteral("Hot"), QStringLiteral("Kitchen"), QStringLiteral("Cold")}));
    // The tile classes are checked with qobject_cast: index 0 is the device, index 1 the first
    // television and index 5 the coldest sensor.
    EXPECT_NE(qobject_cast<DeviceCell *>(view.tiles()[0]), nullptr);
    EXPECT_NE(qobject_cast<RokuCell *>(view.tiles()[1]), nullptr);
    EXPECT_NE(qobject_cast<SensorCell *>(view.tiles()[5]), nullptr);
}

TEST_F(Panel, ContextMenuItemsDependOnTheSource)
{
    addGovee(QStringLiteral("GVH5075_1"), 70);
    store.applyHomepodReading(QUuid::createUuid(), QStringLiteral("Kitchen"), 75, 40);
    // Each menu first names the sensor it acts on.
    EXPECT_EQ(menuItems(sensorNamed(QStringLiteral("GVH5075_1"))),
              (QStringList{QStringLiteral("GVH5075_1"), QStringLiteral("--"), QStringLiteral("Rename"),
                           QStringLiteral("HomeKit"), QStringLiteral("--"), QStringLiteral("Graph…"),
                           QStringLiteral("Download History…")}));
    // A reading taken from a room speaker offers only Rename and Graph. The bridge switch and
    // history download appear only for the advertised sensor above.
    EXPECT_EQ(menuItems(sensorNamed(QStringLiteral("Kitchen"))),
              (QStringList{QStringLiteral("Kitchen"), QStringLiteral("--"), QStringLiteral("Rename"),
                           QStringLiteral("--"), QStringLiteral("Graph…")}));
    // rename sets an alias, so sensorNamed still finds this sensor by "Kitchen" on the next line.
    store.rename(sensorNamed(QStringLiteral("Kitchen")).id, QStringLiteral("Den & Office"));
    std::unique_ptr<QMenu> named(view.sensorMenu(sensorNamed(QStringLiteral("Kitchen"))));
    // QAction text treats a single & as a mnemonic marker, so the header doubles it to show the
    // literal "&". The header is disabled because it only names the sensor.
    EXPECT_EQ(named->actions().value(0)->text(), QStringLiteral("Den && Office"));
    EXPECT_FALSE(named->actions().value(0)->isEnabled());

    // A right click on a sensor's tile pops the menu up; the other tiles have none.
    store.updateDevice(QUuid::createUuid(), QStringLiteral("ELK-BLEDOM"), -50);
    // Sends a mouse context-menu event to the tile, then returns the last visible QMenu child of
    // the view, or null if the tile opened none.
    auto popUp = [&](PanelTile *tile) {
        QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(5, 5), tile->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(tile, &click);
        QMenu *shown = nullptr;
        for (QMenu *menu : view.findChildren<QMenu *>()) {
            if (menu->isVisible())
                shown = menu;
        }
        return shown;
    };
    // With the device added it takes index 0, and the renamed speaker sensor (75°) is index 1,
    // ahead of the 70° sensor.
    EXPECT_EQ(popUp(view.tiles().at(0)), nullptr);
    QMenu *menu = popUp(view.tiles().at(1));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->actions().value(0)->text(), QStringLiteral("Den && Office"));
    EXPECT_EQ(menu->actions().value(2)->text(), QStringLiteral("Rename"));
    // Closes the popped-up menu so it is not left visible for the rest of the test.
    menu->close();
}

TEST_F(Panel, RenameOpensWithTheDisplayNameAndSavesExactlyWhatWasTyped)
{
    addGovee(QStringLiteral("GVH5075_1"), 70);
    trigger(sensorNamed(QStringLiteral("GVH5075_1")), QStringLiteral("Rename"));
    ASSERT_NE(view.renameAlert(), nullptr);
    ASSERT_TRUE(view.renamingSensor().has_value());
    EXPECT_EQ(view.renameAlert()->windowTitle(), QStringLiteral("Rename Sensor"));
    EXPECT_EQ(view.renameAlert()->message(), QStringLiteral("GVH5075_1"));
    EXPECT_EQ(view.renameAlert()->text(), QStringLiteral("GVH5075_1"));
    // Leading and trailing spaces are typed on purpose. The alias is stored exactly as typed,
    // without trimming.
    view.renameAlert()->field()->setText(QStringLiteral(" Attic "));
    view.renameAlert()->saveButton()->click();
    EXPECT_FALSE(view.renamingSensor().has_value());
    EXPECT_EQ(store.sensors()[0].alias, QStringLiteral(" Attic "));

    // Opens with the alias now; Cancel keeps it.
    trigger(store.sensors()[0], QStringLiteral("Rename"));
    EXPECT_EQ(view.renameAlert()->text(), QStringLiteral(" Attic "));
    view.renameAlert()->field()->setText(QStringLiteral("Ignored"));
    view.renameAlert()->cancelButton()->click();
    EXPECT_FALSE(view.renamingSensor().has_value());
    EXPECT_EQ(store.sensors()[0].alias, QStringLiteral(" Attic "));

    // An empty field removes the alias.
    trigger(store.sensors()[0], QStringLiteral("Rename"));
    // Saving an empty field clears the alias, and displayName falls back to the advertised name.
    view.renameAlert()->field()->clear();
    view.renameAlert()->saveButton()->click();
    EXPECT_EQ(store.sensors()[0].alias, QString());
    EXPECT_EQ(store.sensors()[0].displayName(), QStringLiteral("GVH5075_1"));
}

TEST_F(Panel, SwitchingHomeKitOnShowsThePairingCode)
{
    addGovee(QStringLiteral("GVH5075_1"), 70);
    // Turning the bridge switch on both flags the sensor and opens the pairing-code alert. With no
    // setup code stored, the alert says the bridge is not running.
    trigger(sensorNamed(QStringLiteral("GVH5075_1")), QStringLiteral("HomeKit"), true);
    EXPECT_TRUE(store.sensors()[0].homekit);
    ASSERT_NE(view.pairingCodeAlert(), nullptr);
    EXPECT_TRUE(view.showHomekitCode());
    EXPECT_EQ(view.pairingCodeAlert()->windowTitle(), QStringLiteral("HomeKit Pairing Code"));
    EXPECT_EQ(view.pairingCodeAlert()->text(), QStringLiteral("HomeKit bridge is not running."));
    ASSERT_EQ(view.pairingCodeAlert()->buttons().size(), 1);
    EXPECT_EQ(view.pairingCodeAlert()->buttons()[0]->text(), QStringLiteral("OK"));
    // The alert has a single OK button, and clicking it clears the flag that keeps the alert
    // shown.
    view.pairingCodeAlert()->buttons()[0]->click();
    EXPECT_FALSE(view.showHomekitCode());

    // Once a setup code is known, switching off shows nothing, and switching on again puts the
    // code into the alert text.
    store.setHomekitSetupCode(QStringLiteral("123-45-678"));
    trigger(store.sensors()[0], QStringLiteral("HomeKit"), false);
    EXPECT_FALSE(store.sensors()[0].homekit);
    EXPECT_FALSE(view.showHomekitCode());
    trigger(store.sensors()[0], QStringLiteral("HomeKit"), true);
    ASSERT_NE(view.pairingCodeAlert(), nullptr);
    EXPECT_EQ(view.pairingCodeAlert()->text(), QStringLiteral("Pairing code: 123-45-678"));
}

TEST_F(Panel, LedTileCyclesOffOnAutomatic)
{
    // The strip fake supplies both a controller for the lamp and a recording bridge for the store.
    StripOnBridge strip;
    lamp.setStrip(strip.controller);
    store.setBridge(strip.bridge);
    store.updateDevice(QUuid::createUuid(), QStringLiteral("ELK-BLEDOM"), -50);
    lamp.setMode(Mode::off);
    // Reading frames here discards whatever the set-up sent. Clearing the bridge calls does the
    // same, so each tap below is checked against only its own output.
    strip.frames();
    strip.bridge->calls.clear();

    // Each tap cycles the lamp one step: off, then on, then automatic, then off again.
    auto tapLed = [&] { QTest::mouseClick(view.tiles().at(0), Qt::LeftButton, {}, QPoint(5, 5)); };
    tapLed();
    EXPECT_EQ(lamp.mode(), Mode::on);
    // Manual on stores ledAutoColor as false and sends a power frame and a white colour frame
    // straight to the strip. The bridge hears nothing.
    EXPECT_FALSE(preferences.boolValue(QStringLiteral("ledAutoColor")));
    EXPECT_EQ(strip.frames(),
              (QStringList{QStringLiteral("7E 00 04 01 00 00 00 00 EF"),
                           QStringLiteral("7E 00 05 03 FF FF FF 10 EF")}));
    EXPECT_TRUE(strip.bridge->calls.isEmpty());
    EXPECT_EQ(qobject_cast<DeviceCell *>(view.tiles().at(0))->modeText(), QStringLiteral("On"));

    tapLed();
    EXPECT_EQ(lamp.mode(), Mode::automatic);
    EXPECT_TRUE(preferences.boolValue(QStringLiteral("ledAutoColor")));
    // Automatic sends the colour computed from the scheduler's current time and the observer in
    // preferences. It also tells the bridge once that the lamp is on.
    EXPECT_EQ(strip.frames(),
              (QStringList{QStringLiteral("7E 00 04 01 00 00 00 00 EF"),
                           colourFrame(SolarCalculator::currentColor(
                               scheduler.now(), SolarCalculator::observer(preferences)))}));
    EXPECT_EQ(strip.bridge->calls, QStringList{QStringLiteral("ledOn")});

    tapLed();
    EXPECT_EQ(lamp.mode(), Mode::off);
    EXPECT_FALSE(preferences.boolValue(QStringLiteral("ledAutoColor")));
    // Off sends a single frame. The call list was not cleared after the previous tap, so it still
    // holds exactly the one earlier "ledOn", and off added nothing.
    EXPECT_EQ(strip.frames(), QStringList{QStringLiteral("7E 00 04 00 00 00 00 00 EF")});
    EXPECT_EQ(strip.bridge->calls, QStringList{QStringLiteral("ledOn")});
    // The strip is a local of this test while the lamp belongs to the fixture, so the lamp is
    // detached before the local goes out of scope.
    lamp.setStrip(nullptr);
}

// No HomeKit (no keyring, a locked one, a full disk): the strip the scanner
// connects is switched on by the panel's tile all the same.
TEST_F(Panel, AStripConnectedWithoutABridgeSwitchesOnFromItsTile)
{
    // The scanner takes ownership of the central through the unique_ptr. The test keeps the raw
    // pointer only to inject events into it.
    auto *central = new Central;
    BluetoothScanner scanner(store, lamp, {}, std::unique_ptr<BluetoothCentral>(central));
    auto strip = Central::makePeripheral(QStringLiteral("ELK-BLEDOM"));
    // A discovered peripheral named like the strip, at −50 dBm, followed by the discovery of its
    // LED service carrying the write-without-response characteristic.
    central->events()->discovered(strip, {}, -50, std::nullopt);
    auto fff3 = Central::makeCharacteristic(BLECentralDelegate::kLEDWriteCharUUID,
                                            BluetoothCharacteristic::WriteWithoutResponse);
    central->events()->characteristicsDiscovered(
        strip, Central::makeService(BLECentralDelegate::kLEDServiceUUID, {fff3}), std::nullopt);
    // The central's queue and then the scheduler are drained, so the connection and everything
    // deferred after it complete before the checks.
    central->runQueue();
    scheduler.runPending();
    ASSERT_FALSE(store.bridge());
    ASSERT_EQ(view.tiles().size(), 1);
    ASSERT_TRUE(lamp.strip());
    // Discards the frames sent while the strip connected, so the next check sees only the tap's
    // frames.
    stripFrames(*central);

    QTest::mouseClick(view.tiles().at(0), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(lamp.mode(), Mode::on);
    EXPECT_EQ(stripFrames(*central), (QStringList{stripOnFrame, colourFrame({255, 255, 255})}));
    EXPECT_EQ(qobject_cast<DeviceCell *>(view.tiles().at(0))->modeText(), QStringLiteral("On"));
    lamp.setStrip(nullptr);
}

TEST_F(Panel, LedTileCyclesWithoutBridgeOrStrip)
{
    store.updateDevice(QUuid::createUuid(), QStringLiteral("ELK-BLEDOM"), -50);
    lamp.setMode(Mode::off);
    auto tapLed = [&] { QTest::mouseClick(view.tiles().at(0), Qt::LeftButton, {}, QPoint(5, 5)); };
    // With neither strip nor bridge, taps still move the mode through the full cycle and back to
    // off.
    for (Mode expected : {Mode::on, Mode::automatic, Mode::off}) {
        tapLed();
        EXPECT_EQ(lamp.mode(), expected);
    }

    // A bridge without a strip still shows the lamp on at the step to automatic.
    auto bridge = std::make_shared<RecordingSensorBridge>();
    // A bridge attached after the cycle ended at off. The two taps go to on and then to automatic,
    // and only the step to automatic reports "ledOn".
    store.setBridge(bridge);
    bridge->calls.clear();
    tapLed();
    tapLed();
    EXPECT_EQ(bridge->calls, QStringList{QStringLiteral("ledOn")});
}

TEST_F(Panel, TelevisionTapFlipsTheTileAtOnceAndSendsTheKeyAfterwards)
{
    // A local TCP server acting as the television. Each connection's first read is cut at the
    // first carriage return to keep the request line, answered with an empty 200 response, and
    // closed.
    QTcpServer television;
    ASSERT_TRUE(television.listen(QHostAddress::LocalHost));
    QStringList requests;
    QObject::connect(&television, &QTcpServer::newConnection, [&] {
        QTcpSocket *socket = television.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [&requests, socket] {
            const QByteArray head = socket->readAll();
            requests << QString::fromLatin1(head.left(head.indexOf('\r')));
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
        });
    });
    RokuNetworkConfig config;
    // Points the controller at the test server's port on localhost.
    config.ecpPort = television.serverPort();
    auto controller = std::make_shared<RokuController>(QStringLiteral("127.0.0.1"), QStringLiteral("X1"),
                                                       QStringLiteral("Den TV"), config);
    televisions.setList(
        {{QStringLiteral("X1"), QStringLiteral("Den TV"), QStringLiteral("127.0.0.1"), false, controller}});

    // Each tap flips the tile's power state immediately, without waiting for the device to answer.
    QTest::mouseClick(view.tiles().at(0), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(televisions.list()[0].powerOn);
    EXPECT_EQ(qobject_cast<RokuCell *>(view.tiles().at(0))->stateText(), QStringLiteral("On"));
    QTest::mouseClick(view.tiles().at(0), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(televisions.list()[0].powerOn);
    EXPECT_EQ(qobject_cast<RokuCell *>(view.tiles().at(0))->stateText(), QStringLiteral("Off"));
    EXPECT_TRUE(requests.isEmpty()); // nothing is sent before the tap returns

    // Running the scheduler releases the two queued key presses. They then need the event loop,
    // which waitFor turns, to reach the server.
    scheduler.runPending();
    ASSERT_TRUE(waitFor([&] { return requests.size() == 2; }, 5000)) << requests.size();
    requests.sort(); // two connections; their order on the wire is not fixed
    EXPECT_EQ(requests,
              (QStringList{QStringLiteral("POST /keypress/PowerOff HTTP/1.1"),
                           QStringLiteral("POST /keypress/PowerOn HTTP/1.1")}));
}

TEST_F(Panel, TappingASensorOpensItsGraphSheet)
{
    addGovee(QStringLiteral("GVH5075_1"), 70);
    store.rename(store.sensors()[0].id, QStringLiteral("Attic"));
    // A left click on a sensor tile opens its graph sheet, titled with the alias rather than the
    // advertised name.
    QTest::mouseClick(view.tiles().at(0), Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(view.graphSensor().has_value());
    ASSERT_NE(view.graphSheet(), nullptr);
    EXPECT_EQ(view.graphSheet()->windowTitle(), QStringLiteral("Attic"));
    EXPECT_EQ(view.graphSheet()->graph()->sensorName(), QStringLiteral("Attic"));
    EXPECT_EQ(view.graphSheet()->closeButton()->text(), QStringLiteral("Close"));
    // Closing the sheet clears the sensor the view was graphing.
    view.graphSheet()->closeButton()->click();
    EXPECT_FALSE(view.graphSensor().has_value());

    // The context menu's Graph item opens the same sheet.
    trigger(store.sensors()[0], QStringLiteral("Graph…"));
    EXPECT_TRUE(view.graphSensor().has_value());
}

TEST_F(Panel, HistoryDownloadNeedsAPeripheralAndTheDelegate)
{
    const QUuid id = addGovee(QStringLiteral("GVH5075_1"), 70);
    // Without a peripheral stored for the sensor, the item opens no sheet.
    trigger(store.sensors()[0], QStringLiteral("Download History…"));
    EXPECT_EQ(view.downloadSheet(), nullptr);

    Central *central = new Central;
    // The delegate owns the central through the unique_ptr. The store receives only a plain
    // pointer to this local.
    BLECentralDelegate delegate{std::unique_ptr<BluetoothCentral>(central)};
    store.setPeripheral(id, Central::makePeripheral(QStringLiteral("GVH5075_1")));
    trigger(store.sensors()[0], QStringLiteral("Download History…"));
    EXPECT_EQ(view.downloadSheet(), nullptr); // no delegate yet

    store.setBleDelegate(&delegate);
    store.rename(id, QStringLiteral("Attic"));
    // With both a peripheral and a delegate, the item opens the sheet and a download starts at
    // once. The sheet's status text mirrors the downloader's status.
    trigger(store.sensors()[0], QStringLiteral("Download History…"));
    ASSERT_NE(view.downloadSheet(), nullptr);
    ASSERT_TRUE(view.downloadingSensor().has_value());
    EXPECT_EQ(view.downloadSheet()->sensor().displayName(), QStringLiteral("Attic"));
    EXPECT_TRUE(view.historyDownloader().isDownloading());
    EXPECT_EQ(view.downloadSheet()->statusText(), view.historyDownloader().status());

    // Closing the sheet cancels the download.
    view.downloadSheet()->closeButton()->click();
    EXPECT_FALSE(view.downloadingSensor().has_value());
    EXPECT_FALSE(view.historyDownloader().isDownloading());
    // Clears the store's pointer to the local delegate before the delegate is destroyed at the end
    // of the test.
    store.setBleDelegate(nullptr);
}

TEST_F(Panel, ClosingTheSheetAfterAFinishedDownloadStillCancels)
{
    const QUuid id = addGovee(QStringLiteral("GVH5075_1"), 70);
    Central *central = new Central;
    BLECentralDelegate delegate{std::unique_ptr<BluetoothCentral>(central)};
    store.setPeripheral(id, Central::makePeripheral(QStringLiteral("GVH5075_1")));
    store.setBleDelegate(&delegate);
    trigger(store.sensors()[0], QStringLiteral("Download History…"));
    ASSERT_NE(view.downloadSheet(), nullptr);
    // Let the download end by itself (nothing to reach), then close.
    view.historyDownloader().cancel();
    view.historyDownloader().start(nullptr, nullptr, QStringLiteral("Attic"), database);
    scheduler.runPending();
    ASSERT_FALSE(view.historyDownloader().isDownloading());
    ASSERT_NE(view.historyDownloader().status(), QStringLiteral("Cancelled"));
    // Escape closes the sheet, and closing it cancels even a finished download, so the status ends
    // as "Cancelled".
    QTest::keyClick(view.downloadSheet(), Qt::Key_Escape);
    EXPECT_FALSE(view.downloadingSensor().has_value());
    EXPECT_EQ(view.historyDownloader().status(), QStringLiteral("Cancelled"));
    store.setBleDelegate(nullptr);
}

TEST_F(Panel, ShiftShowsSignalStrengthOnEveryTile)
{
    addGovee(QStringLiteral("A"), 70, -67);
    addGovee(QStringLiteral("B"), 71, -80);
    scheduler.advance(std::chrono::seconds(30));
    // The key monitor is installed only while the view is shown.
    view.show();
    EXPECT_TRUE(view.keyMonitorInstalled());

    auto infos = [&] {
        QStringList texts;
        for (PanelTile *tile : view.tiles())
            texts << qobject_cast<SensorCell *>(tile)->infoText();
        return texts;
    };
    EXPECT_EQ(infos(), (QStringList{QString(), QString()}));

    QKeyEvent press(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier);
    QApplication::sendEvent(&view, &press);
    EXPECT_TRUE(view.showRSSI());
    // Tiles run warmest first, so B (71°, −80) comes before A (70°, −67). The info text holds the
    // signal strength only while Shift is down.
    EXPECT_EQ(infos(), (QStringList{QStringLiteral("-80"), QStringLiteral("-67")})); // warmest first

    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Shift, Qt::NoModifier);
    QApplication::sendEvent(&view, &release);
    EXPECT_FALSE(view.showRSSI());
    EXPECT_EQ(infos(), (QStringList{QString(), QString()}));

    // Hidden: the monitor is gone and Shift changes nothing.
    view.hide();
    EXPECT_FALSE(view.keyMonitorInstalled());
    QKeyEvent pressAgain(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier);
    QApplication::sendEvent(&view, &pressAgain);
    EXPECT_FALSE(view.showRSSI());
}

namespace {

TEST_F(Panel, AdvertisementsUpdateTilesInPlaceAndAPressedTileSurvivesThem)
{
    const QUuid cold = addGovee(QStringLiteral("Cold"), 60);
    const QUuid warm = addGovee(QStringLiteral("Warm"), 80);
    view.resize(272, 300);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // Holds the tile pointers themselves, so later checks can prove that the same widgets were
    // kept rather than rebuilt.
    const QList<PanelTile *> before = view.tiles();
    ASSERT_EQ(tileNames(), (QStringList{QStringLiteral("Warm"), QStringLiteral("Cold")}));

    // A newer reading changes the text of the same tile.
    store.update(warm, QStringLiteral("Warm"), QString(), false, 81, 41, 80, -60);
    EXPECT_EQ(view.tiles(), before);
    EXPECT_EQ(qobject_cast<SensorCell *>(view.tiles().at(0))->temperatureText(), QStringLiteral("81.0°"));

    // The press lands on "Warm"; readings arrive that make "Cold" the warmest
    // before the release. Nothing moves under the pointer, and the release
    // taps the tile that was pressed.
    PanelTile *pressed = view.tiles().at(0);
    const QPoint at(10, 10);
    QTest::mousePress(pressed, Qt::LeftButton, {}, at);
    // Cold rises to 90° and a new sensor arrives at 95° while the button is still held. Neither
    // moves a tile, and the new sensor is appended at the end.
    store.update(cold, QStringLiteral("Cold"), QString(), false, 90, 40, 80, -60);
    store.update(QUuid::createUuid(), QStringLiteral("New"), QString(), false, 95, 40, 80, -60);
    // A new sensor joins at the end, moving no other tile.
    EXPECT_EQ(view.tiles().mid(0, 2), before);
    EXPECT_EQ(tileNames().value(2), QStringLiteral("New"));
    EXPECT_EQ(qobject_cast<SensorCell *>(pressed)->sensor().name, QStringLiteral("Warm"));
    // The release lands on the widget that was pressed, which still shows Warm, so Warm's graph
    // opens.
    QTest::mouseRelease(pressed, Qt::LeftButton, {}, at);
    ASSERT_TRUE(view.graphSensor().has_value());
    EXPECT_EQ(view.graphSensor()->name, QStringLiteral("Warm"));
    view.graphSheet()->close();

    // Released, and the pointer gone from the tiles: the order catches up,
    // with the same tiles.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(view.findChild<QScrollArea *>(), &leave);
    EXPECT_EQ(tileNames(),
              (QStringList{QStringLiteral("New"), QStringLiteral("Cold"), QStringLiteral("Warm")}));
    EXPECT_TRUE(view.tiles().contains(before[0]));
    EXPECT_TRUE(view.tiles().contains(before[1]));
}

// The person aims at a tile and acts on it: while the pointer is over the
// tiles, or a tile's menu or alert is open, readings change the tiles' texts
// but not their places; the order catches up when the pointer has left and
// the menu or alert has closed.
TEST_F(Panel, TheOrderHoldsWhileThePersonAimsAtATile)
{
    const QUuid a = addGovee(QStringLiteral("A"), 70);
    const QUuid b = addGovee(QStringLiteral("B"), 60);
    view.resize(272, 300);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    auto *scroll = view.findChild<QScrollArea *>();
    ASSERT_NE(scroll, nullptr);
    // Sends a bare Enter or Leave event to the scroll area, which is how the view learns whether
    // the pointer is over the tiles.
    auto pointer = [&](QEvent::Type type) {
        QEvent event(type);
        QApplication::sendEvent(scroll, &event);
    };
    // Delivers pending deferred deletes, so a closed menu or alert is actually destroyed, then
    // handles the remaining events.
    auto settle = [] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    };
    // Each call to warmest adds 2 before the update, so its first use gives B 92°.
    double hottest = 90;
    auto warmest = [&](const QUuid &id, const QString &name) {
        hottest += 2;
        store.update(id, name, QString(), false, hottest, 40, 80, -60);
    };
    ASSERT_EQ(tileNames(), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));

    // The pointer over the tiles.
    pointer(QEvent::Enter);
    warmest(b, QStringLiteral("B"));
    EXPECT_TRUE(view.orderHeld());
    EXPECT_EQ(tileNames(), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
    EXPECT_EQ(qobject_cast<SensorCell *>(view.tiles().at(1))->temperatureText(), QStringLiteral("92.0°"));
    // A sensor heard for the first time joins at the end, warmest or not.
    addGovee(QStringLiteral("C"), 99);
    EXPECT_EQ(tileNames(), (QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}));
    pointer(QEvent::Leave);
    // After the pointer leaves the order catches up: C 99, B 92, A 70.
    EXPECT_EQ(tileNames(), (QStringList{QStringLiteral("C"), QStringLiteral("B"), QStringLiteral("A")}));
    // Reset so that the next warmest call gives A 102°, making A the warmest.
    hottest = 100;

    // A tile's menu, open after the pointer left for it.
    PanelTile *tile = view.tiles().at(1);
    QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(5, 5), tile->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(tile, &click);
    QMenu *menu = view.findChild<QMenu *>();
    ASSERT_NE(menu, nullptr);
    // A is now the warmest, but the open menu keeps the order unchanged.
    warmest(a, QStringLiteral("A"));
    EXPECT_EQ(tileNames(), (QStringList{QStringLiteral("C"), QStringLiteral("B"), QStringLiteral("A")}));
    // "Rename" from the menu: its alert holds the order on.
    for (QAction *action : menu->actions()) {
        if (action->text() == QStringLiteral("Rename"))
            action->trigger();
    }
    menu->close();
    settle();
    ASSERT_NE(view.renameAlert(), nullptr);
    EXPECT_EQ(view.renamingSensor()->name, QStringLiteral("B"));
    EXPECT_EQ(tileNames(), (QStringList{QStringLiteral("C"), QStringLiteral("B"), QStringLiteral("A")}));
    view.renameAlert()->reject();
    settle();
    pointer(QEvent::Leave); // in case closing the menu met the pointer over the tiles
    EXPECT_FALSE(view.orderHeld());
    // With the menu and alert closed and the pointer gone, the order becomes A 102, C 99, B 92.
    EXPECT_EQ(tileNames(), (QStringList{QStringLiteral("A"), QStringLiteral("C"), QStringLiteral("B")}));
}

// At the panel's default width a name of up to twelve characters reads
// whole, on a second line where one is not enough; a longer one keeps the
// end that tells it apart, and the tile's tooltip holds the whole name.
TEST_F(Panel, NamesReadWholeAtTheDefaultWidth)
{
    // Eight 12-character names: i × 0x1357 written as four upper-case hex digits. For example, i=1
    // gives GVH5075_1357 and i=2 gives GVH5075_26AE.
    QStringList names;
    for (int i = 1; i <= 8; ++i)
        names << QStringLiteral("GVH5075_")
                + QStringLiteral("%1").arg(i * 0x1357, 4, 16, QLatin1Char('0')).toUpper();
    // Adds names of at most 12 characters, one of them built from wide glyphs, and a 29-character
    // name that must be shortened.
    names << QStringLiteral("GVH5075_ABCD") << QStringLiteral("Living Room") << QStringLiteral("WWWWWWWWWWWW")
          << QStringLiteral("Upstairs Guest Bathroom Shelf");
    // Temperatures 60 + i keep the sensors distinct in the order.
    for (qsizetype i = 0; i < names.size(); ++i)
        addGovee(names[i], 60 + double(i));
    view.resize(272, 300 - 24);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // A name that takes a second line asks for the height of two: the
    // tile's layout runs once more.
    for (int pass = 0; pass < 3; ++pass)
        QCoreApplication::processEvents();
    for (PanelTile *tile : view.tiles()) {
        const QString name = tile->nameText();
        SCOPED_TRACE(name.toStdString());
        auto *label = tile->findChild<ElidedLabel *>();
        ASSERT_NE(label, nullptr);
        const QStringList lines = label->text().split(QLatin1Char('\n'));
        // A name may take at most two lines, and each line must fit the label's content width.
        EXPECT_LE(lines.size(), 2) << label->sizeHint().height() << " tile " << tile->height() << " hint "
                                   << tile->sizeHint().height();
        for (const QString &line : lines)
            EXPECT_LE(label->fontMetrics().horizontalAdvance(line), label->contentsRect().width())
                << line.toStdString();
        // Every line is drawn whole: the label is as tall as its lines.
        EXPECT_GE(label->height(), label->fontMetrics().height() * int(lines.size()))
            << label->sizeHint().height() << " tile " << tile->height() << " hint "
            << tile->sizeHint().height();
        // Names of 12 characters or fewer, apart from the wide one, must not be elided. A break
        // after an underscore is rejoined with nothing between the lines, any other break with a
        // space, and the result must equal the name.
        if (name.size() <= 12 && name != QStringLiteral("WWWWWWWWWWWW")) {
            EXPECT_FALSE(label->isElided()) << label->text().toStdString();
            QString rejoined = lines.join(QString());
            if (lines.size() == 2 && !lines[0].endsWith(QLatin1Char('_')))
                rejoined = lines.join(QLatin1Char(' '));
            EXPECT_EQ(rejoined, name);
        } else {
            // A shortened name keeps its last three characters, the end that tells similar names
            // apart.
            EXPECT_TRUE(label->text().endsWith(name.right(3))) << label->text().toStdString();
        }
        EXPECT_EQ(tile->toolTip(), name);
        // The reading itself stays whole beside its battery gauge.
        for (ElidedLabel *other : tile->findChildren<ElidedLabel *>()) {
            if (other != label) {
                EXPECT_FALSE(other->isElided()) << other->text().toStdString();
            }
        }
    }
}

TEST_F(Panel, RenamingToAnotherListedSensorsNameIsRefused)
{
    addGovee(QStringLiteral("GVH5075_1"), 70);
    addGovee(QStringLiteral("GVH5075_2"), 71);
    // Sensor 2 now shows "Den & Office", so sensor 1 may not take that name.
    store.rename(sensorNamed(QStringLiteral("GVH5075_2")).id, QStringLiteral("Den & Office"));
    trigger(sensorNamed(QStringLiteral("GVH5075_1")), QStringLiteral("Rename"));
    RenameSensorAlert *alert = view.renameAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->saveButton()->isEnabled());
    EXPECT_TRUE(alert->refusal().isEmpty());

    struct Case
    {
        QString typed;
        bool refused;
    };
    // The comparison is case-sensitive and made against names as currently shown. Sensor 2's
    // advertised name is free because sensor 2 shows its alias, and a sensor may keep its own
    // name.
    const Case cases[] = {
        {QStringLiteral("Den & Office"), true},
        {QStringLiteral("den & office"), false}, // the history tells these apart
        {QStringLiteral("GVH5075_2"), false}, // no longer shown by anyone
        {QStringLiteral("Kitchen"), false},
        {QStringLiteral("GVH5075_1"), false}, // its own name
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        alert->field()->setText(c.typed);
        EXPECT_EQ(alert->saveButton()->isEnabled(), !c.refused);
        EXPECT_EQ(alert->refusal().contains(QStringLiteral("Den & Office")), c.refused);
    }

    // Return with the refused name changes nothing.
    alert->field()->setText(QStringLiteral("Den & Office"));
    // Return is refused just like Save while the refusal is shown, so the alias stays empty.
    QTest::keyClick(alert->field(), Qt::Key_Return);
    EXPECT_EQ(sensorNamed(QStringLiteral("GVH5075_1")).alias, QString());
    alert->cancelButton()->click();

    // An empty field falls back to the advertised name, which may be taken too.
    store.rename(sensorNamed(QStringLiteral("GVH5075_1")).id, QStringLiteral("GVH5075_2"));
    trigger(sensorNamed(QStringLiteral("GVH5075_2")), QStringLiteral("Rename"));
    view.renameAlert()->field()->clear();
    EXPECT_FALSE(view.renameAlert()->saveButton()->isEnabled());
    view.renameAlert()->cancelButton()->click();
}

// Relative luminance of an sRGB colour, as WCAG defines it.
double luminance(QRgb pixel)
{
    // Each channel is scaled to 0–1 and linearised: values up to 0.04045 are divided by 12.92, and
    // larger ones are raised to the power 2.4. For example, 128 gives 0.502, and then about 0.216.
    auto channel = [](int value) {
        const double c = value / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    // Weighted sum of the linear channels: white gives 1.0 and black gives 0.
    return 0.2126 * channel(qRed(pixel)) + 0.7152 * channel(qGreen(pixel)) + 0.0722 * channel(qBlue(pixel));
}

// No blur exists behind windows here: whatever lies behind the panel shows
// through its backing as it is. Drawn over white (the worst case), mid grey
// and black, every text of every tile keeps a contrast of at least 4.5:1
// against the tile around it.
TEST_F(Panel, EveryTileTextStaysLegibleOverAnyBackground)
{
    store.updateDevice(QUuid::createUuid(), QStringLiteral("ELK-BLEDOM"), -50);
    // Automatic mode and a sensor seen five minutes earlier make more label kinds visible, such as
    // the mode text and the last-seen time.
    lamp.setMode(Mode::automatic);
    const QUuid old = addGovee(QStringLiteral("GVH5075_1"), 72);
    addGovee(QStringLiteral("GVH5075_2"), 65);
    scheduler.advance(std::chrono::minutes(5)); // the first one's last-seen time shows
    store.update(QUuid::createUuid(), QStringLiteral("GVH5075_3"), QString(), false, 81, 40, 80, -60);
    Q_UNUSED(old);
    view.resize(272, 400);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QCoreApplication::processEvents();

    for (const QColor behind : {QColor(Qt::white), QColor(128, 128, 128), QColor(Qt::black)}) {
        SCOPED_TRACE(behind.name().toStdString());
        QImage image(view.size(), QImage::Format_ARGB32);
        image.fill(behind);
        // The image is filled with the background colour first, and the view's see-through backing
        // is painted over that fill, the way a desktop would show through.
        view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        int checked = 0;
        for (PanelTile *tile : view.tiles()) {
            for (QLabel *label : tile->findChildren<QLabel *>()) {
                // (The "·" between humidity and time is a separator, not text:
                // its few pixels never reach the full colour.)
                if (!label->isVisible() || label->text().size() < 2 || !label->pixmap().isNull())
                    continue;
                // The label's rectangle in view coordinates. Its brightest pixel is taken as the
                // text colour.
                const QRect area(label->mapTo(&view, QPoint()), label->size());
                double brightest = 0;
                for (int y = area.top(); y <= area.bottom(); ++y)
                    for (int x = area.left(); x <= area.right(); ++x)
                        brightest = std::max(brightest, luminance(image.pixel(x, y)));
                // The plate just left of the tile's text column, inside the tile.
                const QPoint plate = tile->mapTo(&view, QPoint(4, tile->height() / 2));
                const double ground = luminance(image.pixel(plate));
                // Contrast is (L_text + 0.05) / (L_ground + 0.05). For example, text at 1.0 over
                // ground at 0.1 gives 1.05 / 0.15 = 7, which passes the 4.5 minimum.
                EXPECT_GE((brightest + 0.05) / (ground + 0.05), 4.5)
                    << label->text().toStdString() << " on "
                    << QColor(image.pixel(plate)).name().toStdString();
                ++checked;
            }
        }
        // At least eight labels must have been measured, so the test cannot pass with the loop
        // skipping every label.
        EXPECT_GE(checked, 8);
    }
}

} // namespace
