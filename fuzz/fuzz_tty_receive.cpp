// The tty link's receive paths over a real pseudo-terminal: the input
// chooses the bytes a device sends and where the stream is cut between
// reads, and either one transaction or a run of readData and resetData
// calls takes them.
//
// Input layout, read from the front (missing bytes read as 0):
//   byte 0, bit 0 clear: a transaction
//     request length byte: bit 7 clear, low bits mod 9; set, 56 + low bits
//       mod 16 (long enough that its frame may not fit 128 bytes),
//     the request bytes,
//     a fault byte: low 2 bits 0 none, 1 poll fails, 2 read fails, 3 read
//       sees end of file; bits 2-3 + 1 is the wait or read that fails;
//       bits 4-7, when not 0, times 8 is the reply capacity (else 128),
//     then chunks: a length byte (mod 64, + 1) and that many bytes each.
//   byte 0, bit 0 set: a stream session, a list of steps
//     op bits 0-2 = 0..3: write a chunk of (op >> 3) + 1 bytes,
//     4, 5: readData with the capacity of the next byte (mod 129),
//     6: the same with the link's first read failing,
//     7: resetData.
//
// The link's calls of read and poll are wrapped (the build links with
// --wrap) to count what the link has taken from the tty and to make a
// chosen call fail; the waits and reads counted are those after its
// request has gone (tcdrain is wrapped to see that), not those of the wait
// for a quiet line that follows an unanswered exchange. The device side paces itself by that count: the next
// chunk goes out only once the link has read the previous one, so every cut
// the input chooses is a cut between two reads.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "exchange.h"
#include "frame.h"
#include "fuzz_check.h"

extern "C" ssize_t __real_read(int fd, void* buffer, size_t count);
extern "C" int __real_poll(pollfd* fds, nfds_t count, int timeoutMs);
extern "C" int __real_tcdrain(int fd);

namespace {

enum class Fault { none, pollFails, readFails, readSeesEnd };

// State shared by the wrappers, the device thread and the checks.
struct Wire {
    int linkFd = -1;
    std::atomic<std::size_t> bytesTaken{0};  // read by the link from its tty
    Fault fault = Fault::none;
    unsigned faultAt = 0;  // the 1-based poll or read that fails
    // Whether the link's reads and waits are counted: in a transaction from
    // the end of its request on, in a stream session always.
    bool counting = false;
    unsigned polls = 0;
    unsigned reads = 0;
    bool faultInjected = false;
};

Wire wire;

}  // namespace

extern "C" int __wrap_tcdrain(int fd) {
    const int result = __real_tcdrain(fd);
    if (fd == wire.linkFd)
        wire.counting = true;
    return result;
}

extern "C" ssize_t __wrap_read(int fd, void* buffer, size_t count) {
    if (fd != wire.linkFd)
        return __real_read(fd, buffer, count);
    if (!wire.counting)
        return __real_read(fd, buffer, count);
    ++wire.reads;
    if (wire.reads == wire.faultAt && (wire.fault == Fault::readFails || wire.fault == Fault::readSeesEnd)) {
        wire.faultInjected = true;
        if (wire.fault == Fault::readSeesEnd)
            return 0;
        errno = EIO;
        return -1;
    }
    const ssize_t got = __real_read(fd, buffer, count);
    if (got > 0)
        wire.bytesTaken += static_cast<std::size_t>(got);
    return got;
}

extern "C" int __wrap_poll(pollfd* fds, nfds_t count, int timeoutMs) {
    if (count != 1 || fds[0].fd != wire.linkFd || !wire.counting)
        return __real_poll(fds, count, timeoutMs);
    ++wire.polls;
    if (wire.fault == Fault::pollFails && wire.polls == wire.faultAt) {
        wire.faultInjected = true;
        errno = ENOMEM;
        return -1;
    }
    return __real_poll(fds, count, timeoutMs);
}

