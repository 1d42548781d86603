// The accessory server's HTTP request parser, fed in pieces of the sizes the
// first byte picks, requests pipelined one after the other.

#include "FuzzSupport.h"

#include "hap/HapHttpParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::Reader in(data, size);
    const size_t piece = 1 + in.byte();
    HapHttpParser parser;
    int requests = 0;
    while (!in.atEnd()) {
        parser.append(in.take(piece));
        for (;;) {
            HapHttpRequest request;
            QString error;
            const auto result = parser.next(&request, &error);
            if (result == HapHttpParser::Result::Error)
                return 0;
            if (result == HapHttpParser::Result::NeedMore)
                break;
            if (request.body.size() > HapHttpParser::MaxBodyBytes || ++requests > int(size))
                __builtin_trap();
        }
    }
    (void)parser.takeUnparsed();
    return 0;
}
