// The BlueZ central against python-dbusmock's BlueZ on a private system bus.
#include "fakes/CapturedDiagnostics.h"
#include "fakes/FakeBluetoothHub.h"
#include "fakes/MockBlueZ.h"
#include "fakes/Waiting.h"
#include "hub/BluetoothScanner.h"
#include "hub/SensorStore.h"
#include "integrations/ledstrip/LEDStripController.h"
#include "model/BLECentralDelegate.h"
#include "platform/BluetoothBlueZCentral.h"
#include "platform/QtScheduler.h"
#include "platform/Uuids.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace {

const QString kAdapterAddress = QStringLiteral("00:01:02:03:04:05"); // dbusmock's hci0
const QString kSensorAddress = QStringLiteral("A4:C1:38:00:00:01");
const QString kStripAddress = QStringLiteral("BE:EF:00:00:00:01");
const QString kAdapter = QStringLiteral("/org/bluez/hci0");
// BlueZ names a device object after its address, with colons turned into underscores, under its
// adapter's object. The sensor and strip paths follow from the addresses above.
const QString kSensor = QStringLiteral("/org/bluez/hci0/dev_A4_C1_38_00_00_01");
const QString kStrip = QStringLiteral("/org/bluez/hci0/dev_BE_EF_00_00_00_01");

using MockBlueZ::mock;

// Each test gets its own mock BlueZ process on the private bus, plus a hub whose store and lamp
// the scanner feeds. Members are built in declaration order, so eventLoop exists before hub takes
// it.
struct BlueZFixture : ::testing::Test
{
    QProcess bluez;
    QtScheduler eventLoop;
    FakeBluetoothHub hub{eventLoop}; // the real bus delivers on the event loop
    SensorStore &store = hub.store;
    Lamp &lamp = hub.lamp;
    // Collects the diagnostic lines the program writes. Tests match these lines to follow the
    // connection state.
    CapturedDiagnostics diagnostics;

    void SetUp() override
    {
        // The wrapper must point DBUS_SYSTEM_BUS_ADDRESS at a private system bus; the test stops
        // here otherwise.
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"))
            << "run under the with-system-bus wrapper";
        // The mock's stderr is forwarded to the test's own output, so its Python errors appear in
        // the test log.
        bluez.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        ASSERT_TRUE(MockBlueZ::start(bluez)) << "dbusmock did not appear on the bus";
    }
    void TearDown() override
    {
        // The lamp's strip controller is cleared before the mock process is stopped.
        lamp.setStrip(nullptr);
        bluez.terminate();
        // The mock is asked to stop, and it is killed if it has not exited after five seconds.
        if (!bluez.waitForFinished(5000)) {
            bluez.kill();
            bluez.waitForFinished(5000);
        }
    }

