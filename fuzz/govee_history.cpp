// The on-board history download as the sensor plays it: data frames on
// characteristic 2013, control frames on 2012, dropped links and time passing,
// in the order the input gives.

#include "FuzzSupport.h"

#include "fakes/FakeBluetoothCentral.h"
#include "fakes/ManualScheduler.h"
#include "integrations/govee/GoveeHistoryDownloader.h"
#include "model/BLECentralDelegate.h"

#include <chrono>
#include <cmath>

KESTRUNE_FUZZ_QT_INIT

using namespace std::chrono_literals;
using Central = FakeBluetoothCentral;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::Reader in(data, size);
    ManualScheduler scheduler;
    // Ownership passes to the delegate, and the raw pointer stays to drive its queue and raise
    // radio events.
    auto *central = new Central;
    BLECentralDelegate delegate{std::unique_ptr<BluetoothCentral>(central)};
    delegate.startWithQueue();
    GoveeHistoryDownloader downloader{scheduler};
    const auto sensor = Central::makePeripheral(
        QStringLiteral("GVH5075_A1"), QUuid(QStringLiteral("{1b4e28ba-2fa1-11d2-883f-0016d3cca427}")));
    const auto c2012 = Central::makeCharacteristic(
        BLECentralDelegate::kGoveeChar2012, BluetoothCharacteristic::Write | BluetoothCharacteristic::Notify);
    const auto c2013 =
        Central::makeCharacteristic(BLECentralDelegate::kGoveeChar2013, BluetoothCharacteristic::Notify);
    auto &radio = *central->events();

    // The link comes up and answers the handshake, as a real sensor does.
    auto connect = [&] {
        central->runQueue();
        radio.connected(sensor);
        radio.characteristicsDiscovered(
            sensor, Central::makeService(BLECentralDelegate::kGoveeServiceUUID, {c2012, c2013}),
            std::nullopt);
        for (const auto &c : {c2012, c2013}) {
            c->setNotifying(true);
            radio.notificationStateChanged(sensor, c, std::nullopt);
        }
        central->advance(500ms);
        radio.valueUpdated(sensor, c2012, QByteArray::fromHex("AA0105"), std::nullopt);
        scheduler.runPending();
        central->runQueue();
    };

    // Started before the first connection, with no database, so the records stay in the downloader
    // and are read back below.
    downloader.start(sensor, &delegate, QStringLiteral("Kitchen"), std::weak_ptr<SensorDatabase>());
    connect();
    while (!in.atEnd()) {
        // Values 0 and 1 both send data frames, so they come twice as often; byte 7 gives 2, a
        // control frame.
        switch (in.byte() % 5) {
        case 0:
        case 1: // the common case: a data frame
            radio.valueUpdated(sensor, c2013, in.message(), std::nullopt);
            break;
        case 2:
            radio.valueUpdated(sensor, c2012, in.message(), std::nullopt);
            break;
        case 3:
            // Queued work runs before the drop, the scheduled reaction to it runs after, then the
            // whole connection is replayed.
            central->runQueue();
            radio.disconnected(sensor, QStringLiteral("link lost"));
            scheduler.runPending();
            connect();
            break;
        case 4:
            // Between 0 and 255 minutes pass, so the downloader's timers can fire.
            scheduler.advance(std::chrono::minutes(in.byte()));
            break;
        }
        // Each step's scheduled tasks and queued radio work finish before the next step is read.
        scheduler.runPending();
        central->runQueue();
    }
    for (const GoveeHistoryRecord &record : downloader.records()) {
        if (!std::isfinite(record.tempF) || !std::isfinite(record.humidity) || !record.timestamp.isValid())
            __builtin_trap();
    }
    // NaN fails both range comparisons, so it needs its own test.
    if (downloader.progress() < 0 || downloader.progress() > 1 || std::isnan(downloader.progress()))
        __builtin_trap();
    // Tasks left by the cancel run while the scheduler still exists.
    downloader.cancel();
    scheduler.runPending();
    return 0;
}