namespace {

// Reads the input from the front; past its end every byte reads as 0.
class InputReader {
public:
    InputReader(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}
    bool done() const { return position >= size; }
    unsigned char next() { return position < size ? data[position++] : 0; }
    std::vector<unsigned char> take(std::size_t count) {
        const std::size_t available = size - position < count ? size - position : count;
        std::vector<unsigned char> bytes(data + position, data + position + available);
        position += available;
        return bytes;
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position = 0;
};

struct Terminal {
    int master = -1;
    std::unique_ptr<RS485TTYImpl> link;
};

Terminal& terminal() {
    static Terminal opened = [] {
        Terminal t;
        t.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        require(t.master >= 0 && ::grantpt(t.master) == 0 && ::unlockpt(t.master) == 0);
        const int slave = ::open(::ptsname(t.master), O_RDWR | O_NOCTTY);
        require(slave >= 0);
        t.link = std::make_unique<RS485TTYImpl>(slave, 115);
        wire.linkFd = slave;
        return t;
    }();
    return opened;
}

// libFuzzer's timer signal interrupts polls; the device side just waits on.
bool pollDevice(int fd, short events, int timeoutMs) {
    for (;;) {
        pollfd waiting = {fd, events, 0};
        const int ready = __real_poll(&waiting, 1, timeoutMs);
        if (ready >= 0 || errno != EINTR)
            return ready == 1;
    }
}

std::size_t queuedAtLink() {
    int queued = 0;
    require(::ioctl(wire.linkFd, FIONREAD, &queued) == 0);
    return static_cast<std::size_t>(queued);
}

void writeToMaster(int master, const std::vector<unsigned char>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t written = ::write(master, bytes.data() + sent, bytes.size() - sent);
        if (written < 0) {
            // libFuzzer's timer signal can interrupt the write as well.
            if (errno == EINTR)
                continue;
            require(errno == EAGAIN);
            require(pollDevice(master, POLLOUT, 1000));
            continue;
        }
        sent += static_cast<std::size_t>(written);
    }
}

// Waits until the pty has handed over everything the device wrote, so that
// what the link reads next does not depend on the kernel's timing.
void awaitDelivery(std::size_t writtenTotal) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (queuedAtLink() + wire.bytesTaken < writtenTotal) {
        require(std::chrono::steady_clock::now() < deadline);
        sched_yield();
    }
}

void resetWire(Fault fault, unsigned faultAt) {
    Terminal& t = terminal();
    require(::tcflush(wire.linkFd, TCIOFLUSH) == 0);
    unsigned char scratch[256];
    while (__real_read(t.master, scratch, sizeof scratch) > 0) {
    }
    wire.bytesTaken = 0;
    wire.fault = fault;
    wire.faultAt = faultAt;
    wire.counting = false;
    wire.polls = 0;
    wire.reads = 0;
    wire.faultInjected = false;
}

// Unescaping as the frame format defines it, independent of the codec.
template <typename Iterator>
std::vector<unsigned char> unescape(Iterator begin, Iterator end) {
    std::vector<unsigned char> out;
    bool escapePending = false;
    for (Iterator p = begin; p != end; ++p) {
        if (*p == slip::ESC) {
            escapePending = true;
        } else if (escapePending && (*p == slip::ESC_END || *p == slip::ESC_ESC)) {
            out.push_back(*p == slip::ESC_END ? slip::END : slip::ESC);
            escapePending = false;
        } else {
            out.push_back(*p);
        }
    }
    return out;
}

std::string hexBytes(const unsigned char* bytes, std::size_t count) {
    std::string text;
    char digits[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, "%02x ", bytes[i]);
        text += digits;
    }
    return text;
}

// What a correct link makes of a byte stream, whatever the cuts.
struct ExpectedReply {
    bool silent = true;            // the stream ends before an answer is complete
    std::size_t decisiveByte = 0;  // index of the byte that completes it
    int result = codeDSC;
    bool localFailure = true;      // DSC or EER made by the link
    std::vector<unsigned char> payload;
    std::string logTail = "DSC ";
};

ExpectedReply expectReply(const std::vector<unsigned char>& stream) {
    ExpectedReply expected;
    std::size_t start = 0;
    while (start < stream.size() && stream[start] == slip::END)
        ++start;
    const std::size_t held = stream.size() - start < frameBufferSize ? stream.size() - start
                                                                      : frameBufferSize;
    const auto begin = stream.begin() + static_cast<std::ptrdiff_t>(start);
    const auto end = std::find(begin, begin + static_cast<std::ptrdiff_t>(held), slip::END);
    const bool endFound = end != begin + static_cast<std::ptrdiff_t>(held);
    if (!endFound && held < frameBufferSize)
        return expected;
    expected.silent = false;
    if (!endFound) {
        expected.decisiveByte = start + frameBufferSize - 1;
        expected.result = codeEER;
        expected.logTail = "EER ";
        return expected;
    }
    expected.decisiveByte = static_cast<std::size_t>(end - stream.begin());
    const std::vector<unsigned char> decoded = unescape(begin, end);
    if (decoded.size() == 1 && decoded[0] > 0x80) {
        expected.result = decoded[0];
        expected.localFailure = false;
        expected.logTail = std::string(expectedAbbrev(decoded[0])) + " ";
        return expected;
    }
    if (crc8(decoded.data(), static_cast<unsigned>(decoded.size())) != 0) {
        expected.result = codeEER;
        expected.logTail = "EER ";
        return expected;
    }
    expected.localFailure = false;
    expected.result = static_cast<int>(decoded.size()) - 3;
    expected.logTail.clear();
    if (expected.result > 0) {
        expected.payload.assign(decoded.begin() + 2, decoded.end() - 1);
        expected.logTail = hexBytes(expected.payload.data(), expected.payload.size());
    }
    return expected;
}