    // Builds a scanner over the real BlueZ central with a default ConfigLoader. Tests hold it in a
    // unique_ptr so they can destroy it at a chosen point.
    std::unique_ptr<BluetoothScanner> startScanner()
    {
        return std::make_unique<BluetoothScanner>(store, lamp, BluetoothScanner::ConfigLoader(),
                                                  std::make_unique<BluetoothBlueZCentral>());
    }
    // The sensor advertises 25.6 °C, 21.3 %, battery 100, listed behind a
    // beacon's manufacturer entry.
    void advertise(int rssi)
    {
        // (The mock's UpdateProperties cannot carry a dictionary; Set announces it the same way.)
        mock(
            QStringLiteral(
                "entry = lambda h: dbus.Array([dbus.Byte(b) for b in bytes.fromhex(h)], signature='y', variant_level=1)\n"
                "props('%1').Set('org.bluez.Device1', 'ManufacturerData', dbus.Dictionary("
                "[(dbus.UInt16(0x004C), entry('0215AABBCCDDEEFF')), (dbus.UInt16(0xEC88), entry('0003E8D564'))],"
                " signature='qv'))\n"
                "mock('%1').UpdateProperties('org.bluez.Device1', {'RSSI': dbus.Int16(%2)})")
                .arg(kSensor)
                .arg(rssi));
    }
    // The strip with its GATT objects in place before it connects, as BlueZ
    // has them once resolved. Connect and Disconnect keep its properties
    // true to the link, as BlueZ does.
    void addStrip()
    {
        // The mock's Connect and Disconnect both set ServicesResolved to false. Tests therefore
        // announce ServicesResolved themselves once the link is up.
        mock(
            QStringLiteral(
                "bluez.AddDevice('hci0', '%1', 'ELK-BLEDOM')\n"
                "svc = '%2/service0009'\n"
                "mock('/').AddObject(svc, 'org.bluez.GattService1', {'UUID': '0000fff0-0000-1000-8000-00805f9b34fb',"
                " 'Primary': True, 'Device': dbus.ObjectPath('%2')}, [])\n"
                "for n, uuid, flags in (('000a', '0000fff4-0000-1000-8000-00805f9b34fb', ['notify']),"
                " ('000c', '0000fff3-0000-1000-8000-00805f9b34fb', ['write-without-response', 'write'])):\n"
                "    mock('/').AddObject(svc + '/char' + n, 'org.bluez.GattCharacteristic1', {'UUID': uuid,"
                " 'Service': dbus.ObjectPath(svc), 'Flags': dbus.Array(flags, signature='s'),"
                " 'Value': dbus.Array([], signature='y')},"
                " [('WriteValue', 'aya{sv}', '', ''), ('StartNotify', '', '', ''), ('StopNotify', '', '', '')])\n"
                "for method, linked in (('Connect', True), ('Disconnect', False)):\n"
                "    mock('%2').AddMethod('org.bluez.Device1', method, '', '',"
                " \"self.UpdateProperties('org.bluez.Device1', {'Connected': dbus.Boolean(%s),\"\n"
                "        \" 'ServicesResolved': dbus.Boolean(False)})\" % linked)\n")
                .arg(kStripAddress, kStrip));
    }
    int callCount(const QString &path, const QString &method)
    {
        // Asks the mock how often a method was called on the object. Output that is not a number
        // converts to zero.
        return mock(QStringLiteral("print(len(mock('%1').GetMethodCalls('%2')))").arg(path, method)).toInt();
    }
};

TEST_F(BlueZFixture, AdvertisementWithManufacturerDataBecomesAReadingInTheStore)
{
    // The adapter is added before the scanner is built, so it is there when the scanner starts.
    mock(QStringLiteral("bluez.AddAdapter('hci0', 'kestrune')"));
    auto scanner = startScanner();
    // Discovery starts once the scanner exists, with no other prompt from the test.
    ASSERT_TRUE(waitFor([&] { return callCount(kAdapter, QStringLiteral("StartDiscovery")) == 1; }));
    // The filter asks for LE advertisements with every repeat.
    EXPECT_EQ(mock(QStringLiteral("f = props('%1').Get('org.bluez.Adapter1', 'DiscoveryFilter')\n"
                                  "print(str(f['Transport']), bool(f['DuplicateData']))")
                       .arg(kAdapter)),
              QStringLiteral("le True"));

    mock(QStringLiteral("bluez.AddDevice('hci0', '%1', 'GVH5075_1234')").arg(kSensorAddress));
    advertise(-55);
    // The reading reaches the store through the event loop, so the test polls until the announced
    // RSSI shows up.
    ASSERT_TRUE(waitFor([&] { return !store.sensors().isEmpty() && store.sensors()[0].rssi == -55; }));
    const SensorReading reading = store.sensors()[0];
    // The sensor's id is the name-based UUID of the adapter address, a slash and the device
    // address, so it does not depend on the BlueZ object path.
    EXPECT_EQ(reading.id, Uuids::nameBased(kAdapterAddress + QLatin1Char('/') + kSensorAddress));
    EXPECT_EQ(reading.name, QStringLiteral("GVH5075_1234"));
    // 25.6 °C is 25.6 × 9 / 5 + 32 = 78.08 °F.
    EXPECT_NEAR(reading.tempF, 78.08, 1e-9);
    EXPECT_DOUBLE_EQ(reading.humidity, 21.3);
    EXPECT_EQ(reading.battery, 100);
    EXPECT_EQ(reading.rssi, -55);
    // The store keeps a peripheral handle per id. This one is compared again after BlueZ drops and
    // re-adds the device.
    const auto handle = store.peripherals().value(reading.id);
    ASSERT_TRUE(handle);

    // BlueZ forgets the device and finds it again: the program keeps one handle for it.
    mock(QStringLiteral("dbus.Interface(bus.get_object('org.bluez', '%1'), 'org.bluez.Adapter1')"
                        ".RemoveDevice(dbus.ObjectPath('%2'))\n"
                        "bluez.AddDevice('hci0', '%3', 'GVH5075_1234')")
             .arg(kAdapter, kSensor, kSensorAddress));
    advertise(-44);
    // The new RSSI shows that the re-added device has been heard before its handle is compared.
    ASSERT_TRUE(waitFor([&] { return store.sensors()[0].rssi == -44; }));
    // The handle is the same object as before, not a new one for the new D-Bus object.
    EXPECT_EQ(store.peripherals().value(reading.id), handle);
}

