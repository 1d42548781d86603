// The bodies of the title and positions posts, each read back the way the
// page reads it. The first byte picks the route.

#include "FuzzSupport.h"
#include "WebFixture.h"

#include "publishing/JsonText.h"

#include <QJsonDocument>

KESTRUNE_FUZZ_QT_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::Reader in(data, size);
    const bool title = !(in.byte() & 1);
    const QByteArray body = in.rest();
    (void)JsonText::stringMember(QStringLiteral("title"), QString::fromUtf8(body));

    Fuzz::WebFixture web;
    const QString path = title ? QStringLiteral("/api/title") : QStringLiteral("/api/floorplan/positions");
    const QString header =
        QStringLiteral("POST %1 HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: %2")
            .arg(path)
            .arg(body.size());
    const auto posted = web.server.handleHTTPRequest(header, body);
    const auto read = web.server.handleHTTPRequest(QStringLiteral("GET %1 HTTP/1.1").arg(path), {});
    if (!posted || !read)
        __builtin_trap();
    // The title answer is built by hand: it must stay JSON whatever was posted.
    if (title) {
        QJsonParseError error;
        QJsonDocument::fromJson(read->body, &error);
        if (error.error != QJsonParseError::NoError)
            __builtin_trap();
    }
    return 0;
}
