// One request/reply exchange of the tty link against a device on a pty.

#include "pty_fixture.h"
#include "syscall_seam.h"

#include <algorithm>

namespace {

using seam::Call;

// A scripted device answers on the far side of a pty while the link sends a framed request and
// waits for a frame back. The tests check the returned value, the bytes sent, the reply buffer,
// two counters and a text record of the last exchange. Where timing or kernel errors matter, a
// seam records the link's system calls and can cut short or fail one. An exchange without a proper
// answer also affects the next, which then waits for a quiet line before it sends, so tests that
// run several exchanges depend on their order.
const Bytes request{0x05, 0x10};
// The request followed by its checksum 0x31 and END; none of these bytes needs an escape.
const Bytes requestFrame{0x05, 0x10, 0x31, 0xC0};
// The record starts with the request in hex, and the reply or a signal's name is added behind the
// arrow. When an exchange throws, the record ends here.
const std::string requestRecord = "-> 05 10 <- ";

// Between the chunks of a split answer: long enough for the link to take
// each chunk in a read of its own, well inside its 10 ms wait.
constexpr std::chrono::milliseconds chunkGap{2};

// Marks the bytes of a reply buffer that the transaction must not touch.
constexpr unsigned char untouched = 0xEE;

// Parentheses are needed: with braces this would be a list of two bytes, the count and the value.
Bytes repeated(std::size_t count, unsigned char byte) { return Bytes(count, byte); }

// With two header bytes and the checksum, 124 payload bytes make 127, and END fills the 128-byte
// buffer. The values 1 to 124 need no escapes.
Bytes largestPayload() {
    Bytes payload;
    for (unsigned char byte = 1; byte <= 124; ++byte)
        payload.push_back(byte);
    return payload;
}

// One row gives both the device's behaviour and everything the exchange should leave behind. The
// result is a payload length for data, the byte itself for a signal above 0x80, or 131 or 132 when
// the link finds no good answer.
struct OutcomeCase {
    const char* name;
    Bytes stale;                // already waiting on the slave when the exchange starts
    std::vector<Bytes> answer;  // the device's writes, chunkGap apart
    int result;
    Bytes copied;               // what the reply buffer begins with afterwards
    // Counts what the link itself judged a failure. A device that sends 0x83 or 0x84 yields the
    // same results 131 and 132 but leaves this at 0.
    std::uint32_t failures;
    std::string replyRecord;    // logstr after the request part
    // Limits only the copy. With a cap of 1, a two-byte payload still gives result 2 and is
    // recorded whole.
    unsigned replyCap = 128;
};

void PrintTo(const OutcomeCase& row, std::ostream* out) { *out << row.name; }

std::vector<OutcomeCase> outcomeCases() {
    const Bytes largest = largestPayload();
    // In the data rows 0x5E is the checksum of 05 10 AA BB, so 0x5F is one bit off. DB DC decodes
    // to C0 and DB DD to DB. Data results are the decoded length less 3 for header and checksum,
    // which is why frames of 0, 1 and 2 bytes give -3, -2 and -1. Without an END, 127 bytes still
    // leave room and end in silence, 132, while 128 fill the buffer and give 131.
    return {
        {"DataReply", {}, {frameOf({0x05, 0x10, 0xAA, 0xBB})}, 2, {0xAA, 0xBB}, 0, "aa bb "},
        {"EscapedPayload", {}, {{0x05, 0x10, 0xDB, 0xDC, 0xDB, 0xDD, 0x0E, 0xC0}}, 2,
         {0xC0, 0xDB}, 0, "c0 db "},
        {"EmptyPayload", {}, {frameOf({0x05, 0x10})}, 0, {}, 0, ""},
        {"LargestReply127BytesThenEnd", {}, {frameOf(concat({0x05, 0x10}, largest))}, 124,
         largest, 0, hexBytes(largest)},
        {"HeaderNotComparedWithRequest", {}, {frameOf({0x77, 0x66, 0xAA})}, 1, {0xAA}, 0, "aa "},
        {"CopyLimitedByReplyCap", {}, {frameOf({0x05, 0x10, 0xAA, 0xBB})}, 2, {0xAA}, 0,
         "aa bb ", 1},
        {"TabledSignal", {}, {{0x87, 0xC0}}, 135, {}, 0, "ACK "},
        {"UntabledSignal", {}, {{0xFF, 0xC0}}, 255, {}, 0, "EER "},
        {"DeviceSendsEER", {}, {{0x83, 0xC0}}, 131, {}, 0, "EER "},
        {"DeviceSendsDSC", {}, {{0x84, 0xC0}}, 132, {}, 0, "DSC "},
        {"LoneByteNotAboveHex80", {}, {{0x80, 0xC0}}, 131, {}, 1, "EER "},
        {"LeadingEndsInOneRead", {}, {{0xC0, 0xC0, 0x87, 0xC0}}, 135, {}, 0, "ACK "},
        {"LeadingEndsSplitAcrossReads", {}, {{0xC0, 0xC0}, {0xC0, 0x87, 0xC0}}, 135, {}, 0,
         "ACK "},
        {"ReplySplitAcrossReads", {}, {{0x05}, {0x10, 0xAA}, {0xBB, 0x5E, 0xC0}}, 2,
         {0xAA, 0xBB}, 0, "aa bb "},
        // Only END bytes ahead of the reply are skipped; one in a later read
        // ends the reply.
        {"SignalEndAloneInALaterRead", {}, {{0x87}, {0xC0}}, 135, {}, 0, "ACK "},
        {"DataEndAloneInALaterRead", {}, {{0x05, 0x10, 0xAA, 0xBB, 0x5E}, {0xC0}}, 2,
         {0xAA, 0xBB}, 0, "aa bb "},
        {"BytesAfterEndIgnored", {}, {concat(frameOf({0x05, 0x10, 0xAA}), {0x87, 0xC0, 0x55})},
         1, {0xAA}, 0, "aa "},
        {"StaleInputFlushed", {0x96, 0xC0}, {{0x87, 0xC0}}, 135, {}, 0, "ACK "},
        {"NoEndIn127BytesThenSilence", {}, {repeated(127, 0x55)}, 132, {}, 1, "DSC "},
        {"NoEndIn128Bytes", {}, {repeated(128, 0x55)}, 131, {}, 1, "EER "},
        {"BadChecksum", {}, {{0x05, 0x10, 0xAA, 0xBB, 0x5F, 0xC0}}, 131, {}, 1, "EER "},
        {"Silence", {}, {}, 132, {}, 1, "DSC "},
        {"OnlyEndsThenSilence", {}, {{0xC0}, {0xC0, 0xC0}}, 132, {}, 1, "DSC "},
        {"DegenerateEmptyFrame", {}, {{0xDB, 0xC0}}, -3, {}, 0, ""},
        {"DegenerateZeroByte", {}, {{0x00, 0xC0}}, -2, {}, 0, ""},
        {"DegenerateByteAndChecksum", {}, {{0x87, 0x9C, 0xC0}}, -1, {}, 0, ""},
    };
}

// Each row runs on a pty and link of its own, so the counters can be compared with fixed numbers.
class TransactionOutcome : public PtyTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(TransactionOutcome, ResultCountersRecordAndReply) {
    const OutcomeCase& row = GetParam();
    const auto link = openLink();
    // Queued before the request goes out. If the flush missed it, 96 C0 would be taken for a
    // signal and the result would be 150.
    if (!row.stale.empty())
        feed(row.stale);
    FakeDevice device(masterFd, {DeviceTurn{row.answer, chunkGap}});

