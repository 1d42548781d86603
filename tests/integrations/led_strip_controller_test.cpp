/*
 * Checks the bytes that LEDStripController writes to a strip's write characteristic through
 * BLECentralDelegate and a fake Bluetooth central. A fixture builds a fresh controller for each
 * case, runs operations on it and flushes the fake central's queue. It then turns each recorded
 * write into a hex string after checking its target and write type. A table of cases compares
 * those frames, and one test checks the controller's starting state.
 */
#include "fakes/FakeBluetoothCentral.h"
#include "integrations/ledstrip/LEDStripController.h"
#include "model/BLECentralDelegate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using Central = FakeBluetoothCentral;

namespace {

struct LEDStripFixture : ::testing::Test
{
    // Raw pointer kept for inspection; the delegate takes ownership on the next line, which relies
    // on central being declared before delegate.
    Central *central = new Central;
    BLECentralDelegate delegate{std::unique_ptr<BluetoothCentral>(central)};
    Central::Peripheral strip = Central::makePeripheral(QStringLiteral("ELK-BLEDOM"));
    Central::Characteristic fff3 = Central::makeCharacteristic(BLECentralDelegate::kLEDWriteCharUUID,
                                                               BluetoothCharacteristic::WriteWithoutResponse);

    // The frames the operations wrote, as upper-case hex with spaces.
    QStringList framesOf(const std::function<void(LEDStripController &)> &operations)
    {
        LEDStripController controller(strip, fff3, delegate);
        // Clears calls recorded before the operations, so only their writes are collected.
        central->clearCalls();
        operations(controller);
        // Writes wait in the fake central's queue; until the queue runs, no call is recorded.
        central->runQueue();
        QStringList frames;
        for (const auto &call : central->calls(QStringLiteral("write"))) {
            EXPECT_EQ(call.peripheral, strip);
            EXPECT_EQ(call.characteristic, fff3);
            // Every frame must be a write without response to the strip's write characteristic.
            EXPECT_EQ(call.type, BluetoothCentral::WriteType::withoutResponse);
            frames << QString::fromLatin1(call.value.toHex(' ').toUpper());
        }
        return frames;
    }
};

TEST_F(LEDStripFixture, FramesTable)
{
    using Ops = std::function<void(LEDStripController &)>;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        const char *what;
        Ops ops;
        QStringList frames;
    };
    // Colour bytes are scaled by brightness and truncated: at 50, 255 gives 7F (127) and 120 gives
    // 3C (60); at 33, 255 gives 54 (84). A new controller holds hue 0 and saturation 0, so
    // brightness alone sends grey. Hue is clamped to 0–360 with 360 giving red, saturation and
    // brightness to 0–100, and NaN counts as 0.
    const QList<Case> cases = {
        {"power on", [](auto &c) { c.setPower(true); }, {"7E 00 04 01 00 00 00 00 EF"}},
        {"power off", [](auto &c) { c.setPower(false); }, {"7E 00 04 00 00 00 00 00 EF"}},
        {"rgb at full brightness",
         [](auto &c) { c.setColorRGB(173, 216, 230); },
         {"7E 00 05 03 AD D8 E6 10 EF"}},
        {"brightness 50 on a new controller",
         [](auto &c) { c.setBrightness(50); },
         {"7E 00 05 03 7F 7F 7F 10 EF"}},
        {"rgb at brightness 50",
         [](auto &c) {
             c.setBrightness(50);
             c.setColorRGB(255, 120, 32);
         },
         {"7E 00 05 03 7F 7F 7F 10 EF", "7E 00 05 03 7F 3C 10 10 EF"}},
        {"rgb at brightness 33",
         [](auto &c) {
             c.setBrightness(33);
             c.setColorRGB(255, 255, 255);
         },
         {"7E 00 05 03 54 54 54 10 EF", "7E 00 05 03 54 54 54 10 EF"}},
        {"green", [](auto &c) { c.setColor(120, 100); }, {"7E 00 05 03 00 FF 00 10 EF"}},
        {"blue", [](auto &c) { c.setColor(240, 100); }, {"7E 00 05 03 00 00 FF 10 EF"}},
        {"hue 30 saturation 50", [](auto &c) { c.setColor(30, 50); }, {"7E 00 05 03 FF BF 7F 10 EF"}},
        {"hue 360 is red again", [](auto &c) { c.setColor(360, 100); }, {"7E 00 05 03 FF 00 00 10 EF"}},
        {"hue 300 (last sector)", [](auto &c) { c.setColor(300, 100); }, {"7E 00 05 03 FF 00 FF 10 EF"}},
        {"brightness 0 is black, no power frame",
         [](auto &c) { c.setBrightness(0); },
         {"7E 00 05 03 00 00 00 10 EF"}},
        {"rgb keeps the HomeKit colour",
         [](auto &c) {
             // setColorRGB leaves the stored hue and saturation alone, so the later brightness
             // change sends the blue again.
             c.setColor(240, 100);
             c.setColorRGB(1, 2, 3);
             c.setBrightness(100);
         },
         {"7E 00 05 03 00 00 FF 10 EF", "7E 00 05 03 01 02 03 10 EF", "7E 00 05 03 00 00 FF 10 EF"}},
        {"inputs out of range are clamped",
         [](auto &c) {
             c.setColor(-30, 250);
             c.setColor(720, 100);
             c.setBrightness(400);
         },
         {"7E 00 05 03 FF 00 00 10 EF", "7E 00 05 03 FF 00 00 10 EF", "7E 00 05 03 FF 00 00 10 EF"}},
        {"brightness above 100 does not overflow rgb",
         [](auto &c) {
             c.setBrightness(250);
             c.setColorRGB(200, 255, 0);
         },
         {"7E 00 05 03 FF FF FF 10 EF", "7E 00 05 03 C8 FF 00 10 EF"}},
        {"NaN reads as 0", [nan](auto &c) { c.setColor(nan, nan); }, {"7E 00 05 03 FF FF FF 10 EF"}},
        {"negative brightness is 0", [](auto &c) { c.setBrightness(-5); }, {"7E 00 05 03 00 00 00 10 EF"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(framesOf(c.ops), c.frames) << c.what;
}

TEST_F(LEDStripFixture, StartsOnAtFullBrightnessAndSendsNothing)
{
    // Constructing the controller queues no write, as the empty call list after running the queue
    // shows.
    LEDStripController controller(strip, fff3, delegate);
    central->runQueue();
    EXPECT_TRUE(central->calls(QStringLiteral("write")).isEmpty());
    EXPECT_TRUE(controller.isOn());
    EXPECT_EQ(controller.brightness(), 100);
    EXPECT_EQ(controller.hue(), 0);
    EXPECT_EQ(controller.saturation(), 0);
    controller.setPower(false);
    EXPECT_FALSE(controller.isOn());
}

} // namespace
