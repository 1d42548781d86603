// The pairing file hap.json: decoded strictly, and whatever decodes must
// decode again from its own encoding.

#include "FuzzSupport.h"

#include "hap/HapConfiguration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QString error;
    const auto config = HapConfiguration::decode(Fuzz::bytes(data, size), &error);
    if (!config)
        return 0;
    const auto again = HapConfiguration::decode(config->encode(true), &error);
    if (!again || again->deviceId != config->deviceId || again->pairings != config->pairings
        || again->aidForSerialNumber != config->aidForSerialNumber || again->lastAid != config->lastAid)
        __builtin_trap();
    return 0;
}