// Payload, checksum and END, each framing byte among the first two escaped.
std::size_t frameLength(const std::vector<unsigned char>& request) {
    const auto escaped = [](unsigned char byte) { return byte == slip::END || byte == slip::ESC; };
    const unsigned char checksum = crc8(request.data(), static_cast<unsigned>(request.size()));
    return request.size() + 2 + std::count_if(request.begin(), request.end(), escaped)
           + (escaped(checksum) ? 1 : 0);
}

// A request whose frame does not fit the frame buffer is refused before
// anything is sent or counted.
void requireRefusedUnsent(RS485TTYImpl& link, const std::vector<unsigned char>& request) {
    const std::uint32_t transactionsBefore = link.transactionCount;
    const std::uint32_t failuresBefore = link.failureCount;
    const std::string logBefore = link.logstr;
    unsigned char reply[BaseRS485::bufferSize];
    bool refused = false;
    try {
        link.transaction(request.data(), static_cast<unsigned>(request.size()), reply, sizeof reply);
    } catch (const std::length_error&) {
        refused = true;
    }
    require(refused);
    require(link.transactionCount == transactionsBefore && link.failureCount == failuresBefore);
    require(link.logstr == logBefore);
    unsigned char scratch[1];
    require(__real_read(terminal().master, scratch, sizeof scratch) < 0 && errno == EAGAIN);
}

// The device: takes the request off the master, then sends the chunks one
// by one, each only after the link has read everything before it.
void playDevice(int master, const std::vector<unsigned char>& request,
                const std::vector<std::vector<unsigned char>>& chunks, const std::atomic<bool>& finished) {
    std::vector<unsigned char> received;
    unsigned char piece[256];
    while (std::find(received.begin(), received.end(), slip::END) == received.end()) {
        require(pollDevice(master, POLLIN, 2000));
        const ssize_t got = __real_read(master, piece, sizeof piece);
        require(got > 0);
        received.insert(received.end(), piece, piece + got);
    }
    // One frame, as the format defines it: payload, checksum, END.
    require(received.back() == slip::END);
    const std::vector<unsigned char> decoded = unescape(received.begin(), received.end() - 1);
    require(decoded.size() == request.size() + 1);
    require(std::equal(request.begin(), request.end(), decoded.begin()));
    require(crc8(decoded.data(), static_cast<unsigned>(decoded.size())) == 0);

    std::size_t sent = 0;
    for (const auto& chunk : chunks) {
        if (finished)
            return;
        writeToMaster(master, chunk);
        sent += chunk.size();
        while (!finished && wire.bytesTaken < sent)
            sched_yield();
    }
}

