// Arbitrary bytes through decodeFrame and classifyReply, decoded both into a
// separate buffer and in place, and a round trip through encodeFrame.
//
// Every buffer is a heap block of exactly the size handed to the codec, so
// that AddressSanitizer reports a read or write one byte past it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "frame.h"
#include "fuzz_check.h"

namespace {

std::unique_ptr<unsigned char[]> copyOf(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<unsigned char[]> copy(new unsigned char[size == 0 ? 1 : size]);
    if (size > 0)
        std::memcpy(copy.get(), data, size);
    return copy;
}

// Decoded length and contents by the unescaping rules, written out plainly
// as the reference the codec is held to.
unsigned referenceDecode(const unsigned char* in, unsigned length, unsigned char* out) {
    unsigned written = 0;
    bool escapePending = false;
    for (unsigned i = 0; i < length && in[i] != slip::END; ++i) {
        const unsigned char byte = in[i];
        if (byte == slip::ESC) {
            escapePending = true;
        } else if (escapePending && (byte == slip::ESC_END || byte == slip::ESC_ESC)) {
            out[written++] = byte == slip::ESC_END ? slip::END : slip::ESC;
            escapePending = false;
        } else {
            out[written++] = byte;
        }
    }
    return written;
}

void checkClassification(const unsigned char* decoded, unsigned m, const ReplyClass& outcome) {
    if (m == 1 && decoded[0] > 0x80) {
        require(outcome.kind == ReplyKind::signal && outcome.value == decoded[0]);
        return;
    }
    const bool checksumPasses = crc8(decoded, m) == 0;
    if (!checksumPasses) {
        require(outcome.kind == ReplyKind::badFrame);
        return;
    }
    require(outcome.kind == ReplyKind::data && outcome.value == static_cast<int>(m) - 3);
}

void checkRoundTrip(const std::uint8_t* data, std::size_t size) {
    // 62 bytes is the longest payload that fits the frame buffer whatever
    // its content.
    const unsigned length = size < 62 ? static_cast<unsigned>(size) : 62;
    const auto payload = copyOf(data, length);
    const unsigned wire = encodedLength(payload.get(), length);
    require(wire >= length + 2 && wire <= 2 * length + 3 && wire <= frameBufferSize);

    const std::unique_ptr<unsigned char[]> frame(new unsigned char[wire]);
    require(encodeFrame(payload.get(), length, frame.get()) == wire);
    require(frame[wire - 1] == slip::END);
    require(std::memchr(frame.get(), slip::END, wire - 1) == nullptr);

    const std::unique_ptr<unsigned char[]> decoded(new unsigned char[wire]);
    const unsigned m = decodeFrame(frame.get(), wire, decoded.get());
    require(m == length + 1);
    require(length == 0 || std::memcmp(decoded.get(), payload.get(), length) == 0);
    require(decoded[length] == crc8(payload.get(), length));
    const ReplyClass outcome = classifyReply(decoded.get(), m);
    require(outcome.kind == ReplyKind::data && outcome.value == static_cast<int>(length) - 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The link never hands the codec more than its frame buffer, but the
    // codec itself takes any length.
    const unsigned length = static_cast<unsigned>(size);

    const auto input = copyOf(data, size);
    const auto separate = copyOf(data, size);  // overwritten by the decoder
    const unsigned mSeparate = decodeFrame(input.get(), length, separate.get());
    require(std::memcmp(input.get(), data, size) == 0);

    const auto inPlace = copyOf(data, size);
    const unsigned mInPlace = decodeFrame(inPlace.get(), length, inPlace.get());

    const auto reference = copyOf(data, size);
    const unsigned mReference = referenceDecode(input.get(), length, reference.get());

    const void* firstEnd = std::memchr(data, slip::END, size);
    const unsigned beforeEnd = firstEnd == nullptr
        ? length
        : static_cast<unsigned>(static_cast<const std::uint8_t*>(firstEnd) - data);
    require(mReference <= beforeEnd);
    require(mSeparate == mReference && mInPlace == mReference);
    require(std::memcmp(separate.get(), reference.get(), mReference) == 0);
    require(std::memcmp(inPlace.get(), reference.get(), mReference) == 0);

    const ReplyClass fromSeparate = classifyReply(separate.get(), mSeparate);
    const ReplyClass fromInPlace = classifyReply(inPlace.get(), mInPlace);
    require(fromSeparate.kind == fromInPlace.kind && fromSeparate.value == fromInPlace.value);
    checkClassification(reference.get(), mReference, fromSeparate);

    checkRoundTrip(data, size);
    return 0;
}