TEST_F(BlueZFixture, StripReceivesAPowerFrameAsACommandWriteAndPowerCyclesRestartTheScan)
{
    mock(QStringLiteral("bluez.AddAdapter('hci0', 'kestrune')"));
    addStrip();
    auto scanner = startScanner();
    // No advertise() call is made here: the strip's appearance on the bus is enough for the
    // scanner to connect it.
    ASSERT_TRUE(waitFor([&] { return callCount(kStrip, QStringLiteral("Connect")) == 1; }))
        << "the strip's advertisement connects it";
    ASSERT_TRUE(waitFor([&] { return store.devices().size() == 1; }));
    // The strip is listed under the fixed name LED Strips, not its advertised name.
    EXPECT_EQ(store.devices()[0].name, QStringLiteral("LED Strips"));
    // The controller reaches the lamp only once ServicesResolved turns true, which the mock's
    // Connect never sets.
    mock(QStringLiteral("mock('%1').UpdateProperties('org.bluez.Device1', {'ServicesResolved': True})")
             .arg(kStrip));
    ASSERT_TRUE(waitFor([&] { return lamp.strip() != nullptr; }));
    EXPECT_TRUE(diagnostics.contains(QStringLiteral("[LED] Connected and ready")));

    lamp.strip()->setPower(true);
    // char000c is the characteristic whose flags allow writes.
    const QString characteristic = kStrip + QStringLiteral("/service0009/char000c");
    ASSERT_TRUE(waitFor([&] { return callCount(characteristic, QStringLiteral("WriteValue")) == 1; }));
    // The frame goes out as a BlueZ write of type command, that is, without response, though the
    // characteristic's flags allow both kinds.
    EXPECT_EQ(mock(QStringLiteral("args = mock('%1').GetMethodCalls('WriteValue')[0][1]\n"
                                  "print(bytes(args[0]).hex(), str(args[1]['type']))")
                       .arg(characteristic)),
              QStringLiteral("7e00040100000000ef command"));
    // The notify characteristic is never subscribed to.
    EXPECT_EQ(callCount(kStrip + QStringLiteral("/service0009/char000a"), QStringLiteral("StartNotify")), 0);

    // The adapter powers off: the strip is reported gone; on again: the scan restarts.
    mock(QStringLiteral("mock('%1').UpdateProperties('org.bluez.Adapter1', {'Powered': False})")
             .arg(kAdapter));
    // Turning the adapter's Powered property off is enough to drop the strip controller; the
    // script changes nothing on the device itself.
    ASSERT_TRUE(waitFor([&] { return lamp.strip() == nullptr; }));
    EXPECT_TRUE(diagnostics.contains(QStringLiteral("[LED] Disconnected")));
    mock(
        QStringLiteral("mock('%1').UpdateProperties('org.bluez.Adapter1', {'Powered': True})").arg(kAdapter));
    // A second StartDiscovery shows that the scan restarts when power returns.
    EXPECT_TRUE(waitFor([&] { return callCount(kAdapter, QStringLiteral("StartDiscovery")) == 2; }));
}

