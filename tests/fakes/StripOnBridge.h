#pragma once

#include "fakes/FakeBluetoothCentral.h"
#include "fakes/RecordingSensorBridge.h"
#include "integrations/ledstrip/LEDStripController.h"
#include "model/BLECentralDelegate.h"
#include "model/SolarCalculator.h"

#include <QStringList>

#include <memory>

// The frames written through `central` since the last call, as upper-case hex.
inline QStringList stripFrames(FakeBluetoothCentral &central)
{
    central.runQueue();
    QStringList result;
    for (const auto &call : central.calls(QStringLiteral("write")))
        result << QString::fromLatin1(call.value.toHex(' ').toUpper());
    central.clearCalls();
    return result;
}

// The LED strip's real driver over the fake central, for a lamp to hold,
// a recording bridge, and the frames the strip was sent.
struct StripOnBridge
{
    FakeBluetoothCentral *central = new FakeBluetoothCentral;
    BLECentralDelegate delegate{std::unique_ptr<BluetoothCentral>(central)};
    std::shared_ptr<RecordingSensorBridge> bridge = std::make_shared<RecordingSensorBridge>();
    std::shared_ptr<LEDStripController> controller = std::make_shared<LEDStripController>(
        FakeBluetoothCentral::makePeripheral(QStringLiteral("ELK-BLEDOM")),
        FakeBluetoothCentral::makeCharacteristic(BLECentralDelegate::kLEDWriteCharUUID,
                                                 BluetoothCharacteristic::WriteWithoutResponse),
        delegate);

    QStringList frames() { return stripFrames(*central); }
};

inline const QString stripOnFrame = QStringLiteral("7E 00 04 01 00 00 00 00 EF");
inline const QString stripOffFrame = QStringLiteral("7E 00 04 00 00 00 00 00 EF");

// The frame that gives the strip colour `c` at full brightness.
inline QString colourFrame(const SolarCalculator::Color &c)
{
    return QStringLiteral("7E 00 05 03 %1 %2 %3 10 EF")
        .arg(c.r, 2, 16, QLatin1Char('0'))
        .arg(c.g, 2, 16, QLatin1Char('0'))
        .arg(c.b, 2, 16, QLatin1Char('0'))
        .toUpper();
}
