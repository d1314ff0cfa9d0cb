// The SLIP/TTY link: exchanges over a raw serial tty, and its set-up.

#include "exchange.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Every wait for a reply byte is one poll this long; one that expires ends
// the exchange with DSC.
constexpr int replyWaitMs = 10;

// readData stops reading once it holds more than this, so that a busy line
// cannot keep it in its loop. It always reads once, though: a frame longer
// than this, half received, would otherwise never be completed.
constexpr unsigned streamReadThreshold = 32;

[[noreturn]] void throwErrno(int error) {
    throw BaseRS485::ErrFatal(std::strerror(error));
}

const unsigned char* findEnd(const unsigned char* begin, const unsigned char* end) {
    return static_cast<const unsigned char*>(std::memchr(begin, slip::END, end - begin));
}

struct RateRange {
    int low;
    int high;
    speed_t speed;
};

// Multiples of 115.2 kbit/s by nearest rounding; the half-way rates 288 and
// 864 round down.
constexpr RateRange rateTable[] = {
    {58, 172, B115200},
    {173, 288, B230400},
    {404, 518, B460800},
    {865, 979, B921600},
};

}  // namespace

bool RS485TTYImpl::speedForRate(int rate, speed_t& speed) {
    for (const RateRange& range : rateTable) {
        if (rate >= range.low && rate <= range.high) {
            speed = range.speed;
            return true;
        }
    }
    return false;
}

RS485TTYImpl::RS485TTYImpl(int fd, int rate) : ttyFd(fd) {
    if (::fcntl(fd, F_SETFL, 0) < 0)
        failWithErrno();
    if (::tcgetattr(fd, &savedSettings) < 0)
        failWithErrno();
    requestLowLatency();
    termios working = savedSettings;
    ::cfmakeraw(&working);
    speed_t speed;
    if (!speedForRate(rate, speed) || ::cfsetspeed(&working, speed) < 0) {
        releaseTty();
        throw ErrFatal("Unsupported exchange rate");
    }
    working.c_cflag |= CLOCAL | CREAD;
    working.c_cc[VMIN] = 0;
    working.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &working) < 0)
        failWithErrno();
}

RS485TTYImpl::~RS485TTYImpl() {
    // Nothing to be done about a failure here: the file goes either way.
    ::tcsetattr(ttyFd, TCSANOW, &savedSettings);
    releaseTty();
}

// A USB adapter may hold received bytes for its latency timer (16 ms by
// default on common ones) before passing them on, longer than the reply
// wait; in low-latency mode it passes them on at once. This is only asked
// for: a terminal without serial info (a pty) or a driver that refuses
// leaves everything as it was.
void RS485TTYImpl::requestLowLatency() {
    serial_struct serial{};
    if (::ioctl(ttyFd, TIOCGSERIAL, &serial) < 0 || (serial.flags & ASYNC_LOW_LATENCY) != 0)
        return;
    savedSerialFlags = serial.flags;
    serial.flags |= ASYNC_LOW_LATENCY;
    serialFlagsChanged = ::ioctl(ttyFd, TIOCSSERIAL, &serial) == 0;
}

// Puts back the serial flags found at construction, if they were changed,
// and closes the file. Failures are ignored: this runs on the way out.
void RS485TTYImpl::releaseTty() {
    if (serialFlagsChanged) {
        serial_struct serial{};
        if (::ioctl(ttyFd, TIOCGSERIAL, &serial) == 0) {
            serial.flags = savedSerialFlags;
            ::ioctl(ttyFd, TIOCSSERIAL, &serial);
        }
    }
    ::close(ttyFd);
}

// Releases the tty, then reports the errno that the failed call left.
void RS485TTYImpl::failWithErrno() {
    const int error = errno;
    releaseTty();
    throwErrno(error);
}

std::string RS485TTYImpl::protocol() { return "SLIP/TTY"; }

void RS485TTYImpl::writeFrame(const unsigned char* frame, unsigned length) {
    const ssize_t written = ::write(ttyFd, frame, length);
    if (written < 0)
        throwErrno(errno);
    // A blocking tty returns early only when a signal came after part of the
    // frame had gone. Writing the rest would block again and swallow the
    // signal (a Ctrl-C); it ends the exchange, as an interrupted poll does.
    if (static_cast<unsigned>(written) < length)
        throwErrno(EINTR);
}

