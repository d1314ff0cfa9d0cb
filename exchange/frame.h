// Wire frames: payload, CRC-8 checksum, SLIP byte stuffing, one END.
// Pure functions over caller-owned buffers; nothing here allocates.
#pragma once

namespace slip {
constexpr unsigned char END = 0xC0;
constexpr unsigned char ESC = 0xDB;
constexpr unsigned char ESC_END = 0xDC;
constexpr unsigned char ESC_ESC = 0xDD;
}  // namespace slip

// Size of the buffer a frame is built or received in.
constexpr unsigned frameBufferSize = 128;

// CRC-8: width 8, poly 0x07, init 0x00, refin/refout false, xorout 0x00.
// Check value over "123456789" is 0xF4. A frame ending in its own checksum
// has a CRC of 0x00 over all of its bytes.
unsigned char crc8(const unsigned char* bytes, unsigned length);

// Every payload up to this length fits the frame buffer whatever its bytes:
// each may double, and the checksum with END takes at most three more.
constexpr unsigned alwaysFittingPayload = (frameBufferSize - 3) / 2;

// Wire length of the frame encodeFrame would write for this payload:
// length + 2 plus one per framing byte among payload and checksum.
unsigned encodedLength(const unsigned char* payload, unsigned length);

// Writes escaped payload, escaped checksum and END to out; returns the wire
// length. out must hold encodedLength(payload, length) bytes.
unsigned encodeFrame(const unsigned char* payload, unsigned length, unsigned char* out);

// Un-escapes in[0..] up to the first END or the end of the `length` bytes
// given, whichever comes first; returns the decoded length. The output never
// runs ahead of the input, so out may equal in.
unsigned decodeFrame(const unsigned char* in, unsigned length, unsigned char* out);

enum class ReplyKind { signal, badFrame, data };

struct ReplyClass {
    ReplyKind kind;
    // signal: the code; data: payload length m - 3 (negative for m < 3),
    // the payload starting at decoded byte 2; badFrame: unused.
    int value;
};

// A single byte above 0x80 is a signal; anything else must pass the
// checksum test to be a data reply.
ReplyClass classifyReply(const unsigned char* decoded, unsigned m);
