// GET request targets through the dashboard's routes: path, query splitting,
// percent-decoding and the history window words.

#include "FuzzSupport.h"
#include "WebFixture.h"

#include "publishing/RouteParsing.h"

KESTRUNE_FUZZ_QT_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString target = QString::fromUtf8(Fuzz::bytes(data, size));
    const RouteParsing::Target split = RouteParsing::splitURI(target);
    (void)RouteParsing::percentDecoded(split.path);
    for (auto it = split.query.cbegin(); it != split.query.cend(); ++it) {
        (void)RouteParsing::percentDecoded(it.value());
        (void)RouteParsing::timeRange(it.value());
    }
    Fuzz::WebFixture web;
    (void)web.server.handleHTTPRequest(
        QStringLiteral("GET ") + target + QStringLiteral(" HTTP/1.1\r\nHost: hub"), {});
    return 0;
}
