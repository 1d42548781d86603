// The device API's two answers, "devices" and "devices/state", decoded into
// thermostats.

#include "FuzzSupport.h"

#include "integrations/mysa/MysaClient.h"

#include <QJsonArray>
#include <QJsonDocument>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::Reader in(data, size);
    const QByteArray devices = in.message(true);
    const QByteArray states = in.rest();
    const auto parsed = MysaClient::parseResponse(devices, states);
    if (const auto *list = std::get_if<QList<MysaDeviceState>>(&parsed)) {
        for (const MysaDeviceState &device : *list)
            if (MysaClient::uuidFor(device.deviceId) != device.id)
                __builtin_trap();
    }
    // A reading may be any JSON value.
    const QJsonDocument value = QJsonDocument::fromJson("[" + states + "]");
    if (value.isArray() && !value.array().isEmpty())
        (void)MysaClient::extractValue(value.array().first());
    return 0;
}
