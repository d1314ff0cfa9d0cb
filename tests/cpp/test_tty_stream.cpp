// The tty link's non-blocking reader of stream frames.

#include "pty_fixture.h"
#include "syscall_seam.h"

#include <algorithm>

namespace {

using seam::Call;

// Bytes fed into the pty come back out of the link's readData, at most one frame per call, and the
// tests compare what a call reported with what was fed. The reader keeps bytes it has read but not
// handed out in a buffer that lives across calls, so the order of feeding and taking is part of
// each case. Outputs are preset, tag and count to this value, because a result of 0 does not tell
// an idle line from a frame without samples. Some tests also cut short or fail a read to control
// what the buffer holds.
constexpr unsigned notSet = 0xDEAD;
// Fills the sample array before a call. None of the sample bytes sent here is 0xEE, so a byte that
// the reader wrote shows up.
constexpr unsigned char untouched = 0xEE;

// Decoded byte 0 of a stream frame: tag in bits 0-4, sequence in bits 5-6.
unsigned char head(unsigned tag, unsigned sequence) {
    // The shift binds tighter than the or: head(7, 1) is 0x07 | 0x20 = 0x27. Nothing is masked, so
    // a tag above 31 would run into the sequence bits.
    return static_cast<unsigned char>(tag | sequence << 5);
}

// The header takes two bytes, the second one 0 here, so samples start at the third decoded byte.
// Checksum, escapes and END come from frameOf.
Bytes streamFrame(unsigned tag, unsigned sequence, const Bytes& sampleBytes) {
    return frameOf(concat({head(tag, sequence), 0x00}, sampleBytes));
}

// One call of readData with every output preset, so that untouched outputs
// show.
struct Taken {
    // Whole samples in the frame, 131 for a frame dropped as unreadable, or 0 or -1 when no usable
    // frame came.
    int result;
    unsigned tag = notSet;
    unsigned count = notSet;
    unsigned short samples[BaseRS485::bufferSize / 2];

    // Gives the samples as raw bytes in memory order, which also shows an odd trailing byte that
    // belongs to no whole sample. The length must stay within the array.
    Bytes sampleBytes(std::size_t length) const {
        const auto* bytes = reinterpret_cast<const unsigned char*>(samples);
        return Bytes(bytes, bytes + length);
    }
    // The first offset bytes are compared with themselves, so only the tail is really tested. An
    // offset beyond the array would make the unsigned subtraction wrap.
    bool samplesUntouchedFrom(std::size_t offset) const {
        return sampleBytes(sizeof samples) == concat(sampleBytes(offset),
                                                     Bytes(sizeof samples - offset, untouched));
    }
};

class StreamReader : public PtyTest {
protected:
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here before a link is opened on a pty that may not exist.
    void SetUp() override {
        PtyTest::SetUp();
        if (!HasFatalFailure())
            link = openLink();
    }

    // The capacity is in bytes, not samples; the default covers the whole array.
    Taken take(unsigned capacity = sizeof(Taken::samples)) {
        Taken taken;
        std::memset(taken.samples, untouched, sizeof taken.samples);
        taken.result = link->readData(taken.tag, taken.count, taken.samples, capacity);
        return taken;
    }

    // Tells a call that handed out nothing from one that returned a frame, whatever the result
    // was: even a result of 131 must leave the outputs alone.
    void expectNothingReported(const Taken& taken) {
        EXPECT_EQ(taken.tag, notSet);
        EXPECT_EQ(taken.count, notSet);
        EXPECT_TRUE(taken.samplesUntouchedFrom(0));
    }

