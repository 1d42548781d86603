// TLV8 decoding, and that whatever decodes survives its own encoding.

#include "FuzzSupport.h"

#include "hap/Tlv8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto decoded = Tlv8::decode(Fuzz::bytes(data, size));
    if (!decoded)
        return 0;
    (void)decoded->value(HapTlvType::State);
    (void)decoded->byteValue(HapTlvType::Method);
    // Items of one type must be divided by a separator to stay apart; only
    // such lists are expected to survive their encoding.
    for (qsizetype i = 1; i < decoded->items().size(); ++i) {
        if (decoded->items()[i].type == decoded->items()[i - 1].type)
            return 0;
    }
    const auto again = Tlv8::decode(decoded->encode());
    if (!again || again->items().size() != decoded->items().size())
        __builtin_trap();
    for (qsizetype i = 0; i < again->items().size(); ++i) {
        if (again->items()[i].type != decoded->items()[i].type
            || again->items()[i].value != decoded->items()[i].value)
            __builtin_trap();
    }
    return 0;
}