    unsigned char reply[BaseRS485::bufferSize];
    std::memset(reply, untouched, sizeof reply);
    const int result = link->transaction(request.data(), 2, reply, row.replyCap);

    // The device's side is finished first; the bytes it received must be exactly one request
    // frame.
    EXPECT_EQ(device.finish(), std::vector<Bytes>{requestFrame});
    EXPECT_EQ(result, row.result);
    // The exchange counts even if no answer came, because the request itself went out.
    EXPECT_EQ(link->transactionCount, 1u);
    EXPECT_EQ(link->failureCount, row.failures);
    EXPECT_EQ(link->logstr, requestRecord + row.replyRecord);
    EXPECT_EQ(Bytes(reply, reply + row.copied.size()), row.copied);
    // Covers the rest of the buffer up to its real size, so a copy beyond the payload or beyond
    // replyCap is noticed.
    EXPECT_EQ(Bytes(reply + row.copied.size(), reply + sizeof reply),
              repeated(sizeof reply - row.copied.size(), untouched));
}

INSTANTIATE_TEST_SUITE_P(Replies, TransactionOutcome, ::testing::ValuesIn(outcomeCases()),
                         [](const ::testing::TestParamInfo<OutcomeCase>& info) {
                             return std::string(info.param.name);
                         });

// The payload handed to transaction, and the complete frame that the device must then see.
struct WireCase {
    const char* name;
    Bytes payload;
    Bytes wire;
};

void PrintTo(const WireCase& row, std::ostream* out) { *out << row.name; }

class RequestOnTheWire : public PtyTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(RequestOnTheWire, ExactlyTheFrameIsWritten) {
    const WireCase& row = GetParam();
    const auto link = openLink();
    FakeDevice device(masterFd, {DeviceTurn{{{0x87, 0xC0}}}});
    unsigned char reply[BaseRS485::bufferSize];