    // Opened anew for each test, so the reader's buffer and count start empty.
    std::unique_ptr<BaseRS485> link;
};

TEST_F(StreamReader, IdleLineGivesNothing) {
    const Taken taken = take();
    EXPECT_EQ(taken.result, 0);
    expectNothingReported(taken);
}

// A hang-up looks like an idle line to readData, whereas a transaction on a dead line throws
// ErrFatal.
TEST_F(StreamReader, DeadLineGivesNothingAndThrowsNothing) {
    closeMaster();
    const Taken taken = take();
    EXPECT_EQ(taken.result, 0);
    expectNothingReported(taken);
}

TEST_F(StreamReader, HalfAFrameIsCompletedByALaterCall) {
    // The long frame is split beyond the 32 bytes after which the reader
    // stops reading: the next call must still read the rest.
    for (const std::size_t sampleCount : {2u, 20u}) {
        SCOPED_TRACE(sampleCount);
        Bytes sampleBytes;
        for (std::size_t i = 0; i < 2 * sampleCount; ++i)
            sampleBytes.push_back(static_cast<unsigned char>(i + 1));
        const Bytes frame = streamFrame(7, 1, sampleBytes);
        // The last four bytes are held back. For 20 samples that is 40 of 44 bytes, so the reader
        // already holds more than 32 and yet has no END.
        const std::size_t half = frame.size() - 4;

        feed(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(half)));
        const Taken early = take();
        EXPECT_EQ(early.result, 0);
        expectNothingReported(early);

        feed(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(half), frame.end()));
        const Taken taken = take();
        EXPECT_EQ(taken.result, static_cast<int>(sampleCount));
        EXPECT_EQ(taken.tag, 7u);
        EXPECT_EQ(taken.sampleBytes(sampleBytes.size()), sampleBytes);
        // Both rounds send sequence 1, so the second one starts from a fresh buffer and count.
        link->resetData();
    }
}

TEST_F(StreamReader, TwoFramesFromOneReadComeOutOfTwoCalls) {
    feed(concat(streamFrame(3, 1, {0x11, 0x22}), streamFrame(4, 2, {0x33, 0x44, 0x55, 0x66})));

    const Taken first = take();
    EXPECT_EQ(first.result, 1);
    EXPECT_EQ(first.tag, 3u);
    EXPECT_EQ(first.count, 1u);
    // The bytes 11 22 are copied as they stand, so on a little-endian host they read as 0x2211.
    EXPECT_EQ(first.samples[0], 0x2211);
    // With nothing left on the tty, the second call can be served only from the reader's buffer.
    // Otherwise it might pass by reading again.
    ASSERT_EQ(slaveQueued(), 0u) << "the second frame must already be in the reader";

    const Taken second = take();
    EXPECT_EQ(second.result, 2);
    EXPECT_EQ(second.tag, 4u);
    EXPECT_EQ(second.count, 2u);
    EXPECT_EQ(second.samples[0], 0x4433);
    EXPECT_EQ(second.samples[1], 0x6655);

    EXPECT_EQ(take().result, 0);
}

// The count advances by the distance between sequence numbers modulo 4. From 0, the sequences 1,
// 3, 0, 0 add 1, 2, 1 and 0, giving 1, 3, 4, 4; a repeated number adds nothing.
TEST_F(StreamReader, SequenceNumbersAdvanceTheCountAfterReset) {
    // A frame and the start of another, both dropped by the reset.
    feed(concat(streamFrame(0, 2, {}), {0x05, 0x06}));
    EXPECT_EQ(take().count, 2u);
    // Both effects matter below: a count left at 2 would go to 5 on sequence 1, and the leftover
    // 05 06 would spoil the checksum of the next frame.
    link->resetData();

    const unsigned sequences[] = {1, 3, 0, 0};
    const unsigned counts[] = {1, 3, 4, 4};
    Bytes frames;
    for (unsigned sequence : sequences)
        frames = concat(frames, streamFrame(9, sequence, {0xAB, 0xCD}));
    feed(frames);
    for (unsigned i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Taken taken = take();
        EXPECT_EQ(taken.result, 1);
        EXPECT_EQ(taken.tag, 9u);
        EXPECT_EQ(taken.count, counts[i]);
    }
}

// The result counts whole samples in the frame, while copied is the smaller of its sample bytes
// and the capacity. The two are independent: six bytes with a capacity of 3 give result 3 and
// three bytes copied.
struct SampleCase {
    const char* name;
    Bytes sampleBytes;
    unsigned capacity;
    int result;
    std::size_t copied;
};

// Found by GoogleTest through the argument's namespace, so a failing case prints its name instead
// of a dump of the struct.
void PrintTo(const SampleCase& row, std::ostream* out) { *out << row.name; }

