/*
 * Checks the frame codec step by step: the checksum, the escaping encoder with its length
 * forecast, the decoder and the sorting of decoded replies into signals, data and bad frames.
 * Tables of worked bytes pin exact results, while seeded random payloads check properties such as
 * agreement with a second checksum form and staying inside the buffers given. The last test runs
 * the whole path, from payload through encodeFrame, decodeFrame and classifyReply back to the
 * payload. The tests share helpers but no state, so they can run in any order.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Used for traces and failure messages, so that a failing random input can be copied into a table;
// the bytes C0 01 become "C0 01 ".
std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
        text += ' ';
    }
    return text;
}

unsigned char crcOf(const Bytes& bytes) {
    // An empty vector may give a null pointer here, so the empty rows also rely on crc8 reading
    // nothing at length 0.
    return crc8(bytes.data(), static_cast<unsigned>(bytes.size()));
}

// The checksum's other textbook form: a 16-bit register with the checksum in
// its high byte, each message byte shifted in from the low end, then eight
// zero bits to flush it. It shares no code with crc8.
unsigned char augmentedCrc8(const Bytes& bytes) {
    unsigned reg = 0;
    const auto shiftIn = [&reg](unsigned char byte) {
        // The eight shifts for the byte before have left the low half zero, and the XOR below
        // touches only the high half, so OR simply places the new byte.
        reg |= byte;
        for (int bit = 0; bit < 8; ++bit) {
            const bool carry = reg & 0x8000;
            reg = (reg << 1) & 0xFFFF;
            // This is the polynomial 07 lined up with the high half. For the single byte 01 the
            // register is 0100 after eight shifts; the flush brings it to 8000 after seven more,
            // and the last shift carries out and leaves 0700, so the checksum is 07.
            if (carry)
                reg ^= 0x0700;
        }
    };
    for (const unsigned char byte : bytes)
        shiftIn(byte);
    // Without the flush the last message byte would still stand in the high half without having
    // been divided.
    shiftIn(0);
    return static_cast<unsigned char>(reg >> 8);
}

// Payload bytes with the framing values and their neighbours well
// represented; uniform bytes would rarely hit them.
class PayloadSource {
public:
    // The seed fixes the sequence, so a failing run can be repeated with the same standard
    // library.
    explicit PayloadSource(unsigned seed) : engine(seed) {}

    unsigned char byte() {
        static const unsigned char special[] = {0xC0, 0xDB, 0xDC, 0xDD, 0x00, 0xFF};
        // Half of the draws come from the six special values, so C0 turns up about once in twelve
        // bytes instead of once in 256.
        if (std::uniform_int_distribution<int>(0, 1)(engine) == 0)
            return special[std::uniform_int_distribution<int>(0, 5)(engine)];
        return static_cast<unsigned char>(std::uniform_int_distribution<int>(0, 255)(engine));
    }

    Bytes bytes(std::size_t length) {
        Bytes result(length);
        for (auto& b : result)
            b = byte();
        return result;
    }

    // Both ends are included, so empty inputs are drawn as well as the longest.
    std::size_t length(std::size_t most) {
        return std::uniform_int_distribution<std::size_t>(0, most)(engine);
    }

private:
    std::mt19937 engine;
};

struct CrcCase {
    Bytes input;
    unsigned char checksum;
};

TEST(Crc8, WorkedValues) {
    // The rows 00 41 and 00 44 are there because their checksums are themselves framing values;
    // the encoder's table uses them again. By hand for 01 02: 01 gives 07, 07 xor 02 is 05, and 05
    // gives 1B.
    const CrcCase cases[] = {
        {{}, 0x00},
        {{0x01, 0x02}, 0x1B},
        {{0x01, 0x02, 0x03}, 0x48},
        {{0xC0}, 0x4E},
        {{0xDB}, 0x0F},
        {{0xC0, 0xDB, 0xDC, 0xDD}, 0x32},
        {{0x00, 0x41}, 0xC0},
        {{0x00, 0x44}, 0xDB},
        {{'a', 'b', 'c'}, 0x5F},
    };
    for (const CrcCase& row : cases) {
        SCOPED_TRACE(hex(row.input));
        EXPECT_EQ(crcOf(row.input), row.checksum);
    }
}

TEST(Crc8, CheckValueWholeAndSplit) {
    const Bytes check{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crcOf(check), 0xF4);

    // With a zero initial value the register after a prefix is the prefix's
    // checksum, so folding it into the next byte carries the computation on.
    for (std::size_t split = 1; split < check.size(); ++split) {
        SCOPED_TRACE(split);
        Bytes rest(check.begin() + static_cast<long>(split), check.end());
        // The loop stops short of the full size, so rest always has a first byte to fold into.
        rest[0] ^= crc8(check.data(), static_cast<unsigned>(split));
        EXPECT_EQ(crcOf(rest), 0xF4);
    }
}

TEST(Crc8, AgreesWithTheAugmentedRegisterForm) {
    // Covers every single byte; the random inputs below add the carry from one byte to the next.
    for (int byte = 0; byte < 256; ++byte) {
        const Bytes single{static_cast<unsigned char>(byte)};
        EXPECT_EQ(crcOf(single), augmentedCrc8(single)) << byte;
    }
    PayloadSource source(20261218);
    for (int i = 0; i < 2000; ++i) {
        const Bytes input = source.bytes(source.length(130));
        ASSERT_EQ(crcOf(input), augmentedCrc8(input)) << hex(input);
    }
}

TEST(Crc8, AFrameEndingInItsChecksumChecksToZero) {
    PayloadSource source(7);
    for (int i = 0; i < 2000; ++i) {
        Bytes frame = source.bytes(source.length(126));
        frame.push_back(crcOf(frame));
        // Before the last byte the register equals that byte, so their XOR is 0, and 0 stays 0
        // through the eight shifts.
        ASSERT_EQ(crcOf(frame), 0x00) << hex(frame);
        // With one bit flipped the XOR is 01 instead, which gives 07 whatever the frame holds, so
        // the check below cannot fail by chance.
        frame.back() ^= 0x01;
        ASSERT_NE(crcOf(frame), 0x00) << hex(frame);
    }
}

struct EncodeCase {
    const char* what;
    Bytes payload;
    Bytes wire;
};

TEST(EncodeFrame, Cases) {
    // Each wire row ends in the checksum and END. The last row takes its checksum from crcOf,
    // since what it pins is the absence of a leading END and not the value.
    const EncodeCase cases[] = {
        {"empty payload: checksum 00 and END", {}, {0x00, 0xC0}},
        {"plain bytes", {0x01, 0x02, 0x03}, {0x01, 0x02, 0x03, 0x48, 0xC0}},
        {"two plain bytes", {0x01, 0x02}, {0x01, 0x02, 0x1B, 0xC0}},
        {"END in the payload", {0xC0}, {0xDB, 0xDC, 0x4E, 0xC0}},
        {"ESC in the payload", {0xDB}, {0xDB, 0xDD, 0x0F, 0xC0}},
        {"ESC_END and ESC_ESC travel unescaped",
         {0xC0, 0xDB, 0xDC, 0xDD},
         {0xDB, 0xDC, 0xDB, 0xDD, 0xDC, 0xDD, 0x32, 0xC0}},
        {"checksum C0 is escaped", {0x00, 0x41}, {0x00, 0x41, 0xDB, 0xDC, 0xC0}},
        {"checksum DB is escaped", {0x00, 0x44}, {0x00, 0x44, 0xDB, 0xDD, 0xC0}},
        {"no END goes ahead of the frame", {0x05, 0x10},
         {0x05, 0x10, crcOf({0x05, 0x10}), 0xC0}},
    };
    for (const EncodeCase& row : cases) {
        SCOPED_TRACE(row.what);
        const auto length = static_cast<unsigned>(row.payload.size());
        unsigned char out[frameBufferSize + 8];
        // The filler reaches eight bytes beyond the frame buffer's size, and the count below
        // expects every byte behind the frame to hold it still.
        std::memset(out, 0xEE, sizeof out);

        const unsigned written = encodeFrame(row.payload.data(), length, out);

        EXPECT_EQ(Bytes(out, out + written), row.wire);
        // The forecast has to match the bytes really written, escapes in the checksum included.
        EXPECT_EQ(encodedLength(row.payload.data(), length), row.wire.size());
        EXPECT_EQ(std::count(out + written, std::end(out), 0xEE), std::end(out) - (out + written))
            << "written past the frame";
    }
}

TEST(EncodeFrame, LongestPayloadsStayInsideTheFrameBuffer) {
    // 62 bytes of END: every byte doubles, and so may the checksum.
    const Bytes ends(62, 0xC0);
    // The doubled payload takes 124 bytes, the checksum one or two and END one, which makes 127 at
    // most.
    EXPECT_LE(encodedLength(ends.data(), 62), 127u);
    // Whatever their content, 62 bytes fit.
    PayloadSource source(62);
    for (int i = 0; i < 1000; ++i) {
        const Bytes payload = source.bytes(62);
        ASSERT_LE(encodedLength(payload.data(), 62), frameBufferSize) << hex(payload);
    }
    const Bytes longer(63, 0xC0);
    // 126 for the payload, 1 for the checksum and 1 for END: the checksum of this payload needs no
    // escape. With 64 bytes the sum is 128 + 1 + 1 = 130.
    EXPECT_EQ(encodedLength(longer.data(), 63), 128u);
    const Bytes tooLong(64, 0xC0);
    EXPECT_EQ(encodedLength(tooLong.data(), 64), 130u);
}

struct DecodeCase {
    const char* what;
    Bytes input;  // the bytes handed over, their count is the length bound
    Bytes decoded;
};

TEST(DecodeFrame, Cases) {
    const DecodeCase cases[] = {
        {"ESC ESC_END is C0", {0xDB, 0xDC, 0xC0}, {0xC0}},
        {"ESC ESC_ESC is DB", {0xDB, 0xDD, 0xC0}, {0xDB}},
        {"ESC_END and ESC_ESC alone are themselves", {0xDC, 0xDD, 0xC0}, {0xDC, 0xDD}},
        {"an escape stays pending over an ordinary byte", {0xDB, 0x41, 0xDC, 0xC0},
         {0x41, 0xC0}},
        {"a second ESC keeps the escape pending", {0xDB, 0xDB, 0xDD, 0xC0}, {0xDB}},
        {"ESC then END is an empty frame", {0xDB, 0xC0}, {}},
        {"END first is an empty frame", {0xC0, 0x01, 0x02}, {}},
        {"decoding stops at the first END", {0x01, 0xC0, 0x02, 0xC0}, {0x01}},
        {"a signal reply", {0x87, 0xC0}, {0x87}},
        {"the escapes a data reply carries",
         {0x05, 0x10, 0xDB, 0xDC, 0xDB, 0xDD, 0x7F, 0xC0},
         {0x05, 0x10, 0xC0, 0xDB, 0x7F}},
        {"without END the length bound ends it", {0x01, 0x02, 0x03}, {0x01, 0x02, 0x03}},
        {"a trailing ESC without END gives nothing for it", {0x01, 0xDB}, {0x01}},
        {"nothing given, nothing decoded", {}, {}},
    };
    for (const DecodeCase& row : cases) {
        SCOPED_TRACE(row.what);
        const auto length = static_cast<unsigned>(row.input.size());
        unsigned char out[frameBufferSize];
        const unsigned m = decodeFrame(row.input.data(), length, out);
        EXPECT_EQ(Bytes(out, out + m), row.decoded);

        // Decoding onto its own input works only while the write position never passes the read
        // position. Bytes behind the decoded length may be left over from the input, so just the
        // first mInPlace are compared.
        Bytes inPlace = row.input;
        const unsigned mInPlace = decodeFrame(inPlace.data(), length, inPlace.data());
        EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + mInPlace), row.decoded);
    }
}

// A region of bytes whose last byte is followed by an inaccessible page, so
// that any access past its end faults.
class GuardedRegion {
public:
    explicit GuardedRegion(std::size_t size)
        : pageSize(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
        mapping = ::mmap(nullptr, 2 * pageSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED)
            throw std::runtime_error(std::strerror(errno));
        if (::mprotect(static_cast<unsigned char*>(mapping) + pageSize, pageSize, PROT_NONE) < 0) {
            // Saved first because munmap may change errno. The unmapping is done here since the
            // destructor does not run for an object whose constructor throws.
            const int error = errno;
            ::munmap(mapping, 2 * pageSize);
            throw std::runtime_error(std::strerror(error));
        }
        // With pages of 4096 bytes and a size of 10, start lies at offset 4086. A size of 0 puts
        // it on the inaccessible page itself, so even one access faults. The size must not exceed
        // a page, or start would lie ahead of the mapping.
        start = static_cast<unsigned char*>(mapping) + pageSize - size;
    }
    // A copy would unmap the same pages a second time.
    GuardedRegion(const GuardedRegion&) = delete;
    GuardedRegion& operator=(const GuardedRegion&) = delete;
    ~GuardedRegion() { ::munmap(mapping, 2 * pageSize); }

    unsigned char* data() const { return start; }

private:
    std::size_t pageSize;
    void* mapping;
    unsigned char* start;
};

TEST(DecodeFrame, StaysInsideTheBytesGiven) {
    PayloadSource source(1055);
    for (int i = 0; i < 3000; ++i) {
        Bytes input = source.bytes(source.length(frameBufferSize));
        // Most inputs carry no END, so the length bound alone must stop it.
        if (i % 4 != 0)
            std::replace(input.begin(), input.end(), static_cast<unsigned char>(0xC0),
                         static_cast<unsigned char>(0x41));
        SCOPED_TRACE(hex(input));
        const auto length = static_cast<unsigned>(input.size());

        GuardedRegion in(input.size());
        std::copy(input.begin(), input.end(), in.data());
        // Exactly as large as the input, so a decoder that wrote more bytes than it was given
        // would fault here.
        GuardedRegion out(input.size());
        // This decoding has to come first, because the in-place one below overwrites the input.
        const unsigned m = decodeFrame(in.data(), length, out.data());
        ASSERT_LE(m, length);

        // In place, at the very end of the region.
        const unsigned mInPlace = decodeFrame(in.data(), length, in.data());
        ASSERT_EQ(mInPlace, m);
        ASSERT_TRUE(std::equal(out.data(), out.data() + m, in.data()));
    }
}

TEST(DecodeFrame, BytesAfterTheLengthAreNeverRead) {
    // The same four bytes without END, followed by different bytes.
    const Bytes given{0x01, 0xDB, 0x02, 0x03};
    // The DB is still pending when the bound is reached, so a decoder reading on would turn DC
    // into C0 or DD into DB, take C0 as the end, or add the 41. The same three bytes for all four
    // values show that it stopped at the bound.
    for (const unsigned char after : {0xC0, 0xDC, 0xDD, 0x41}) {
        SCOPED_TRACE(static_cast<int>(after));
        Bytes buffer = given;
        buffer.insert(buffer.end(), 8, after);
        unsigned char out[16];
        const unsigned m = decodeFrame(buffer.data(), 4, out);
        EXPECT_EQ(Bytes(out, out + m), (Bytes{0x01, 0x02, 0x03}));
    }
}

struct ClassifyCase {
    const char* what;
    Bytes decoded;
    ReplyKind kind;
    int value;  // the code or the payload length; unused for a bad frame
};

Bytes withChecksum(Bytes bytes) {
    bytes.push_back(crcOf(bytes));
    return bytes;
}

TEST(ClassifyReply, Cases) {
    // For data the expected value is the decoded length less two header bytes and one checksum.
    // That is why short frames that pass the checksum give negative values: -3 for an empty frame,
    // -2 for the lone 00, -1 for 87 with its checksum. The 127 bytes of the longest reply give
    // 124.
    const ClassifyCase cases[] = {
        {"ACK", {0x87}, ReplyKind::signal, 135},
        {"the lowest signal byte", {0x81}, ReplyKind::signal, 129},
        {"an untabled code is a signal all the same", {0xFF}, ReplyKind::signal, 255},
        {"EER from a module", {0x83}, ReplyKind::signal, 131},
        {"80 is no signal", {0x80}, ReplyKind::badFrame, 0},
        {"a low single byte is no signal", {0x05}, ReplyKind::badFrame, 0},
        {"a signal with a checksum is a degenerate data reply", withChecksum({0x87}),
         ReplyKind::data, -1},
        {"the single byte 00 passes the test", {0x00}, ReplyKind::data, -2},
        {"an empty frame passes the test", {}, ReplyKind::data, -3},
        {"header and checksum only", withChecksum({0x05, 0x10}), ReplyKind::data, 0},
        {"a two-byte payload", withChecksum({0x05, 0x10, 0xAA, 0xBB}), ReplyKind::data, 2},
        {"framing values in the payload", withChecksum({0x05, 0x10, 0xC0, 0xDB}),
         ReplyKind::data, 2},
        {"the header is not compared with anything", withChecksum({0x77, 0x66, 0x01}),
         ReplyKind::data, 1},
        {"the longest data reply", withChecksum(Bytes(126, 0x5A)), ReplyKind::data, 124},
        {"a wrong checksum", {0x05, 0x10, 0xAA, 0x00}, ReplyKind::badFrame, 0},
        {"two signal bytes", {0x87, 0x87}, ReplyKind::badFrame, 0},
    };
    for (const ClassifyCase& row : cases) {
        SCOPED_TRACE(row.what);
        const ReplyClass outcome =
            classifyReply(row.decoded.data(), static_cast<unsigned>(row.decoded.size()));
        EXPECT_EQ(outcome.kind, row.kind);
        if (row.kind != ReplyKind::badFrame) {
            EXPECT_EQ(outcome.value, row.value);
        }
    }
}

// A request frame carries no header, so two header bytes in front of the
// payload turn it into the data reply a device would send back.
TEST(FrameCodec, RoundTripGivesThePayloadBack) {
    PayloadSource source(4242);
    for (int i = 0; i < 20000; ++i) {
        // 124 bytes of payload and two of header make 126, the most the frame array below is sized
        // for.
        const Bytes payload = source.bytes(source.length(124));
        Bytes reply = source.bytes(2);
        reply.insert(reply.end(), payload.begin(), payload.end());
        SCOPED_TRACE(hex(reply));
        const auto n = static_cast<unsigned>(reply.size());

        // Room for the worst case: 126 doubled bytes, two for an escaped checksum and one for END,
        // 255 in all.
        unsigned char frame[2 * 126 + 3];
        const unsigned wire = encodeFrame(reply.data(), n, frame);
        ASSERT_EQ(wire, encodedLength(reply.data(), n));
        // END appears once, at the end.
        ASSERT_EQ(std::find(frame, frame + wire, 0xC0), frame + wire - 1);

        const unsigned m = decodeFrame(frame, wire, frame);
        // The decoded frame still carries its checksum, hence one byte more than was encoded. It
        // therefore has at least three bytes and cannot be taken for a one-byte signal.
        ASSERT_EQ(m, n + 1);
        const ReplyClass outcome = classifyReply(frame, m);
        ASSERT_EQ(outcome.kind, ReplyKind::data);
        ASSERT_EQ(outcome.value, static_cast<int>(payload.size()));
        ASSERT_EQ(Bytes(frame + 2, frame + 2 + payload.size()), payload);
    }
}

}  // namespace
