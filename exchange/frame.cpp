/*
 * Converts between payloads and wire frames and sorts decoded replies. The checksum is computed
 * before escaping and tested after un-escaping, so classifyReply needs decodeFrame's output, not
 * raw input. Escaping keeps C0 out of a frame's body, which lets the first END mark its end.
 * encodedLength must stay in step with encodeFrame, since callers check the buffer size with it
 * before encoding.
 */
#include "frame.h"

namespace {

bool isFramingByte(unsigned char byte) {
    return byte == slip::END || byte == slip::ESC;
}

// Needs room for two bytes at out.
unsigned putEscaped(unsigned char byte, unsigned char* out) {
    if (byte == slip::END) {
        out[0] = slip::ESC;
        out[1] = slip::ESC_END;
        return 2;
    }
    if (byte == slip::ESC) {
        out[0] = slip::ESC;
        out[1] = slip::ESC_ESC;
        return 2;
    }
    out[0] = byte;
    return 1;
}

}  // namespace

// Works bit by bit, high bit first: the single byte 01 shifts up to 80, then the eighth step gives
// 07. No bytes give 0.
unsigned char crc8(const unsigned char* bytes, unsigned length) {
    unsigned r = 0;
    for (unsigned i = 0; i < length; ++i) {
        r ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 0x80) ? ((r << 1) ^ 0x07) & 0xFF : (r << 1) & 0xFF;
    }
    return static_cast<unsigned char>(r);
}

unsigned encodedLength(const unsigned char* payload, unsigned length) {
    unsigned total = length + 2;
    for (unsigned i = 0; i < length; ++i)
        total += isFramingByte(payload[i]);
    // The checksum may itself need an escape. Payload C0 has checksum 4E and takes 4 bytes: DB DC
    // 4E C0.
    return total + isFramingByte(crc8(payload, length));
}

unsigned encodeFrame(const unsigned char* payload, unsigned length, unsigned char* out) {
    const unsigned char checksum = crc8(payload, length);
    unsigned written = 0;
    for (unsigned i = 0; i < length; ++i)
        written += putEscaped(payload[i], out + written);
    written += putEscaped(checksum, out + written);
    out[written++] = slip::END;
    return written;
}

// DB DC 4E C0 decodes to C0 4E. DC or DD with no ESC pending is copied as it stands, and an ESC is
// itself never written.
unsigned decodeFrame(const unsigned char* in, unsigned length, unsigned char* out) {
    unsigned written = 0;
    bool escapePending = false;
    for (unsigned i = 0; i < length; ++i) {
        const unsigned char byte = in[i];
        if (byte == slip::END)
            break;
        if (byte == slip::ESC) {
            escapePending = true;
        } else if (byte == slip::ESC_END && escapePending) {
            out[written++] = slip::END;
            escapePending = false;
        } else if (byte == slip::ESC_ESC && escapePending) {
            out[written++] = slip::ESC;
            escapePending = false;
        } else {
            // An ESC before an ordinary byte stays pending until the next
            // ESC_END or ESC_ESC.
            out[written++] = byte;
        }
    }
    return written;
}

ReplyClass classifyReply(const unsigned char* decoded, unsigned m) {
    // Must come before the checksum test, which a lone nonzero byte cannot pass.
    if (m == 1 && decoded[0] > 0x80)
        return {ReplyKind::signal, decoded[0]};
    if (crc8(decoded, m) != 0)
        return {ReplyKind::badFrame, 0};
    // Two leading bytes and the checksum are not payload: m = 5 gives 2, the length askWord
    // expects. An empty frame passes the checksum test and gives -3.
    return {ReplyKind::data, static_cast<int>(m) - 3};
}