class StreamSamples : public StreamReader, public ::testing::WithParamInterface<SampleCase> {};

TEST_P(StreamSamples, WholeSamplesCountedBytesCopiedUpToCapacity) {
    const SampleCase& row = GetParam();
    feed(streamFrame(21, 1, row.sampleBytes));
    const Taken taken = take(row.capacity);
    EXPECT_EQ(taken.result, row.result);
    EXPECT_EQ(taken.tag, 21u);
    EXPECT_EQ(taken.count, 1u);
    EXPECT_EQ(taken.sampleBytes(row.copied),
              Bytes(row.sampleBytes.begin(),
                    row.sampleBytes.begin() + static_cast<std::ptrdiff_t>(row.copied)));
    // Guards the far side of the limit: nothing may be written past the copied bytes, even where
    // the frame had more.
    EXPECT_TRUE(taken.samplesUntouchedFrom(row.copied));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, StreamSamples,
    ::testing::Values(
        SampleCase{"NoSamples", {}, 32, 0, 0},
        SampleCase{"OneOddByte", {0x12}, 32, 0, 1},
        SampleCase{"OddTrailingByteCopiedNotCounted", {0x12, 0x34, 0x56}, 32, 1, 3},
        SampleCase{"CapacityCountsBytes", {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, 3, 3, 3},
        SampleCase{"ZeroCapacity", {0x12, 0x34}, 0, 1, 0}),
    [](const ::testing::TestParamInfo<SampleCase>& info) { return std::string(info.param.name); });

TEST_F(StreamReader, BadChecksumDropsTheFrameAndTheNextCallGoesOn) {
    Bytes corrupt = streamFrame(5, 3, {0x01, 0x02});
    // The byte before END belongs to the checksum, so flipping a bit there leaves the framing
    // intact and makes only the check fail.
    corrupt[corrupt.size() - 2] ^= 0x01;
    feed(concat(corrupt, streamFrame(6, 1, {0x03, 0x04})));

    const Taken dropped = take();
    EXPECT_EQ(dropped.result, 131);
    expectNothingReported(dropped);

    const Taken next = take();
    EXPECT_EQ(next.result, 1);
    EXPECT_EQ(next.tag, 6u);
    // Had sequence 3 been counted, the count would have gone to 3 and then, on sequence 1, to 5.
    EXPECT_EQ(next.count, 1u) << "the dropped frame must not have moved the count";
    EXPECT_EQ(next.samples[0], 0x0403);
}

TEST_F(StreamReader, EndBytesAheadOfAFrameOnlySeparate) {
    feed(concat({0xC0, 0xC0}, streamFrame(2, 1, {0x01, 0x02})));
    const Taken taken = take();
    EXPECT_EQ(taken.result, 1);
    EXPECT_EQ(taken.tag, 2u);
    EXPECT_EQ(taken.count, 1u);
    EXPECT_EQ(taken.samples[0], 0x0201);

    // An END on its own, then the frame in a later read.
    feed({0xC0});
    // The lone END must not count as an empty frame, nor stay in the way of the frame that
    // follows.
    EXPECT_EQ(take().result, 0);
    feed(streamFrame(3, 2, {0x05, 0x06}));
    const Taken later = take();
    EXPECT_EQ(later.result, 1);
    EXPECT_EQ(later.tag, 3u);
    EXPECT_EQ(later.count, 2u);
}

// The results agree with (decoded length - 3) / 2 rounded toward zero, the 3 being header and
// checksum: lengths 0 and 1 give -1, length 2 gives 0.
TEST_F(StreamReader, DegenerateFramesReportNothingAndLeaveTheCount) {
    // An empty frame (ESC, END), a lone 00, and a byte with its checksum:
    // all pass the checksum test, none holds a header.
    const std::vector<std::pair<Bytes, int>> degenerate = {
        {{0xDB, 0xC0}, -1}, {{0x00, 0xC0}, -1}, {frameOf({head(10, 2)}), 0}};
    for (const auto& [frame, result] : degenerate) {
        SCOPED_TRACE(hexBytes(frame));
        feed(frame);
        const Taken taken = take();
        EXPECT_EQ(taken.result, result);
        expectNothingReported(taken);
    }
    feed(streamFrame(1, 1, {}));
    // The two-byte case carried sequence 2. Had it been counted, sequence 1 would now give 5.
    EXPECT_EQ(take().count, 1u);
}

TEST_F(StreamReader, FullBufferWithoutEndIsDroppedAndReportedOnce) {
    feed(Bytes(BaseRS485::bufferSize, 0x55));
    const Taken dropped = take();
    EXPECT_EQ(dropped.result, 131);
    expectNothingReported(dropped);
    // Emptying the buffer is what lets the reader go on; a full one would leave no room for the
    // END it is waiting for.
    EXPECT_EQ(link->streamFill, 0u);
    EXPECT_EQ(take().result, 0) << "reported once, not on every call";

    feed(streamFrame(8, 1, {0x01, 0x02}));
    const Taken taken = take();
    EXPECT_EQ(taken.result, 1);
    EXPECT_EQ(taken.tag, 8u);
    EXPECT_EQ(taken.count, 1u);
    EXPECT_EQ(taken.samples[0], 0x0201);
}

// A stream frame of `sampleCount` bytes, 1, 2, ... from `first`, that needs
// no escapes, so that its length on the wire is sampleCount + 4.
Bytes plainStreamFrame(unsigned tag, unsigned sequence, unsigned char first, unsigned sampleCount) {
    Bytes sampleBytes;
    for (unsigned i = 0; i < sampleCount; ++i)
        sampleBytes.push_back(static_cast<unsigned char>(first + i));
    const Bytes frame = streamFrame(tag, sequence, sampleBytes);
    // The final END is left out of the first count, as it is the one that belongs there. EXPECT is
    // used because ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(std::count(frame.begin(), frame.end() - 1, slip::END)
                  + std::count(frame.begin(), frame.end(), slip::ESC),
              0);
    return frame;
}

