// An SSDP answer datagram as the search reads it: decoded, its LOCATION host
// taken, and the device-information URL built from that host.

#include "FuzzSupport.h"

#include "integrations/roku/RokuHttp.h"
#include "integrations/roku/RokuScanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = RokuHttp::decodeUtf8(Fuzz::bytes(data, size));
    const auto host = RokuScanner::parseLocation(text);
    if (!host)
        return 0;
    const QUrl url = RokuHttp::ecpUrl(*host, 8060, QStringLiteral("/query/device-info"));
    // A host the answer names may never move the request to another port or path.
    if (url.isValid()
        && (url.port() != 8060 || url.path() != QStringLiteral("/query/device-info") || !url.query().isEmpty()
            || !url.fragment().isEmpty() || !url.userInfo().isEmpty()))
        __builtin_trap();
    return 0;
}
