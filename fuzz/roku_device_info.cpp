// A television's device-info answer: the name, serial number and power mode
// read from its XML.

#include "FuzzSupport.h"

#include "integrations/roku/RokuController.h"
#include "integrations/roku/RokuHttp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString xml = RokuHttp::decodeUtf8(Fuzz::bytes(data, size));
    const RokuDeviceInfo info = RokuController::parseDeviceInfo(xml, QStringLiteral("192.168.1.20"));
    (void)RokuController::isPowerOn(RokuController::parseXMLField(xml, QStringLiteral("power-mode")));
    if (info.ip != QStringLiteral("192.168.1.20"))
        __builtin_trap();
    return 0;
}
