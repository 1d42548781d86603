// An advertisement as the radio delivers it: the device's own name and local
// name (raw bytes, made text the way the BlueZ layer does), the manufacturer
// entries and the signal strength, through the central delegate and the
// scanner into the hub.

#include "FuzzSupport.h"

#include "fakes/FakeBluetoothCentral.h"
#include "fakes/ManualScheduler.h"
#include "fakes/MemoryPreferences.h"
#include "fakes/NullSensorFiles.h"
#include "hub/BluetoothScanner.h"
#include "hub/Lamp.h"
#include "hub/SensorStore.h"
#include "model/BLECentralDelegate.h"
#include "model/GoveeAdvertisement.h"
#include "platform/BluetoothName.h"

#include <cmath>

KESTRUNE_FUZZ_QT_INIT

namespace {

std::optional<QString> optionalName(Fuzz::Reader &in)
{
    const quint8 present = in.byte();
    QByteArray raw = in.message();
    if (!(present & 1))
        return std::nullopt;
    return BluetoothName::fromRadio(raw);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::Reader in(data, size);
    const std::optional<QString> own = optionalName(in);
    const std::optional<QString> local = optionalName(in);
    const quint8 flags = in.byte();
    const int rssi = qint8(in.byte());
    // The manufacturer entries, each length-prefixed, in the radio's order.
    QList<QByteArray> manufacturer;
    while ((flags & 1) && !in.atEnd())
        manufacturer.append(in.message());

    if (const auto reading = GoveeAdvertisement::decode(manufacturer)) {
        if (!std::isfinite(reading->tempF) || !std::isfinite(reading->humidity))
            __builtin_trap();
    }

    ManualScheduler scheduler;
    NoHistory history;
    NoSettingsFile settingsFile;
    MemoryPreferences preferences;
    SensorStore store(history, settingsFile, {}, preferences, scheduler);
    Lamp lamp(store, preferences, scheduler);
    auto *central = new FakeBluetoothCentral;
    BluetoothScanner scanner(
        store, lamp, [] { return DeviceConfigMap(); }, std::unique_ptr<BluetoothCentral>(central));
    central->runQueue();
    const auto peripheral = FakeBluetoothCentral::makePeripheral(
        own, QUuid(QStringLiteral("{1b4e28ba-2fa1-11d2-883f-0016d3cca427}")));
    // The same advertisement twice: a sensor already listed takes another path.
    for (int i = 0; i < 2; ++i) {
        central->events()->discovered(peripheral, manufacturer,
                                      (flags & 2) ? std::optional(rssi) : std::nullopt, local);
        central->runQueue();
        scheduler.runPending();
    }
    return 0;
}