TEST_F(StreamReader, FrameCutByATransactionFlushDoesNotLockTheReader) {
    // The reader takes the first part of a long frame; the rest, END
    // included, is still queued when a transaction flushes the input.
    const Bytes cut = plainStreamFrame(12, 1, 0x01, 96);
    ASSERT_EQ(cut.size(), 100u);
    feed(Bytes(cut.begin(), cut.begin() + 96));
    EXPECT_EQ(take().result, 0);
    feed(Bytes(cut.begin() + 96, cut.end()));
    {
        FakeDevice device(masterFd, {DeviceTurn{{{0x87, 0xC0}}}});
        const unsigned char request[] = {0x05, 0x10};
        unsigned char reply[BaseRS485::bufferSize];
        ASSERT_EQ(link->transaction(request, 2, reply, sizeof reply), 135);
        device.finish();
    }
    ASSERT_EQ(slaveQueued(), 0u);
    // The flush took the last four bytes from the tty but not the 96 in the reader, so 32 bytes of
    // room remain.
    ASSERT_EQ(link->streamFill, 96u);

    // The next frames fill the buffer behind the stale part: the first of
    // them ends beyond it.
    const Bytes first = plainStreamFrame(13, 2, 0x21, 36);
    const Bytes second = plainStreamFrame(14, 3, 0x51, 36);
    const Bytes third = plainStreamFrame(15, 0, 0x81, 36);
    // Each frame is 40 bytes long. The first 32 fill the buffer to 128 without an END, and the
    // other 8 become the broken rest.
    feed(concat(concat(first, second), third));

    const Taken full = take();
    EXPECT_EQ(full.result, 131);
    expectNothingReported(full);
    // What is left of the frame that the full buffer cut ends at its own
    // END: one more unreadable frame, as any broken frame is.
    const Bytes rest(first.begin() + 32, first.end() - 1);
    // Makes sure that the seven bytes before the END really fail the check. If they passed by
    // chance, the next call would not return 131.
    ASSERT_NE(crc8(rest.data(), static_cast<unsigned>(rest.size())), 0);
    const Taken broken = take();
    EXPECT_EQ(broken.result, 131);
    expectNothingReported(broken);

    // The frames after it are read as if nothing had happened; the count
    // shows the frame lost.
    const Taken next = take();
    EXPECT_EQ(next.result, 18);
    EXPECT_EQ(next.tag, 14u);
    // Sequences 1 and 2 were lost, but the count goes from 0 straight to 3; sequence 0 then makes
    // it 4.
    EXPECT_EQ(next.count, 3u);
    EXPECT_EQ(next.sampleBytes(36), Bytes(second.begin() + 2, second.begin() + 38));
    const Taken last = take();
    EXPECT_EQ(last.result, 18);
    EXPECT_EQ(last.tag, 15u);
    EXPECT_EQ(last.count, 4u);
    EXPECT_EQ(take().result, 0);
}