// BlueZ keeps a link after the program that asked for it has gone: the end
// of the scanner disconnects the strip and an open history link.
TEST_F(BlueZFixture, DestroyedScannerDisconnectsWhatItConnected)
{
    // The third device is one the program never connects. It is there to check that the teardown
    // leaves it alone.
    mock(QStringLiteral("bluez.AddAdapter('hci0', 'kestrune')\n"
                        "bluez.AddDevice('hci0', '%1', 'GVH5075_1234')\n"
                        "bluez.AddDevice('hci0', 'C0:FF:EE:00:00:01', 'Someone else')")
             .arg(kSensorAddress));
    addStrip();
    auto scanner = startScanner();
    ASSERT_TRUE(waitFor([&] { return callCount(kStrip, QStringLiteral("Connect")) == 1; }));
    mock(QStringLiteral("mock('%1').UpdateProperties('org.bluez.Device1', {'ServicesResolved': True})")
             .arg(kStrip));
    ASSERT_TRUE(waitFor([&] { return lamp.strip() != nullptr; }));

    advertise(-55);
    ASSERT_TRUE(waitFor([&] { return !store.sensors().isEmpty(); }));
    // Opening the history link makes the scanner connect to the sensor as well.
    scanner->delegate().beginGoveeHistory(store.peripherals().value(store.sensors()[0].id));
    ASSERT_TRUE(waitFor([&] { return callCount(kSensor, QStringLiteral("Connect")) == 1; }));

    // The Disconnect calls are counted right after the reset, without waiting, so they must be
    // made before the scanner's destruction finishes.
    scanner.reset();
    EXPECT_EQ(callCount(kStrip, QStringLiteral("Disconnect")), 1);
    EXPECT_EQ(callCount(kSensor, QStringLiteral("Disconnect")), 1);
    EXPECT_EQ(
        callCount(QStringLiteral("/org/bluez/hci0/dev_C0_FF_EE_00_00_01"), QStringLiteral("Disconnect")), 0)
        << "a device the program never connected is left alone";
    EXPECT_EQ(lamp.strip(), nullptr);
}

// A strip still linked from an earlier run does not advertise: the next run
// takes the link over, lists it, drives it, and hands it back at its end.
TEST_F(BlueZFixture, StripStillLinkedAtStartIsTakenOver)
{
    mock(QStringLiteral("bluez.AddAdapter('hci0', 'kestrune')"));
    // The script below re-creates the strip as already connected and without an RSSI. RemoveObject
    // also drops its Connect and Disconnect methods, so the script adds them again.
    addStrip();
    // BlueZ lists a linked device without a signal strength: it is not advertising.
    mock(
        QStringLiteral(
            "mock('%1').UpdateProperties('org.bluez.Device1', {'Connected': True, 'ServicesResolved': True})\n"
            "mock('/').RemoveObject('%1')\n"
            "mock('/').AddObject('%1', 'org.bluez.Device1', {'Address': '%2', 'Name': 'ELK-BLEDOM',"
            " 'Adapter': dbus.ObjectPath('/org/bluez/hci0'), 'Connected': True, 'ServicesResolved': True}, [])\n"
            "for method, linked in (('Connect', True), ('Disconnect', False)):\n"
            "    mock('%1').AddMethod('org.bluez.Device1', method, '', '',"
            " \"self.UpdateProperties('org.bluez.Device1', {'Connected': dbus.Boolean(%s),\"\n"
            "        \" 'ServicesResolved': dbus.Boolean(False)})\" % linked)\n")
            .arg(kStrip, kStripAddress));
    auto scanner = startScanner();
    // The strip never advertises here, so it can only be picked up from the devices BlueZ already
    // lists as connected.
    ASSERT_TRUE(waitFor([&] { return lamp.strip() != nullptr; })) << "the linked strip was not taken over";
    EXPECT_TRUE(diagnostics.contains(QStringLiteral("[LED] Connected and ready")));
    ASSERT_TRUE(waitFor([&] { return store.devices().size() == 1; }));
    EXPECT_EQ(store.devices()[0].name, QStringLiteral("LED Strips"));

    // Turning power off sends a second frame through the same write characteristic.
    lamp.strip()->setPower(false);
    const QString characteristic = kStrip + QStringLiteral("/service0009/char000c");
    ASSERT_TRUE(waitFor([&] { return callCount(characteristic, QStringLiteral("WriteValue")) == 1; }));
    EXPECT_EQ(mock(QStringLiteral("print(bytes(mock('%1').GetMethodCalls('WriteValue')[0][1][0]).hex())")
                       .arg(characteristic)),
              QStringLiteral("7e00040000000000ef"));

    EXPECT_EQ(callCount(kStrip, QStringLiteral("Connect")), 0) << "the link is taken over as it is";
    scanner.reset();
    // The link taken over at the start is also handed back when the scanner goes, leaving BlueZ's
    // Connected property false.
    EXPECT_EQ(callCount(kStrip, QStringLiteral("Disconnect")), 1);
    EXPECT_EQ(
        mock(QStringLiteral("print(bool(props('%1').Get('org.bluez.Device1', 'Connected')))").arg(kStrip)),
        QStringLiteral("False"));
}

