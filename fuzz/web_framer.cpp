// The web server's request framer, fed in pieces of the sizes the first byte
// picks, and the header lookups the routes use on what it framed.

#include "FuzzSupport.h"

#include "publishing/WebServerFramer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::Reader in(data, size);
    const size_t piece = 1 + in.byte();
    WebServerFramer::Limits limits;
    limits.maxHeaderBytes = 2048;
    limits.maxBodyBytes = 4096;
    WebServerFramer framer(limits);
    auto state = WebServerFramer::State::incomplete;
    while (!in.atEnd())
        state = framer.append(in.take(piece));
    if (state != WebServerFramer::State::complete)
        return 0;
    const QString &header = framer.header();
    const qint64 length = WebServerFramer::parseContentLength(header);
    if (length < 0 || length > limits.maxBodyBytes || framer.body().size() != length)
        __builtin_trap();
    (void)WebServerFramer::headerValue(QStringLiteral("Content-Type"), header);
    (void)WebServerFramer::headerValue(QStringLiteral("host"), header);
    return 0;
}