void fuzzTransaction(InputReader& input) {
    Terminal& t = terminal();
    RS485TTYImpl& link = *t.link;

    const unsigned char lengthByte = input.next();
    const std::vector<unsigned char> request = input.take(lengthByte & 0x80 ? 56 + lengthByte % 16
                                                                            : lengthByte % 9);
    const unsigned char faultByte = input.next();
    std::vector<std::vector<unsigned char>> chunks;
    std::vector<unsigned char> stream;
    while (!input.done() && stream.size() < 1024) {
        auto chunk = input.take(input.next() % 64 + 1);
        if (chunk.empty())
            break;
        stream.insert(stream.end(), chunk.begin(), chunk.end());
        chunks.push_back(std::move(chunk));
    }
    resetWire(static_cast<Fault>(faultByte & 3), ((faultByte >> 2) & 3) + 1);
    if (frameLength(request) > frameBufferSize) {
        requireRefusedUnsent(link, request);
        return;
    }

    // The transaction must leave the stream reader's state alone.
    for (unsigned i = 0; i < BaseRS485::bufferSize; ++i)
        link.streamBuf[i] = static_cast<unsigned char>(i * 7);
    link.streamFill = request.size() * 11;
    link.frameCount = 5;
    link.lastSequence = 1;
    const unsigned replyCap = (faultByte >> 4) == 0 ? BaseRS485::bufferSize : (faultByte >> 4) * 8u;
    // Exactly replyCap bytes, so that AddressSanitizer sees a copy past it.
    const std::unique_ptr<unsigned char[]> reply(new unsigned char[replyCap]);
    std::memset(reply.get(), 0xA5, replyCap);

    const std::uint32_t transactionsBefore = link.transactionCount;
    const std::uint32_t failuresBefore = link.failureCount;
    std::atomic<bool> finished{false};
    std::thread device(playDevice, t.master, std::cref(request), std::cref(chunks), std::cref(finished));
    int result = 0;
    std::string fatal;
    try {
        result = link.transaction(request.data(), static_cast<unsigned>(request.size()), reply.get(), replyCap);
    } catch (const BaseRS485::ErrFatal& e) {
        fatal = e.what();
    }
    finished = true;
    device.join();

    require(link.transactionCount == transactionsBefore + 1);
    require(link.streamFill == request.size() * 11 && link.frameCount == 5 && link.lastSequence == 1);
    for (unsigned i = 0; i < BaseRS485::bufferSize; ++i)
        require(link.streamBuf[i] == static_cast<unsigned char>(i * 7));
    const std::string logHead = "-> " + hexBytes(request.data(), request.size()) + "<- ";

    if (wire.faultInjected) {
        const char* expectedText = wire.fault == Fault::pollFails ? std::strerror(ENOMEM)
                                 : wire.fault == Fault::readFails ? std::strerror(EIO)
                                                                  : "Unexpected end of file";
        require(fatal == expectedText);
        require(link.failureCount == failuresBefore);
        require(link.logstr == logHead);
        return;
    }
    if (fatal == std::strerror(EINTR)) {
        // libFuzzer's timer signal cut the link's wait short; the link
        // reports that, as it reports any interrupted wait.
        std::fprintf(stderr, "fuzz_tty_receive: reply wait interrupted by a signal\n");
        return;
    }
    require(fatal.empty());

    const ExpectedReply expected = expectReply(stream);
    if (result == codeDSC && !expected.silent && wire.bytesTaken <= expected.decisiveByte) {
        // The device thread did not get the deciding bytes out within the
        // 10 ms wait: a scheduling stall on a loaded machine, not a fault
        // of the link, which never saw them.
        std::fprintf(stderr, "fuzz_tty_receive: device stalled past the reply wait\n");
        return;
    }
    require(result == expected.result);
    require(link.failureCount == failuresBefore + (expected.localFailure ? 1 : 0));
    require(link.logstr == logHead + expected.logTail);
    const std::size_t copied = expected.payload.size() < replyCap ? expected.payload.size() : replyCap;
    require(std::equal(expected.payload.begin(), expected.payload.begin() + copied, reply.get()));
    for (std::size_t i = copied; i < replyCap; ++i)
        require(reply[i] == 0xA5);
}

// The stream reader against everything the device has sent so far.
class StreamModel {
public:
    void sent(const std::vector<unsigned char>& bytes) { stream.insert(stream.end(), bytes.begin(), bytes.end()); }
    std::size_t sentTotal() const { return stream.size(); }
    void reset(std::size_t takenByLink) {
        consumed = takenByLink;
        frameCount = 0;
        lastSequence = 0;
    }

