// The helper's request reader on any byte stream, cut into pieces as a socket
// would deliver it (the first byte picks the piece size). Properties:
//  - every line handed out is at most the limit and holds no '\n';
//  - the concatenated lines and line ends reproduce the input's lines exactly
//    (nothing dropped, nothing split) up to the first over-long line;
//  - an over-long line ends the stream: nothing after it is ever handed out;
//  - a line that parses as a request has an integer id.
#include "request_reader.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

using namespace tunneld;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    constexpr qsizetype kMax = 64;
    const qsizetype chunk = 1 + data[0] % 97;
    const QByteArray input(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    // What a correct reader must produce: the input's lines, trimmed, until
    // the first one over the limit (or a tail without a line end over it).
    QList<QByteArray> expected;
    bool expectTooLong = false;
    {
        qsizetype start = 0;
        for (;;) {
            const qsizetype nl = input.indexOf('\n', start);
            const qsizetype len = (nl < 0 ? input.size() : nl) - start;
            if (len > kMax) {
                expectTooLong = true;
                break;
            }
            if (nl < 0)
                break;
            expected << input.mid(start, len).trimmed();
            start = nl + 1;
        }
    }

    RequestReader reader(kMax);
    QList<QByteArray> got;
    bool tooLong = false;
    qsizetype pos = 0;
    QByteArray line;
    for (;;) {
        const auto status = reader.next(line);
        if (status == RequestReader::Status::Line) {
            if (line.size() > kMax || line.contains('\n'))
                __builtin_trap();
            got << line;
            const auto parsed = parseRequest(line);
            if (const auto *r = std::get_if<Request>(&parsed)) {
                const double id = r->id.toDouble();
                if (!r->id.isDouble() || std::floor(id) != id)
                    __builtin_trap();
            }
            continue;
        }
        if (status == RequestReader::Status::TooLong) {
            tooLong = true;
            if (reader.room() != 0 || reader.next(line) != RequestReader::Status::TooLong)
                __builtin_trap();
            break;
        }
        if (pos >= input.size())
            break;
        if (reader.room() <= 0)
            __builtin_trap(); // NeedMore must leave room, or the stream would stall
        pos += reader.feed(QByteArrayView(input).sliced(pos, std::min({chunk, reader.room(), input.size() - pos})));
    }
    if (got != expected || tooLong != expectTooLong)
        __builtin_trap();
    return 0;
}
