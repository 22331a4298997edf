// Any byte string: the reader never crashes; whatever it accepts, it writes back as compact
// JSON that reads to the same value and writes to the same text again.
#include "json_reader.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace merlon::json;
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    ParseError error;
    const auto value = parse(text, &error);
    if (!value) {
        if (error.reason.isEmpty() || error.offset < 0 || error.offset > text.size())
            __builtin_trap();
        return 0;
    }
    const QByteArray compact = value->toCompactJson();
    const auto again = parse(compact);
    if (!again || !(*again == *value) || again->toCompactJson() != compact)
        __builtin_trap();
    return 0;
}
