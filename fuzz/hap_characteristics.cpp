// GET /characteristics query strings (fuzz_hap_characteristic_read) and
// PUT /characteristics JSON bodies (fuzz_hap_characteristic_write) over a
// bridge with a thermometer, a colour lamp and a television.

#include "FuzzSupport.h"

#include "fakes/MemoryCredentialStore.h"
#include "hap/HapAccessory.h"
#include "hap/HapCharacteristicRequests.h"
#include "hap/HapDevice.h"
#include "hap/HapService.h"

#include <QJsonDocument>
#include <QTemporaryDir>

#ifndef KESTRUNE_FUZZ_WRITE
#define KESTRUNE_FUZZ_WRITE 0
#endif

namespace {

HapInformation info(const QString &name, const QString &serial)
{
    return {name, serial, "unknown", "unknown", "1"};
}

// A device as it starts, made anew for every input so that the values an
// earlier input wrote never decide what a later one does. The identity
// (hap.json and its keys) is made by the first and read by the others.
std::unique_ptr<HapDevice> freshDevice()
{
    static QTemporaryDir dir;
    static MemoryCredentialStore credentials;
    QString error;
    auto d = HapDevice::create(
        info("Kestrune", "BT-001"), QStringLiteral("314-15-926"), HapFileStorage(dir.filePath("hap.json")),
        {HapAccessory::thermometer(info("Sensor", "S-1"),
                                   {HapService::humiditySensor(), HapService::battery()}),
         HapAccessory::lightbulb(info("LED Strip", "LED-001"), {}, HapLightbulbColour::HueSaturation, true),
         HapAccessory::television(info("TV", "TV-1"), {{"Home Screen", 1}, {"HDMI 1", 2}}, {})},
        &error, {&credentials, {}});
    if (!d)
        qFatal("no device: %s", qPrintable(error));
    return d;
}

} // namespace

KESTRUNE_FUZZ_QT_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = Fuzz::bytes(data, size);
    const std::unique_ptr<HapDevice> device = freshDevice();
#if KESTRUNE_FUZZ_WRITE
    const auto outcome = HapCharacteristicRequests::write(*device, input);
    const auto &response = outcome.response;
#else
    const auto response = HapCharacteristicRequests::read(
        *device, input, [](int aid, int iid) { return (aid + iid) % 2 == 0; });
#endif
    if (response.status != 200 && response.status != 204 && response.status != 207 && response.status != 400)
        __builtin_trap();
    // Every answer with a body is JSON a controller can read.
    if (!response.body.isEmpty()) {
        QJsonParseError error;
        QJsonDocument::fromJson(response.body, &error);
        if (error.error != QJsonParseError::NoError)
            __builtin_trap();
    }
    return 0;
}