    // The empty row passes length 0, and its data pointer may be null.
    EXPECT_EQ(link->transaction(row.payload.data(), static_cast<unsigned>(row.payload.size()),
                                reply, sizeof reply),
              135);
    EXPECT_EQ(device.finish(), std::vector<Bytes>{row.wire});
}

// The checksum of no bytes is 0, so an empty payload is sent as 00 C0. Only C0 and DB are escaped;
// DC and DD on their own pass unchanged. The bytes 00 41 have the checksum C0, which has to be
// escaped like any payload byte. The longest row is 126 bytes plus checksum and END, exactly 128.
INSTANTIATE_TEST_SUITE_P(
    Frames, RequestOnTheWire,
    ::testing::Values(
        WireCase{"Plain", {0x01, 0x02, 0x03}, {0x01, 0x02, 0x03, 0x48, 0xC0}},
        WireCase{"EmptyPayload", {}, {0x00, 0xC0}},
        WireCase{"FramingBytesEscaped", {0xC0, 0xDB, 0xDC, 0xDD},
                 {0xDB, 0xDC, 0xDB, 0xDD, 0xDC, 0xDD, 0x32, 0xC0}},
        WireCase{"ChecksumEscaped", {0x00, 0x41}, {0x00, 0x41, 0xDB, 0xDC, 0xC0}},
        WireCase{"LongestThatFits128Bytes", repeated(126, 0x01),
                 concat(repeated(126, 0x01), {0xFC, 0xC0})}),
    [](const ::testing::TestParamInfo<WireCase>& info) { return std::string(info.param.name); });

using Transaction = PtyTest;

// The three turns are an acknowledgement, silence, and a frame whose checksum is 00 instead of 31.
// Only the last two count as failures, and the record shows just the third exchange.
TEST_F(Transaction, CountersAccumulateAndRecordKeepsTheLastExchange) {
    const auto link = openLink();
    FakeDevice device(masterFd, {DeviceTurn{{{0x87, 0xC0}}}, DeviceTurn{},
                                 DeviceTurn{{{0x05, 0x10, 0x00, 0xC0}}}});
    unsigned char reply[BaseRS485::bufferSize];

    EXPECT_EQ(link->transaction(request.data(), 2, reply, sizeof reply), 135);
    EXPECT_EQ(link->transaction(request.data(), 2, reply, sizeof reply), 132);
    EXPECT_EQ(link->transaction(request.data(), 2, reply, sizeof reply), 131);

    EXPECT_EQ(device.finish(), std::vector<Bytes>(3, requestFrame));
    EXPECT_EQ(link->transactionCount, 3u);
    EXPECT_EQ(link->failureCount, 2u);
    EXPECT_EQ(link->logstr, "-> 05 10 <- EER ");
}

// The request never leaves, so neither counter moves, but its text is already in the record when
// the error is thrown.
TEST_F(Transaction, HangUpBeforeTheRequestFailsWithTheSystemMessage) {
    const auto link = openLink();
    closeMaster();
    unsigned char reply[BaseRS485::bufferSize];

    EXPECT_EQ(thrownMessage<BaseRS485::ErrFatal>(
                  [&] { link->transaction(request.data(), 2, reply, sizeof reply); }),
              std::strerror(EIO));
    EXPECT_EQ(link->transactionCount, 0u);
    EXPECT_EQ(link->failureCount, 0u);
    EXPECT_EQ(link->logstr, requestRecord);
}

// The request went out, so it counts as a transaction. The hang-up is reported by the exception
// and not as a failure in the counter.
TEST_F(Transaction, HangUpWhileWaitingForTheReplyIsUnexpectedEndOfFile) {
    const auto link = openLink();
    FakeDevice device(masterFd, {DeviceTurn{{}, {}, AfterAnswer::hangUp}});
    unsigned char reply[BaseRS485::bufferSize];

    EXPECT_EQ(thrownMessage<BaseRS485::ErrFatal>(
                  [&] { link->transaction(request.data(), 2, reply, sizeof reply); }),
              "Unexpected end of file");
    EXPECT_EQ(device.finish(), std::vector<Bytes>{requestFrame});
    EXPECT_EQ(link->transactionCount, 1u);
    EXPECT_EQ(link->failureCount, 0u);
    EXPECT_EQ(link->logstr, requestRecord);
}

// Does nothing: its being installed keeps SIGUSR1 from ending the process, so that the signal only
// interrupts the wait.
void ignoreSignal(int) {}

TEST_F(Transaction, InterruptedWaitIsFatalAndNotRetried) {
    // The word struct is needed because the function of the same name hides the type. Empty braces
    // also clear the flags, so SA_RESTART is not set.
    struct sigaction handler {};
    handler.sa_handler = ignoreSignal;
    struct sigaction previous {};
    // The handler has to be in place before the device starts, as the device may send the signal
    // as soon as the request arrives.
    ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0) << std::strerror(errno);
    const auto link = openLink();
    // A link that polled again after the signal would end in DSC instead.
    FakeDevice device(masterFd, {DeviceTurn{{}, {}, AfterAnswer::interrupt}});
    unsigned char reply[BaseRS485::bufferSize];

