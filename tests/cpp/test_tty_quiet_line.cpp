// The wait for a quiet line before the exchange that follows an unanswered
// one, as the device and the line see it.
//
// Times are taken where the behaviour shows: the end of the unanswered
// exchange is when its last poll returned (the seam's record, taken before
// the link notes the answer missing), the end of the wait is when the next
// request's first bytes reach the device. Lower bounds are exact; the only
// upper bounds are the poll timeouts the link asks for and a generous one
// on the give-up.

#include "pty_fixture.h"
#include "syscall_seam.h"

#include <algorithm>

namespace {

using seam::Call;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The documented figures, written out rather than taken from the link, so
// that a change of the link's own shows here.
constexpr milliseconds quietTime{10};
constexpr milliseconds giveUpTime{100};

const Bytes request{0x05, 0x10};
const Bytes requestFrame{0x05, 0x10, 0x31, 0xC0};
const Bytes ackReply{0x87, 0xC0};

int ttyFdOf(BaseRS485& link) { return dynamic_cast<RS485TTYImpl&>(link).ttyFd; }

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The calls of a seam's records from `from` on, up to the next tcflush: what
// an exchange does before its own request.
std::vector<seam::Record> quietWaitOf(const seam::Scope& seam, std::size_t from) {
    const std::vector<seam::Record> records = seam.records();
    std::vector<seam::Record> wait;
    for (std::size_t i = from; i < records.size() && records[i].call != Call::tcflush; ++i)
        wait.push_back(records[i]);
    return wait;
}

// When the last watched poll so far returned.
Clock::time_point lastPollReturned(const seam::Scope& seam) {
    const auto polls = seam.recordsOf(Call::poll);
    if (polls.empty()) {
        ADD_FAILURE() << "no poll was watched";
        return Clock::time_point{};
    }
    return polls.back().returned;
}

class QuietLine : public PtyTest {
protected:
    void SetUp() override {
        PtyTest::SetUp();
        if (!HasFatalFailure())
            link = openLink();
    }

    // Watches the link and makes one exchange, which the device must leave
    // unanswered.
    void unansweredExchange(seam::Scope& seam) {
        seam.watch(ttyFdOf(*link));
        ASSERT_EQ(link->transaction(request.data(), 2, reply, sizeof reply), 132);
        unansweredEnd = lastPollReturned(seam);
    }

    int exchange() { return link->transaction(request.data(), 2, reply, sizeof reply); }