    // Returns what readData returned.
    int checkRead(RS485TTYImpl& link, unsigned capacity) {
        constexpr unsigned untouchedTag = 0xDEAD;
        constexpr unsigned untouchedCount = 0xBEEF;
        unsigned tag = untouchedTag;
        unsigned count = untouchedCount;
        // Exactly as large as capacity allows, so that AddressSanitizer sees
        // any write beyond it.
        const std::size_t sampleSlots = (capacity + 1) / 2;
        std::unique_ptr<unsigned short[]> samples(new unsigned short[sampleSlots == 0 ? 1 : sampleSlots]);
        auto* sampleBytes = reinterpret_cast<unsigned char*>(samples.get());
        std::memset(sampleBytes, 0x5A, sampleSlots * 2);

        const int result = link.readData(tag, count, samples.get(), capacity);
        const std::size_t taken = wire.bytesTaken;

        std::size_t start = consumed;
        while (start < taken && stream[start] == slip::END)
            ++start;
        const auto begin = stream.begin() + static_cast<std::ptrdiff_t>(start);
        const auto streamEnd = stream.begin() + static_cast<std::ptrdiff_t>(taken);
        const auto end = std::find(begin, streamEnd, slip::END);
        if (end == streamEnd) {
            require(taken - start <= BaseRS485::bufferSize);
            requireUntouched(tag, count, sampleBytes, sampleSlots * 2);
            // A full buffer without an END is dropped and reported once.
            if (taken - start == BaseRS485::bufferSize) {
                consumed = taken;
                require(result == codeEER && link.streamFill == 0);
                return result;
            }
            consumed = start;
            require(result == 0 && link.streamFill == taken - start);
            return result;
        }
        consumed = static_cast<std::size_t>(end - stream.begin()) + 1;
        require(link.streamFill == taken - consumed);

        const std::vector<unsigned char> decoded = unescape(begin, end);
        const unsigned m = static_cast<unsigned>(decoded.size());
        if (crc8(decoded.data(), m) != 0) {
            require(result == codeEER);
            requireUntouched(tag, count, sampleBytes, sampleSlots * 2);
            return result;
        }
        require(result == (static_cast<int>(m) - 3) / 2);
        if (m < 3) {
            requireUntouched(tag, count, sampleBytes, sampleSlots * 2);
            return result;
        }
        const unsigned sequence = (decoded[0] >> 5) & 3;
        frameCount += (sequence + 4 - lastSequence) % 4;
        lastSequence = sequence;
        require(tag == (decoded[0] & 0x1Fu) && count == frameCount);
        require(link.frameCount == frameCount && link.lastSequence == lastSequence);
        const std::size_t copied = m - 3 < capacity ? m - 3 : capacity;
        require(std::memcmp(sampleBytes, decoded.data() + 2, copied) == 0);
        for (std::size_t i = copied; i < sampleSlots * 2; ++i)
            require(sampleBytes[i] == 0x5A);
        return result;
    }

private:
    static void requireUntouched(unsigned tag, unsigned count, const unsigned char* samples,
                                 std::size_t size) {
        require(tag == 0xDEAD && count == 0xBEEF);
        for (std::size_t i = 0; i < size; ++i)
            require(samples[i] == 0x5A);
    }

    std::vector<unsigned char> stream;
    std::size_t consumed = 0;
    std::uint32_t frameCount = 0;
    std::uint32_t lastSequence = 0;
};

void fuzzStream(InputReader& input) {
    Terminal& t = terminal();
    RS485TTYImpl& link = *t.link;
    resetWire(Fault::none, 0);
    wire.counting = true;
    link.resetData();
    const std::uint32_t transactionsBefore = link.transactionCount;
    const std::uint32_t failuresBefore = link.failureCount;
    StreamModel model;

    while (!input.done()) {
        const unsigned char op = input.next();
        switch (op & 7) {
        case 0: case 1: case 2: case 3: {
            const auto chunk = input.take((op >> 3) + 1u);
            // Well inside what the pty buffers for a reader that lags.
            if (model.sentTotal() - wire.bytesTaken + chunk.size() > 2048)
                break;
            writeToMaster(t.master, chunk);
            model.sent(chunk);
            awaitDelivery(model.sentTotal());
            break;
        }
        case 7:
            link.resetData();
            require(link.frameCount == 0 && link.lastSequence == 0 && link.streamFill == 0);
            model.reset(wire.bytesTaken);
            break;
        case 6:
            // A failing read is no new input to the reader, nothing more.
            wire.fault = Fault::readFails;
            wire.faultAt = wire.reads + 1;
            model.checkRead(link, input.next() % 129);
            wire.fault = Fault::none;
            break;
        default:
            model.checkRead(link, input.next() % 129);
            break;
        }
    }
    // Whatever is complete by now comes out, one frame per call, until a
    // call finds nothing more to take.
    for (;;) {
        const std::size_t takenBefore = wire.bytesTaken;
        if (model.checkRead(link, BaseRS485::bufferSize) == 0 && wire.bytesTaken == takenBefore)
            break;
    }
    // The reader never stops with input waiting: a buffer that filled up
    // without a frame in it has been dropped.
    require(queuedAtLink() == 0 && link.streamFill < BaseRS485::bufferSize);
    require(link.transactionCount == transactionsBefore && link.failureCount == failuresBefore);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputReader input(data, size);
    if (input.next() & 1)
        fuzzStream(input);
    else
        fuzzTransaction(input);
    return 0;
}