struct ThresholdCase {
    const char* name;
    std::size_t firstRead;  // bytes the first read of the call is let to take
    unsigned reads;         // reads in the call
    unsigned leftQueued;    // bytes still waiting on the tty afterwards
};

void PrintTo(const ThresholdCase& row, std::ostream* out) { *out << row.name; }

class StreamReadThreshold : public StreamReader,
                            public ::testing::WithParamInterface<ThresholdCase> {};

// Of 60 bytes, a first read of 32 still leads to a second that takes the other 28. A first read of
// 33 is enough, and 27 stay on the tty.
TEST_P(StreamReadThreshold, ReadsOnWhileAtMostThirtyTwoBytesAreHeld) {
    const ThresholdCase& row = GetParam();
    // Three frames of 20 bytes; the first read of the call is cut short as
    // if the rest had come a moment later.
    Bytes frames;
    for (unsigned i = 0; i < 3; ++i)
        frames = concat(frames, plainStreamFrame(i, i + 1, static_cast<unsigned char>(16 * i + 1), 16));
    feed(frames);
    seam::Scope seam;
    // The seam follows one descriptor, which only the tty class has; the cast throws if the link
    // is of another type.
    seam.watch(dynamic_cast<RS485TTYImpl&>(*link).ttyFd);
    seam.limit(Call::read, 1, row.firstRead);

    const Taken taken = take();
    EXPECT_EQ(taken.result, 8);
    EXPECT_EQ(taken.tag, 0u);
    EXPECT_EQ(seam.recordsOf(Call::read).size(), row.reads);
    EXPECT_EQ(slaveQueued(), row.leftQueued);
}

