// The decoder of answer bodies: bytes as they came on the wire, their Content-Encoding and the
// largest body accepted. Whatever arrives, a body read is never larger than the bound and a
// refused one holds nothing; a plain body is taken as it is; a larger bound reads a body the
// same; and what zlib compresses (gzip, the zlib format, the bare stream, gzip members one after
// another) reads back as it was, while a compressed stream cut short is never read.
//
// Input: one selector byte, then the body. Its low three bits pick the coding, the next two the
// bound, the next two how the body is compressed for the round trip.
#include "BoundedTransfer.h"
#include "Compressed.h"
#include "FuzzInput.h"

namespace {

const QByteArray codings[] = {"", "identity", "gzip", "x-gzip", "deflate", " Deflate ", "br", "GZIP"};
const qint64 bounds[] = {0, 64, 4096, 64 * 1024};
// Above the longest input the fuzzer gives (64 KiB), so that a body it sends always fits.
constexpr qint64 roomy = 128 * 1024;

void checkOne(const QByteArray &raw, const QByteArray &coding, qint64 bound) {
    using Status = DecodedBody::Status;
    const DecodedBody body = decodeAnswerBody(raw, coding, bound);
    if (body.status == Status::ok)
        fuzz::require(body.bytes.size() <= bound, "a body read is within its bound");
    else
        fuzz::require(body.bytes.isEmpty(), "a refused body holds nothing");

    const QByteArray name = coding.trimmed().toLower();
    if (name.isEmpty() || name == "identity") {
        fuzz::require(body.status == (raw.size() <= bound ? Status::ok : Status::tooLarge),
                      "a plain body is refused only for its size");
        fuzz::require(body.status != Status::ok || body.bytes == raw, "a plain body is taken as it is");
    } else if (name != "gzip" && name != "x-gzip" && name != "deflate") {
        fuzz::require(body.status == Status::unreadable, "an unknown coding is unreadable");
    }

    if (body.status == Status::ok && bound < roomy) {
        const DecodedBody wider = decodeAnswerBody(raw, coding, roomy);
        fuzz::require(wider.status == Status::ok && wider.bytes == body.bytes,
                      "a larger bound reads a body the same");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const fuzz::Split input = fuzz::split(data, size);
    const QByteArray rest = input.rest.toByteArray();
    const QByteArray &coding = codings[input.selector & 7];
    const qint64 bound = bounds[(input.selector >> 3) & 3];

    // The input as a body from the wire.
    checkOne(rest, coding, bound);

    // The input as the plain body that a server compressed.
    using Status = DecodedBody::Status;
    const int level = rest.isEmpty() ? 6 : uint8_t(rest.back()) % 10;
    QByteArray wire;
    QByteArray as;
    switch ((input.selector >> 5) & 3) {
    case 0:
        wire = compressed(rest, 16 + MAX_WBITS, level);
        as = "gzip";
        break;
    case 1:
        wire = compressed(rest, MAX_WBITS, level);
        as = "deflate";
        break;
    case 2:
        wire = compressed(rest, -MAX_WBITS, level);
        as = "deflate";
        break;
    default: {
        // Two gzip members one after another.
        const qsizetype half = rest.size() / 2;
        wire = compressed(rest.first(half), 16 + MAX_WBITS, level) +
               compressed(rest.sliced(half), 16 + MAX_WBITS, level);
        as = "gzip";
        break;
    }
    }
    fuzz::require(!wire.isEmpty(), "zlib compresses the input");
    const DecodedBody back = decodeAnswerBody(wire, as, roomy);
    fuzz::require(back.status == Status::ok && back.bytes == rest, "a compressed body reads back as it was");
    checkOne(wire, as, bound);

    // A gzip or zlib stream without its last byte lacks part of its check: never read.
    if (((input.selector >> 5) & 3) < 2 && !wire.isEmpty())
        fuzz::require(decodeAnswerBody(wire.chopped(1), as, roomy).status != Status::ok,
                      "a stream cut short is not read");
    return 0;
}