    EXPECT_EQ(thrownMessage<BaseRS485::ErrFatal>(
                  [&] { link->transaction(request.data(), 2, reply, sizeof reply); }),
              std::strerror(EINTR));
    EXPECT_EQ(device.finish(), std::vector<Bytes>{requestFrame});
    EXPECT_EQ(link->transactionCount, 1u);
    EXPECT_EQ(link->failureCount, 0u);
    EXPECT_EQ(link->logstr, requestRecord);
    ::sigaction(SIGUSR1, &previous, nullptr);
}

// The size error is a std::length_error, not ErrFatal, and is raised before any state changes:
// counters and record still describe the exchange before it.
TEST_F(Transaction, OversizeRequestIsRefusedBeforeAnythingIsSent) {
    const auto link = openLink();
    FakeDevice device(masterFd, {DeviceTurn{{{0x87, 0xC0}}}, DeviceTurn{{{0x87, 0xC0}}}});
    unsigned char reply[BaseRS485::bufferSize];
    ASSERT_EQ(link->transaction(request.data(), 2, reply, sizeof reply), 135);

    // 127 bytes, checksum and END make 129; 64 escaped END bytes make 128
    // before the checksum.
    for (const Bytes& tooLong : {repeated(127, 0x01), repeated(64, 0xC0)}) {
        EXPECT_THROW(link->transaction(tooLong.data(), static_cast<unsigned>(tooLong.size()),
                                       reply, sizeof reply),
                     std::length_error);
    }
    EXPECT_EQ(link->transactionCount, 1u);
    EXPECT_EQ(link->failureCount, 0u);
    EXPECT_EQ(link->logstr, "-> 05 10 <- ACK ");

    // The next request is the first thing the device sees after the first.
    EXPECT_EQ(link->transaction(request.data(), 2, reply, sizeof reply), 135);
    // Two frames and nothing between them: no part of a refused request reached the line.
    EXPECT_EQ(device.finish(), std::vector<Bytes>(2, requestFrame));
}


// The delay is three times the 10 ms wait, which leaves a wide margin for a link that is woken
// late.
TEST_F(Transaction, AnswerStartingAfterThirtyMsIsSilence) {
    const auto link = openLink();
    FakeDevice device(masterFd, {DeviceTurn{{{0x87, 0xC0}}, {}, AfterAnswer::nothing,
                                            std::chrono::milliseconds(30)}});
    unsigned char reply[BaseRS485::bufferSize];

    EXPECT_EQ(link->transaction(request.data(), 2, reply, sizeof reply), 132);
    EXPECT_EQ(device.finish(), std::vector<Bytes>{requestFrame});
    EXPECT_EQ(link->failureCount, 1u);
    EXPECT_EQ(link->logstr, requestRecord + "DSC ");
}