TEST_F(BlueZFixture, RefusedStripConnectionIsRetriedOnTheNextAdvertisement)
{
    // Connect on this device always raises org.bluez.Error.Failed.
    mock(QStringLiteral("bluez.AddAdapter('hci0', 'kestrune')\n"
                        "bluez.AddDevice('hci0', '%1', 'ELK-BLEDOM')\n"
                        "mock('%2').AddMethod('org.bluez.Device1', 'Connect', '', '',"
                        " \"raise dbus.exceptions.DBusException('refused', name='org.bluez.Error.Failed')\")")
             .arg(kStripAddress, kStrip));
    auto scanner = startScanner();
    ASSERT_TRUE(waitFor([&] { return callCount(kStrip, QStringLiteral("Connect")) == 1; }));
    // A refused connection is reported with the same diagnostic line as a lost link.
    ASSERT_TRUE(waitFor([&] { return diagnostics.contains(QStringLiteral("[LED] Disconnected")); }));
    // A fresh RSSI counts as a new advertisement and so triggers the retry.
    mock(QStringLiteral("mock('%1').UpdateProperties('org.bluez.Device1', {'RSSI': dbus.Int16(-60)})")
             .arg(kStrip));
    EXPECT_TRUE(waitFor([&] { return callCount(kStrip, QStringLiteral("Connect")) == 2; }));
    // The retry is refused too, so no controller reaches the lamp.
    EXPECT_EQ(lamp.strip(), nullptr);
}

TEST_F(BlueZFixture, AnAdapterThatAppearsLaterIsUsed)
{
    // The scanner starts with no adapter on the bus.
    auto scanner = startScanner();
    ASSERT_TRUE(waitFor(
        [&] { return diagnostics.contains(QStringLiteral("[BLE] No Bluetooth adapter; waiting for one")); }));
    // Adding hci0 afterwards is picked up without restarting the scanner.
    mock(QStringLiteral("bluez.AddAdapter('hci0', 'kestrune')"));
    EXPECT_TRUE(waitFor([&] { return callCount(kAdapter, QStringLiteral("StartDiscovery")) == 1; }));
}

// This test is outside the fixture, so no mock runs and no BlueZ service answers on the bus.
TEST(BlueZWithoutService, RunsOnWithoutBluetooth)
{
    // No mock on this bus: BlueZ is missing.
    CapturedDiagnostics diagnostics;
    QtScheduler eventLoop;
    FakeBluetoothHub hub{eventLoop}; // the real bus delivers on the event loop
    SensorStore &store = hub.store;
    BluetoothScanner scanner(store, hub.lamp, BluetoothScanner::ConfigLoader(),
                             std::make_unique<BluetoothBlueZCentral>());
    EXPECT_TRUE(waitFor([&] {
        // Only the start of the diagnostic line is matched.
        for (const QString &line : diagnostics.lines()) {
            if (line.startsWith(QStringLiteral("[BLE] BlueZ is not available")))
                return true;
        }
        return false;
    }));
    // The scanner stays up and the store stays empty.
    EXPECT_TRUE(store.sensors().isEmpty());
}

} // namespace