int RS485TTYImpl::transaction(const unsigned char* request, unsigned requestLen,
                              unsigned char* reply, unsigned replyCap) {
    requireFrameFits(request, requestLen);

    RS485log record(request, static_cast<int>(requestLen), this);
    unsigned char frame[frameBufferSize];
    const unsigned frameLen = encodeFrame(request, requestLen, frame);

    // Whatever is queued now (late replies, stream frames) would be taken
    // for the answer.
    if (::tcflush(ttyFd, TCIFLUSH) < 0)
        throwErrno(errno);
    writeFrame(frame, frameLen);
    if (::tcdrain(ttyFd) < 0)
        throwErrno(errno);
    ++transactionCount;

    unsigned fill = 0;
    const unsigned char* end = nullptr;
    while (end == nullptr) {
        pollfd waiting = {ttyFd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, replyWaitMs);
        if (ready < 0)
            throwErrno(errno);
        if (ready == 0) {
            record.log(Signal::abbrev(codeDSC));
            ++failureCount;
            return codeDSC;
        }
        const ssize_t got = ::read(ttyFd, frame + fill, frameBufferSize - fill);
        if (got < 0)
            throwErrno(errno);
        if (got == 0)
            throw ErrFatal("Unexpected end of file");

        unsigned added = static_cast<unsigned>(got);
        if (fill == 0) {
            unsigned leading = 0;
            while (leading < added && frame[leading] == slip::END)
                ++leading;
            added -= leading;
            std::memmove(frame, frame + leading, added);
        }
        end = findEnd(frame + fill, frame + fill + added);
        fill += added;
        if (end == nullptr && fill == frameBufferSize) {
            record.log(Signal::abbrev(codeEER));
            ++failureCount;
            return codeEER;
        }
    }

    const unsigned m = decodeFrame(frame, static_cast<unsigned>(end - frame), frame);
    const ReplyClass outcome = classifyReply(frame, m);
    switch (outcome.kind) {
    case ReplyKind::signal:
        record.log(Signal::abbrev(outcome.value));
        return outcome.value;
    case ReplyKind::badFrame:
        record.log(Signal::abbrev(codeEER));
        ++failureCount;
        return codeEER;
    case ReplyKind::data:
        break;
    }
    // A degenerate reply (value < 0) has no payload: nothing is copied.
    if (outcome.value > 0) {
        const unsigned length = static_cast<unsigned>(outcome.value);
        const unsigned copied = length < replyCap ? length : replyCap;
        if (copied > 0)
            std::memcpy(reply, frame + 2, copied);
        record.log(frame + 2, outcome.value);
    }
    return outcome.value;
}

void RS485TTYImpl::dropLeadingStreamEnds() {
    unsigned leading = 0;
    while (leading < streamFill && streamBuf[leading] == slip::END)
        ++leading;
    if (leading > 0) {
        streamFill -= leading;
        std::memmove(streamBuf, streamBuf + leading, streamFill);
    }
}

int RS485TTYImpl::readData(unsigned& tag, unsigned& count, unsigned short* samples,
                           unsigned capacity) {
    do {
        const ssize_t got = ::read(ttyFd, streamBuf + streamFill, bufferSize - streamFill);
        if (got <= 0)
            break;
        streamFill += static_cast<unsigned>(got);
    } while (streamFill <= streamReadThreshold);
    // An END ahead of a frame only separates frames; taken as a frame's
    // first byte it would end the decoding before the frame's own bytes.
    dropLeadingStreamEnds();
    if (streamFill <= 1)
        return 0;
    const unsigned char* end = findEnd(streamBuf + 1, streamBuf + streamFill);
    if (end == nullptr) {
        if (streamFill < bufferSize)
            return 0;
        // A full buffer could take no more input, and its bytes are no frame
        // (an END was lost, for example to a transaction's flush): dropped,
        // so that the frames after them are read again.
        streamFill = 0;
        return codeEER;
    }

    const unsigned rawLength = static_cast<unsigned>(end - streamBuf);
    const unsigned m = decodeFrame(streamBuf, rawLength, replyBuf);
    streamFill -= rawLength + 1;
    std::memmove(streamBuf, end + 1, streamFill);

    if (crc8(replyBuf, m) != 0)
        return codeEER;
    // A frame shorter than its two header bytes and checksum carries no
    // tag, sequence or samples worth reporting.
    if (m < 3)
        return (static_cast<int>(m) - 3) / 2;

    tag = replyBuf[0] & 0x1F;
    const unsigned sequence = (replyBuf[0] >> 5) & 0x3;
    frameCount += (sequence + 4 - lastSequence) % 4;
    lastSequence = sequence;
    count = frameCount;
    const unsigned sampleBytes = m - 3;
    const unsigned copied = sampleBytes < capacity ? sampleBytes : capacity;
    if (copied > 0)
        std::memcpy(samples, replyBuf + 2, copied);
    return static_cast<int>(sampleBytes / 2);
}

RS485ImplFactory::RS485ImplFactory(const std::string& path, int rate) : path(path), rate(rate) {}

bool RS485ImplFactory::is_tty(int fd) {
    termios scratch;
    return ::tcgetattr(fd, &scratch) == 0;
}

BaseRS485* RS485ImplFactory::create() const {
    // Not inherited by programs the caller starts.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throwErrno(errno);
    if (!is_tty(fd)) {
        ::close(fd);
        throw std::runtime_error("Device file is neither tty nor legacy rs485 device");
    }
    // Without nothrow, a failed allocation would leave fd open: the
    // constructor, which closes it on failure, would never run.
    BaseRS485* link = new (std::nothrow) RS485TTYImpl(fd, rate);
    if (link == nullptr) {
        ::close(fd);
        throw std::bad_alloc();
    }
    return link;
}