    std::unique_ptr<BaseRS485> link;
    unsigned char reply[BaseRS485::bufferSize];
    Clock::time_point unansweredEnd;
};

struct StartCase {
    const char* name;
    std::chrono::microseconds pause;  // between the unanswered exchange and the next
    int longestPoll;                  // the most the next exchange may ask poll to wait, ms
};

void PrintTo(const StartCase& row, std::ostream* out) { *out << row.name; }

class QuietLineStart : public QuietLine, public ::testing::WithParamInterface<StartCase> {};

// Whenever the next exchange starts, the wait ends 10 ms after the
// unanswered one, never sooner; one that starts later than that does not
// wait at all.
TEST_P(QuietLineStart, EndsTenMsAfterTheUnansweredExchangeNeverSooner) {
    const StartCase& row = GetParam();
    FakeDevice device(masterFd, {DeviceTurn{}, DeviceTurn{{ackReply}}});
    seam::Scope seam;
    ASSERT_NO_FATAL_FAILURE(unansweredExchange(seam));
    // The program spends the pause elsewhere.
    std::this_thread::sleep_for(row.pause);
    const std::size_t before = seam.records().size();

    EXPECT_EQ(exchange(), 135);
    EXPECT_EQ(device.finish(), std::vector<Bytes>(2, requestFrame));

    const std::vector<seam::Record> wait = quietWaitOf(seam, before);
    ASSERT_EQ(wait.size(), 1u) << "one poll that finds the line quiet";
    EXPECT_EQ(wait[0].call, Call::poll);
    EXPECT_EQ(wait[0].result, 0);
    EXPECT_LE(wait[0].argument, row.longestPoll);
    EXPECT_GE(msBetween(unansweredEnd, device.timings().requestArrived.at(1)),
              static_cast<double>(quietTime.count()))
        << "the next request went out before the line had been quiet for 10 ms";
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, QuietLineStart,
    ::testing::Values(StartCase{"AtOnce", std::chrono::microseconds(0), 10},
                      StartCase{"FiveMsLater", milliseconds(5), 5},
                      // Less than a millisecond left: rounded up, still waited.
                      StartCase{"NineMsLater", milliseconds(9), 1},
                      StartCase{"NineAndAHalfMsLater", std::chrono::microseconds(9500), 1},
                      // Counted from the call instead, it would wait 10 ms.
                      StartCase{"ThirtyMsLater", milliseconds(30), 0}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

struct LateAnswerCase {
    const char* name;
    std::vector<Bytes> pieces;
    std::chrono::microseconds gap;    // between the pieces
    std::chrono::microseconds delay;  // from the link giving up to the first piece
};

void PrintTo(const LateAnswerCase& row, std::ostream* out) { *out << row.name; }

std::vector<LateAnswerCase> lateAnswerCases() {
    const Bytes late = frameOf({0x05, 0x10, 0x11});
    std::vector<Bytes> bytes;
    for (unsigned char byte : late)
        bytes.push_back({byte});
    return {
        {"WholeFiveMsLate", {late}, {}, milliseconds(5)},
        {"InTwoPiecesFiveMsApart", {Bytes(late.begin(), late.begin() + 2), Bytes(late.begin() + 2, late.end())},
         milliseconds(5), {}},
        // Five pieces 4 ms apart run on for 16 ms, past the 10 ms counted
        // from the unanswered exchange.
        {"ByteByByteRunningPastTenMs", bytes, milliseconds(4), {}},
    };
}

class LateAnswer : public QuietLine, public ::testing::WithParamInterface<LateAnswerCase> {};

// Each byte dropped starts the 10 ms again, so the whole late answer is
// read and dropped before the next request, and none of it is taken for
// that request's answer.
TEST_P(LateAnswer, IsDrainedWholeBeforeTheNextRequest) {
    const LateAnswerCase& row = GetParam();
    DeviceTurn lateTurn{row.pieces, row.gap};
    lateTurn.delay = row.delay;
    // Held: the answer comes only after the link has given up on it.
    lateTurn.held = true;
    FakeDevice device(masterFd, {lateTurn, DeviceTurn{{ackReply}}});
    seam::Scope seam;
    ASSERT_NO_FATAL_FAILURE(unansweredExchange(seam));
    device.release();
    const std::size_t before = seam.records().size();

    EXPECT_EQ(exchange(), 135);
    EXPECT_EQ(link->logstr, "-> 05 10 <- ACK ");
    EXPECT_EQ(device.finish(), std::vector<Bytes>(2, requestFrame));

    long dropped = 0;
    for (const seam::Record& call : quietWaitOf(seam, before)) {
        if (call.call == Call::read)
            dropped += call.result;
    }
    std::size_t lateBytes = 0;
    for (const Bytes& piece : row.pieces)
        lateBytes += piece.size();
    EXPECT_EQ(dropped, static_cast<long>(lateBytes));
    const DeviceTimes& times = device.timings();
    EXPECT_GE(msBetween(times.lastChunkSent.at(0), times.requestArrived.at(1)),
              static_cast<double>(quietTime.count()))
        << "the next request went out within 10 ms of the late answer's last byte";
}

INSTANTIATE_TEST_SUITE_P(Answers, LateAnswer, ::testing::ValuesIn(lateAnswerCases()),
                         [](const ::testing::TestParamInfo<LateAnswerCase>& info) {
                             return std::string(info.param.name);
                         });

// Once the line has been quiet, the exchanges after do not wait again: a
// module that streams between exchanges keeps the line busy up to each
// request, and a wait would end every one of them in EER.
TEST_F(QuietLine, IsClearedOnceTheLineHasBeenQuiet) {
    FakeDevice device(masterFd, {DeviceTurn{}, DeviceTurn{{ackReply}}, DeviceTurn{{ackReply}},
                                 DeviceTurn{{ackReply}}});
    seam::Scope seam;
    ASSERT_NO_FATAL_FAILURE(unansweredExchange(seam));
    ASSERT_EQ(exchange(), 135);

    for (int later = 0; later < 2; ++later) {
        SCOPED_TRACE(later);
        seam.inputUntilFlush(0x55, milliseconds(2));
        const std::size_t before = seam.records().size();
        EXPECT_EQ(exchange(), 135);
        EXPECT_EQ(quietWaitOf(seam, before).size(), 0u) << "the exchange waited again";
    }
    EXPECT_EQ(device.finish(), std::vector<Bytes>(4, requestFrame));
    EXPECT_EQ(link->failureCount, 1u);
}

TEST_F(QuietLine, LineThatNeverGoesQuietFailsTheExchangeUnsentAfterAHundredMs) {
    FakeDevice device(masterFd, {DeviceTurn{}, DeviceTurn{{ackReply}}});
    {
        seam::Scope seam;
        ASSERT_NO_FATAL_FAILURE(unansweredExchange(seam));
        // Bytes so close together that the wait's checks of its time come
        // every 0.1 ms or so, and it gives up within that of its limit.
        seam.endlessInput(0x55, std::chrono::microseconds(100));
        const std::size_t before = seam.records().size();
        const auto started = Clock::now();
        EXPECT_EQ(exchange(), 131);
        const double waited = msBetween(started, Clock::now());
        EXPECT_GE(waited, static_cast<double>(giveUpTime.count()));
        // Generous: one more byte's pause past the give-up is all it may take.
        EXPECT_LT(waited, 5.0 * static_cast<double>(giveUpTime.count()));
        EXPECT_EQ(quietWaitOf(seam, before).size(), seam.records().size() - before)
            << "the request was sent";
    }
    EXPECT_EQ(link->transactionCount, 1u);
    EXPECT_EQ(link->failureCount, 2u);
    EXPECT_EQ(link->logstr, "-> 05 10 <- EER ");

    // Once the line is quiet the next exchange goes out and is answered.
    EXPECT_EQ(exchange(), 135);
    EXPECT_EQ(device.finish(), std::vector<Bytes>(2, requestFrame));
    EXPECT_EQ(link->transactionCount, 2u);
}

// The exchange after one that gave up still waits for 10 quiet ms, counted
// from the last byte the one before dropped: the line may go on sending.
TEST_F(QuietLine, AfterGivingUpTheNextExchangeCountsFromTheLastByteDropped) {
    FakeDevice device(masterFd, {DeviceTurn{}, DeviceTurn{{ackReply}}});
    Clock::time_point lastDropped;
    {
        seam::Scope seam;
        ASSERT_NO_FATAL_FAILURE(unansweredExchange(seam));
        seam.endlessInput(0x55, milliseconds(2));
        ASSERT_EQ(exchange(), 131);
        const auto reads = seam.recordsOf(Call::read);
        ASSERT_FALSE(reads.empty());
        lastDropped = reads.back().returned;
    }
    EXPECT_EQ(exchange(), 135);
    EXPECT_EQ(device.finish(), std::vector<Bytes>(2, requestFrame));
    EXPECT_GE(msBetween(lastDropped, device.timings().requestArrived.at(1)),
              static_cast<double>(quietTime.count()));
}

struct WaitFaultCase {
    const char* name;
    Call call;
    int error;
    std::string message;  // of the ErrFatal it ends in; empty: the exchange goes on
};

void PrintTo(const WaitFaultCase& row, std::ostream* out) { *out << row.name; }

class FailingQuietWaitCall : public QuietLine, public ::testing::WithParamInterface<WaitFaultCase> {};

// Late bytes wait on the line, so that the wait both polls and reads. A
// signal does not end the wait; any other failure ends the exchange before
// its request goes out, and the next exchange waits again.
TEST_P(FailingQuietWaitCall, SignalsAreSatOutOtherFailuresEndTheExchangeUnsent) {
    const WaitFaultCase& row = GetParam();
    FakeDevice device(masterFd, {DeviceTurn{}, DeviceTurn{{ackReply}}, DeviceTurn{{ackReply}}});
    seam::Scope seam;
    ASSERT_NO_FATAL_FAILURE(unansweredExchange(seam));
    feed({0x05, 0x10, 0x11});
    seam.fail(row.call, 1, row.error);
    const std::size_t before = seam.records().size();

    if (row.message.empty()) {
        EXPECT_EQ(exchange(), 135);
        const std::vector<seam::Record> wait = quietWaitOf(seam, before);
        ASSERT_FALSE(wait.empty());
        EXPECT_EQ(wait.back().call, Call::poll);
        EXPECT_EQ(wait.back().result, 0) << "the wait ended on a quiet line";
        long dropped = 0;
        for (const seam::Record& call : wait)
            dropped += call.call == Call::read && call.result > 0 ? call.result : 0;
        EXPECT_EQ(dropped, 3);
        EXPECT_EQ(device.finish(), std::vector<Bytes>(2, requestFrame));
        return;
    }
    EXPECT_EQ(thrownMessage<BaseRS485::ErrFatal>([&] { exchange(); }), row.message);
    EXPECT_EQ(quietWaitOf(seam, before).size(), seam.records().size() - before)
        << "nothing was to be sent";
    EXPECT_EQ(link->transactionCount, 1u);
    const std::size_t next = seam.records().size();
    EXPECT_EQ(exchange(), 135);
    EXPECT_FALSE(quietWaitOf(seam, next).empty()) << "the next exchange waits again";
    EXPECT_EQ(device.finish(), std::vector<Bytes>(2, requestFrame));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FailingQuietWaitCall,
    ::testing::Values(WaitFaultCase{"PollInterrupted", Call::poll, EINTR, ""},
                      WaitFaultCase{"ReadInterrupted", Call::read, EINTR, ""},
                      WaitFaultCase{"PollFails", Call::poll, ENOMEM, std::strerror(ENOMEM)},
                      WaitFaultCase{"ReadFails", Call::read, EIO, std::strerror(EIO)}),
    [](const ::testing::TestParamInfo<WaitFaultCase>& info) { return std::string(info.param.name); });

// Nothing more can come once the line has hung up: the wait ends, and the
// exchange reports the line gone, not a line that never went quiet.
TEST_F(QuietLine, HangUpEndsTheWaitAndTheExchangeReportsTheLineGone) {
    {
        FakeDevice device(masterFd, {DeviceTurn{}});
        seam::Scope seam;
        ASSERT_NO_FATAL_FAILURE(unansweredExchange(seam));
        device.finish();
    }
    closeMaster();
    seam::Scope seam;
    seam.watch(ttyFdOf(*link));
    EXPECT_EQ(thrownMessage<BaseRS485::ErrFatal>([&] { exchange(); }), std::strerror(EIO));
    EXPECT_EQ(seam.calls(), (std::vector<Call>{Call::poll, Call::read, Call::tcflush}));
    EXPECT_EQ(link->failureCount, 1u);
}

}  // namespace