// The frame is six bytes, so its five gaps add up to 15 ms. That is longer than one 10 ms wait,
// and the reply is read whole only because each read starts a new wait.
TEST_F(Transaction, ReplyInPiecesThreeMsApartIsReadWhole) {
    const auto link = openLink();
    std::vector<Bytes> pieces;
    for (unsigned char byte : frameOf({0x05, 0x10, 0xAA, 0xBB}))
        pieces.push_back({byte});
    FakeDevice device(masterFd, {DeviceTurn{pieces, std::chrono::milliseconds(3)}});
    unsigned char reply[BaseRS485::bufferSize];

    EXPECT_EQ(link->transaction(request.data(), 2, reply, sizeof reply), 2);
    EXPECT_EQ(device.finish(), std::vector<Bytes>{requestFrame});
    EXPECT_EQ(Bytes(reply, reply + 2), (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(link->failureCount, 0u);
}

// The descriptor belongs to the tty class, not to the base; the cast throws std::bad_cast for any
// other kind of link.
int ttyFdOf(BaseRS485& link) { return dynamic_cast<RS485TTYImpl&>(link).ttyFd; }

// The first exchange gets its answer in pieces, the second gets none. As the first was answered,
// the second starts with its flush and needs no quiet wait, so that flush marks where the record
// is split.
TEST_F(Transaction, StepsInOrderEveryWaitOnePollOfTenMs) {
    const auto link = openLink();
    unsigned char reply[BaseRS485::bufferSize];
    FakeDevice device(masterFd, {DeviceTurn{{{0x05}, {0x10, 0xAA}, {0xBB, 0x5E, 0xC0}}, chunkGap},
                                 DeviceTurn{}});
    seam::Scope seam;
    seam.watch(ttyFdOf(*link));

    ASSERT_EQ(link->transaction(request.data(), 2, reply, sizeof reply), 2);
    ASSERT_EQ(link->transaction(request.data(), 2, reply, sizeof reply), 132);
    EXPECT_EQ(device.finish(), std::vector<Bytes>(2, requestFrame));

    const std::vector<Call> calls = seam.calls();
    // The search starts one past the front, to skip the flush of the first exchange.
    const auto second = std::find(calls.begin() + 1, calls.end(), Call::tcflush);
    const std::vector<Call> answered(calls.begin(), second);
    const std::vector<Call> silent(second, calls.end());
    const std::vector<Call> head = {Call::tcflush, Call::write, Call::tcdrain};
    // However the chunks fall into reads, each read follows a poll.
    ASSERT_GE(answered.size(), head.size() + 2);
    EXPECT_EQ(std::vector<Call>(answered.begin(), answered.begin() + 3), head);
    // After the opening calls, even offsets are polls and odd ones reads. A read without a poll
    // before it could block the link.
    for (std::size_t i = head.size(); i < answered.size(); ++i)
        EXPECT_EQ(answered[i], (i - head.size()) % 2 == 0 ? Call::poll : Call::read) << i;
    EXPECT_EQ(answered.back(), Call::read);
    // Silence takes exactly one poll: it is neither repeated nor followed by a read.
    EXPECT_EQ(silent, (std::vector<Call>{Call::tcflush, Call::write, Call::tcdrain, Call::poll}));

    // The flush must name input only; dropping output could lose bytes that are still on their
    // way.
    for (const seam::Record& flush : seam.recordsOf(Call::tcflush))
        EXPECT_EQ(flush.argument, TCIFLUSH);
    for (const seam::Record& write : seam.recordsOf(Call::write))
        EXPECT_EQ(write.argument, static_cast<long>(requestFrame.size()));
    for (const seam::Record& poll : seam.recordsOf(Call::poll))
        EXPECT_EQ(poll.argument, 10) << "each wait is one poll of 10 ms";
}

// Nobody reads the master until the exchange is over, so the earlier output is still pending when
// the link flushes. The exchange itself ends in silence, 132.
TEST_F(Transaction, FlushDiscardsInputOnlyNotOutputOnItsWay) {
    const auto link = openLink();
    // Output that another writer of the line has sent and the device has
    // not read yet. What the master has no room for stays in the pty's
    // output buffers, and flushing output would drop it. Not blocking, so
    // that a pty with less room fails the test instead of hanging it.
    const int writer = ::open(slavePath.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    // The pattern repeats every 251 bytes, which does not divide a block of 4096, so a lost or
    // swapped block shows as a shift.
    Bytes earlier(2 * 4096);
    for (std::size_t i = 0; i < earlier.size(); ++i)
        earlier[i] = static_cast<unsigned char>(i % 251);
    const ssize_t written = ::write(writer, earlier.data(), earlier.size());
    ::close(writer);
    ASSERT_EQ(written, static_cast<ssize_t>(earlier.size())) << std::strerror(errno);
    // Earlier output first, then the request: 8192 + 4 bytes, in the order they were written.
    const Bytes expected = concat(earlier, requestFrame);
    unsigned char reply[BaseRS485::bufferSize];

    EXPECT_EQ(link->transaction(request.data(), 2, reply, sizeof reply), 132);
    Bytes received;
    unsigned char chunk[4096];
    pollfd waiting = {masterFd, POLLIN, 0};
    // Stops once enough has come or nothing arrives for a second, so lost bytes fail the
    // comparison below instead of hanging the test.
    while (received.size() < expected.size() && ::poll(&waiting, 1, 1000) == 1) {
        const ssize_t got = ::read(masterFd, chunk, sizeof chunk);
        ASSERT_GT(got, 0) << std::strerror(errno);
        received.insert(received.end(), chunk, chunk + got);
    }
    EXPECT_EQ(received.size(), expected.size());
    // The vectors are compared as a bool, so a mismatch does not print thousands of bytes.
    EXPECT_TRUE(received == expected);
}

TEST_F(Transaction, DataReplyWithoutAReplyBufferCopiesNothing) {
    const auto link = openLink();
    FakeDevice device(masterFd, {DeviceTurn{{frameOf({0x05, 0x10, 0xAA, 0xBB})}}});
    // A null buffer goes with a cap of 0. The payload is still decoded, measured and recorded.
    EXPECT_EQ(link->transaction(request.data(), 2, nullptr, 0), 2);
    EXPECT_EQ(device.finish(), std::vector<Bytes>{requestFrame});
    EXPECT_EQ(link->logstr, requestRecord + "aa bb ");
}

// A row makes one call either fail with an error or, when error is 0, move fewer bytes than asked.
// The list of calls is exact, so it also shows that nothing is tried again or carried on.
struct FaultCase {
    const char* name;
    Call call;
    int error;                // the call fails with this
    std::size_t writeLimit;   // or, for a write, moves only this many bytes
    std::vector<Call> calls;  // every call of the exchange
    // Becomes 1 only once tcdrain has succeeded; a fault before that leaves it at 0.
    std::uint32_t transactions;
    std::string message;
};

void PrintTo(const FaultCase& row, std::ostream* out) { *out << row.name; }

std::vector<FaultCase> faultCases() {
    // The call sequences grow step by step, each ending with the call that fails.
    const std::vector<Call> drained = {Call::tcflush, Call::write, Call::tcdrain};
    const std::vector<Call> polled = {Call::tcflush, Call::write, Call::tcdrain, Call::poll};
    const std::vector<Call> read = {Call::tcflush, Call::write, Call::tcdrain, Call::poll,
                                    Call::read};
    return {
        {"FlushFails", Call::tcflush, EIO, 0, {Call::tcflush}, 0, std::strerror(EIO)},
        {"WriteFails", Call::write, ENOSPC, 0, {Call::tcflush, Call::write}, 0,
         std::strerror(ENOSPC)},
        // Part of the frame went before a signal came: the rest is not
        // written, and the signal ends the exchange.
        {"WriteCutShort", Call::write, 0, 2, {Call::tcflush, Call::write}, 0,
         std::strerror(EINTR)},
        {"WriteTakesNothing", Call::write, 0, 0, {Call::tcflush, Call::write}, 0,
         std::strerror(EINTR)},
        // The frame has not left the port: it does not count.
        {"DrainInterrupted", Call::tcdrain, EINTR, 0, drained, 0, std::strerror(EINTR)},
        {"DrainFails", Call::tcdrain, EIO, 0, drained, 0, std::strerror(EIO)},
        {"PollFails", Call::poll, ENOMEM, 0, polled, 1, std::strerror(ENOMEM)},
        {"ReadFails", Call::read, EOVERFLOW, 0, read, 1, std::strerror(EOVERFLOW)},
    };
}

class FailingExchangeCall : public PtyTest, public ::testing::WithParamInterface<FaultCase> {};

// Whichever step fails, the error ends the exchange as ErrFatal, with the request recorded and no
// failure counted.
TEST_P(FailingExchangeCall, EndsTheExchangeWithItsError) {
    const FaultCase& row = GetParam();
    const auto link = openLink();
    FakeDevice device(masterFd, {DeviceTurn{{{0x87, 0xC0}}}});
    seam::Scope seam;
    seam.watch(ttyFdOf(*link));
    // An error of 0 selects the short write, so a write limit of 0 stays usable as a case: the
    // write then takes nothing.
    if (row.error != 0)
        seam.fail(row.call, 1, row.error);
    else
        seam.limit(row.call, 1, row.writeLimit);
    unsigned char reply[BaseRS485::bufferSize];

    EXPECT_EQ(thrownMessage<BaseRS485::ErrFatal>(
                  [&] { link->transaction(request.data(), 2, reply, sizeof reply); }),
              row.message);
    EXPECT_EQ(seam.calls(), row.calls);
    EXPECT_EQ(link->transactionCount, row.transactions);
    EXPECT_EQ(link->failureCount, 0u);
    EXPECT_EQ(link->logstr, requestRecord);
    const auto writes = seam.recordsOf(Call::write);
    if (row.error == 0) {
        ASSERT_EQ(writes.size(), 1u);
        // Confirms that the write really was cut to the limit, so the EINTR message comes from the
        // short count and not from a failing call.
        EXPECT_EQ(writes[0].result, static_cast<long>(row.writeLimit));
    }
    // What the device received is not compared, as in several rows no complete request reaches it.
    device.finish();
}

INSTANTIATE_TEST_SUITE_P(Calls, FailingExchangeCall, ::testing::ValuesIn(faultCases()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

namespace {

// After 100 bytes the 128-byte buffer has room for 28. Asking for more would write past its end,
// since the device has sent 200 bytes.
TEST_F(Transaction, SecondReadAsksOnlyForWhatTheFrameBufferHasLeft) {
    const auto link = openLink();
    FakeDevice device(masterFd, {DeviceTurn{{repeated(200, 0x55)}}});
    seam::Scope seam;
    seam.watch(ttyFdOf(*link));
    // Without the limit the first read could fill the buffer at once, and there would be no second
    // read to look at.
    seam.limit(Call::read, 1, 100);
    unsigned char reply[BaseRS485::bufferSize];

    EXPECT_EQ(link->transaction(request.data(), 2, reply, sizeof reply), 131);
    EXPECT_EQ(device.finish(), std::vector<Bytes>{requestFrame});
    const auto reads = seam.recordsOf(Call::read);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].result, 100);
    EXPECT_EQ(reads[1].argument, 28);
    EXPECT_EQ(reads[1].result, 28);
}

// If the skipping ran on past the three bytes read, it would count four ENDs and lose its place in
// the reply.
TEST_F(Transaction, LeadingEndsAreCountedOnlyAmongTheBytesRead) {
    // The request's frame, 05 10 31 C0, is still in the frame buffer: its
    // END lies right behind the three ENDs of the first read.
    ASSERT_EQ(requestFrame.size(), 4u);
    const auto link = openLink();
    FakeDevice device(masterFd, {DeviceTurn{{{0xC0, 0xC0, 0xC0, 0x87, 0xC0}}}});
    seam::Scope seam;
    seam.watch(ttyFdOf(*link));
    // Splits the answer right behind its leading ENDs, so that 87 C0 comes with the second read.
    seam.limit(Call::read, 1, 3);
    unsigned char reply[BaseRS485::bufferSize];

    EXPECT_EQ(link->transaction(request.data(), 2, reply, sizeof reply), 135);
    EXPECT_EQ(device.finish(), std::vector<Bytes>{requestFrame});
    EXPECT_EQ(seam.recordsOf(Call::read).size(), 2u);
    EXPECT_EQ(link->logstr, requestRecord + "ACK ");
}

const Bytes ackReply{0x87, 0xC0};

// How the exchange before goes wrong, or right.
struct PreviousCase {
    const char* name;
    std::vector<DeviceTurn> turns;  // the device's turns for it (none if no request arrives)
    Call failing;                   // a call of it that fails, or Call::open for none
    int error;
    std::size_t writeLimit;         // or a write of it that moves only this many bytes
    std::vector<Call> quietWait;    // the calls the next exchange makes before its own
};

void PrintTo(const PreviousCase& row, std::ostream* out) { *out << row.name; }

std::vector<PreviousCase> previousCases() {
    const auto answer = [](Bytes bytes) { return std::vector<DeviceTurn>{DeviceTurn{{bytes}}}; };
    const std::size_t whole = SIZE_MAX;
    const std::vector<Call> none;
    // One poll that runs out: the line is quiet.
    const std::vector<Call> quiet = {Call::poll};
    return {
        {"DataReply", answer(frameOf({0x05, 0x10, 0xAA})), Call::open, 0, whole, none},
        {"EmptyDataReply", answer(frameOf({0x05, 0x10})), Call::open, 0, whole, none},
        {"Signal", answer(ackReply), Call::open, 0, whole, none},
        {"Silence", {DeviceTurn{}}, Call::open, 0, whole, quiet},
        {"BadChecksum", answer({0x05, 0x10, 0xAA, 0x00, 0xC0}), Call::open, 0, whole, quiet},
        {"NoEndIn128Bytes", answer(repeated(128, 0x55)), Call::open, 0, whole, quiet},
        // However short a degenerate reply, it is no answer.
        {"DegenerateEmptyReply", answer({0xDB, 0xC0}), Call::open, 0, whole, quiet},
        {"DegenerateOneByteReply", answer({0x00, 0xC0}), Call::open, 0, whole, quiet},
        {"DegenerateTwoByteReply", answer({0x87, 0x9C, 0xC0}), Call::open, 0, whole, quiet},
        {"WaitInterrupted", {DeviceTurn{}}, Call::poll, EINTR, whole, quiet},
        // The answer that the failed read left is read and dropped first.
        {"ReadFails", answer(ackReply), Call::read, EIO, whole, {Call::poll, Call::read, Call::poll}},
        {"DrainInterrupted", {DeviceTurn{}}, Call::tcdrain, EINTR, whole, quiet},
        // Part of the frame went out: a module may take it with the next.
        {"WriteCutShort", {}, Call::write, 0, 2, quiet},
        // Nothing went out: nothing can be on its way back.
        {"WriteFails", {}, Call::write, EIO, whole, none},
        {"FlushFails", {}, Call::tcflush, EIO, whole, none},
    };
}

class AfterThePreviousExchange : public PtyTest,
                                 public ::testing::WithParamInterface<PreviousCase> {};

// The first exchange runs into the row's trouble, the second must succeed. Its calls are cut out
// of the record and compared with the quiet wait followed by the normal five steps.
TEST_P(AfterThePreviousExchange, OnlyAnUnansweredOneMakesTheNextWaitForAQuietLine) {
    const PreviousCase& row = GetParam();
    const auto link = openLink();
    std::vector<DeviceTurn> turns = row.turns;
    // One more turn, for the second exchange. After the write cut short the line carries 05 10 05
    // 10 31 C0 up to the first END, so that row needs no turn of its own for the first.
    turns.push_back(DeviceTurn{{ackReply}});
    FakeDevice device(masterFd, turns);
    seam::Scope seam;
    seam.watch(ttyFdOf(*link));
    // The fault applies to the first call of its kind, which falls in the first exchange; the
    // second one runs undisturbed.
    if (row.error != 0)
        seam.fail(row.failing, 1, row.error);
    else if (row.writeLimit != SIZE_MAX)
        seam.limit(Call::write, 1, row.writeLimit);
    unsigned char reply[BaseRS485::bufferSize];

    // Some rows throw ErrFatal here and others return. Any other exception leaves the test and
    // fails it.
    try {
        link->transaction(request.data(), 2, reply, sizeof reply);
    } catch (const BaseRS485::ErrFatal&) {
    }
    // Marks where the second exchange begins in the record, so it must be taken between the two.
    const std::size_t before = seam.calls().size();
    EXPECT_EQ(link->transaction(request.data(), 2, reply, sizeof reply), 135);
    device.finish();

    const std::vector<Call> calls = seam.calls();
    const std::vector<Call> next(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end());
    std::vector<Call> expected = row.quietWait;
    for (const Call call : {Call::tcflush, Call::write, Call::tcdrain, Call::poll, Call::read})
        expected.push_back(call);
    EXPECT_EQ(next, expected);
    if (row.quietWait.empty())
        return;
    // The last call of the quiet wait. Its result of 0 means that the poll ran out, which is what
    // quiet stands for; its timeout may be shorter than 10 ms but not longer.
    const seam::Record quietWait = seam.records()[before + row.quietWait.size() - 1];
    EXPECT_LE(quietWait.argument, 10);
    EXPECT_EQ(quietWait.result, 0);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, AfterThePreviousExchange, ::testing::ValuesIn(previousCases()),
                         [](const ::testing::TestParamInfo<PreviousCase>& info) {
                             return std::string(info.param.name);
                         });

// If the late answer were accepted, each exchange would get the reply to the one before it: 0x11
// instead of 0x22, then 0x22 instead of 0x33. The third exchange shows that the shift does not
// come later either.
TEST_F(Transaction, LateAnswerIsDroppedNotTakenForTheNextRequestsAnswer) {
    const auto link = openLink();
    // The first answer comes 12 ms after its request, 2 ms after the link
    // gave up on it; the next request's answer comes at once.
    FakeDevice device(masterFd, {DeviceTurn{{frameOf({0x05, 0x10, 0x11})}, {}, AfterAnswer::nothing,
                                            std::chrono::milliseconds(12)},
                                 DeviceTurn{{frameOf({0x07, 0x20, 0x22})}},
                                 DeviceTurn{{frameOf({0x07, 0x20, 0x33})}}});
    seam::Scope seam;
    seam.watch(ttyFdOf(*link));
    unsigned char reply[BaseRS485::bufferSize];

    // A link woken late from its wait finds the answer there: its own.
    const int first = link->transaction(request.data(), 2, reply, sizeof reply);
    // Both outcomes are allowed because the scheduler decides whether the link wakes before or
    // after the 12 ms are over.
    ASSERT_TRUE(first == 132 || (first == 1 && reply[0] == 0x11)) << first;
    const Bytes other{0x07, 0x20};
    EXPECT_EQ(link->transaction(other.data(), 2, reply, sizeof reply), 1);
    EXPECT_EQ(reply[0], 0x22);
    EXPECT_EQ(link->transaction(other.data(), 2, reply, sizeof reply), 1);
    EXPECT_EQ(reply[0], 0x33);
    EXPECT_EQ(device.finish().size(), 3u);
    const auto reads = seam.recordsOf(Call::read);
    // Three reads in either case: the first answer is read once, as a reply or as bytes to drop.
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].result, static_cast<long>(frameOf({0x05, 0x10, 0x11}).size()));
    if (first == 132) {
        // The late answer was read and dropped while the link waited for a
        // quiet line, before the second request went out.
        const std::vector<Call> calls = seam.calls();
        ASSERT_GE(calls.size(), 8u);
        // Calls 0 to 3 are the first exchange, flush, write, drain and the poll that ran out. The
        // quiet wait starts at 4, and the flush at 7 opens the second exchange.
        EXPECT_EQ(std::vector<Call>(calls.begin() + 4, calls.begin() + 8),
                  (std::vector<Call>{Call::poll, Call::read, Call::poll, Call::tcflush}));
    }
}

}  // namespace