INSTANTIATE_TEST_SUITE_P(
    FirstRead, StreamReadThreshold,
    ::testing::Values(ThresholdCase{"HalfAFrame", 10, 2, 0},
                      ThresholdCase{"ThirtyTwoBytes", 32, 2, 0},
                      ThresholdCase{"ThirtyThreeBytes", 33, 1, 27},
                      ThresholdCase{"FortyBytes", 40, 1, 20}),
    [](const ::testing::TestParamInfo<ThresholdCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(StreamReader, FailingReadEndsTheReadingAndIsNotReported) {
    const Bytes frame = streamFrame(4, 1, {0x01, 0x02});
    // The first three bytes of the repeated frame stay in the reader once the frame ahead of them
    // is taken.
    feed(concat(frame, Bytes(frame.begin(), frame.begin() + 3)));
    EXPECT_EQ(take().tag, 4u);
    feed(Bytes(frame.begin() + 3, frame.end()));

    seam::Scope seam;
    seam.watch(dynamic_cast<RS485TTYImpl&>(*link).ttyFd);
    seam.fail(Call::read, 1, EIO);
    Taken failed;
    EXPECT_NO_THROW(failed = take());
    EXPECT_EQ(failed.result, 0);
    expectNothingReported(failed);
    EXPECT_EQ(link->streamFill, 3u) << "what the reader holds is kept";

    const Taken taken = take();
    EXPECT_EQ(taken.result, 1);
    EXPECT_EQ(taken.tag, 4u);
    // The repeated frame has sequence 1 again, so it is handed out without moving the count.
    EXPECT_EQ(taken.count, 1u);
}

// The second frame is complete in the buffer before the read fails, so the error must not hold it
// back.
TEST_F(StreamReader, FailingReadStillHandsOutAFrameAlreadyHeld) {
    feed(concat(streamFrame(5, 1, {0x01, 0x02}), streamFrame(6, 2, {0x03, 0x04})));
    EXPECT_EQ(take().tag, 5u);
    seam::Scope seam;
    seam.watch(dynamic_cast<RS485TTYImpl&>(*link).ttyFd);
    seam.fail(Call::read, 1, EIO);
    Taken taken;
    EXPECT_NO_THROW(taken = take());
    EXPECT_EQ(taken.result, 1);
    EXPECT_EQ(taken.tag, 6u);
    EXPECT_EQ(taken.count, 2u);
}

TEST_F(StreamReader, FrameTakenWithoutASampleBufferCopiesNothing) {
    feed(streamFrame(3, 2, {0x01, 0x02, 0x03, 0x04}));
    unsigned tag = notSet;
    unsigned count = notSet;
    // The result still counts the two samples of the frame, though a capacity of 0 lets none be
    // copied.
    EXPECT_EQ(link->readData(tag, count, nullptr, 0), 2);
    EXPECT_EQ(tag, 3u);
    EXPECT_EQ(count, 2u);
}

TEST_F(StreamReader, TransactionFlushesQueuedInputButKeepsTheReaderBuffer) {
    const Bytes kept = streamFrame(10, 1, {0x01, 0x02});
    feed(Bytes(kept.begin(), kept.begin() + 3));
    EXPECT_EQ(take().result, 0);
    // If this frame outlived the flush, it would follow the three bytes held and spoil the frame
    // they begin.
    feed(streamFrame(11, 2, {0x03, 0x04}));  // still queued when the request goes out

    FakeDevice device(masterFd, {DeviceTurn{{{0x87, 0xC0}}}});
    const unsigned char request[] = {0x05, 0x10};
    unsigned char reply[BaseRS485::bufferSize];
    EXPECT_EQ(link->transaction(request, 2, reply, sizeof reply), 135);
    device.finish();

    feed(Bytes(kept.begin() + 3, kept.end()));
    const Taken taken = take();
    EXPECT_EQ(taken.result, 1);
    EXPECT_EQ(taken.tag, 10u);
    EXPECT_EQ(take().result, 0);
}

}  // namespace

namespace {

TEST_F(StreamReader, LeadingEndThenTwoFramesLeavesExactlyTheSecondBuffered) {
    const Bytes first = plainStreamFrame(3, 1, 0x01, 2);
    const Bytes second = plainStreamFrame(4, 2, 0x11, 4);
    feed(concat(concat({0xC0}, first), second));

    EXPECT_EQ(take().tag, 3u);
    // The leading END and the six bytes of the first frame are gone, and the eight of the second
    // remain.
    EXPECT_EQ(link->streamFill, second.size());
    const Taken next = take();
    EXPECT_EQ(next.result, 2);
    EXPECT_EQ(next.tag, 4u);
    // The parentheses keep the commas of the list from splitting the macro's arguments.
    EXPECT_EQ(next.sampleBytes(4), (Bytes{0x11, 0x12, 0x13, 0x14}));
    EXPECT_EQ(link->streamFill, 0u);

    // Nothing stale is left in front of the next frame.
    feed(plainStreamFrame(5, 3, 0x21, 2));
    const Taken later = take();
    EXPECT_EQ(later.result, 1);
    EXPECT_EQ(later.tag, 5u);
    EXPECT_EQ(later.count, 3u);
}

TEST_F(StreamReader, FrameWhoseEndArrivesAloneIsCompleted) {
    const Bytes frame = plainStreamFrame(6, 1, 0x31, 4);
    // The reader holds seven bytes, checksum included, and must still wait for the END before it
    // hands anything out.
    feed(Bytes(frame.begin(), frame.end() - 1));
    EXPECT_EQ(take().result, 0);
    feed({slip::END});
    const Taken taken = take();
    EXPECT_EQ(taken.result, 2);
    EXPECT_EQ(taken.tag, 6u);
    EXPECT_EQ(taken.sampleBytes(4), (Bytes{0x31, 0x32, 0x33, 0x34}));
    EXPECT_EQ(link->streamFill, 0u);
}

}  // namespace
