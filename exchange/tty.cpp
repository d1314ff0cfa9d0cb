// The SLIP/TTY link: exchanges over a raw serial tty, and its set-up.

#include "exchange.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

void restoreSerialFlags(int fd, int flags) {
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags = flags;
        ::ioctl(fd, TIOCSSERIAL, &serial);
    }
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

// What the process knows of each device that its links are open on. One
// lock covers the records and every change of a device's settings made on
// their behalf, so that two threads making or dropping links to one device
// cannot interleave the saving and the restoring.
class DeviceRegistry {
public:
    // Records the link with its device and applies its settings. Throws as
    // the constructor does, with the link's descriptor closed.
    static void join(RS485TTYImpl& link, int rate);
    // Takes the link off its device's list and gives the device the
    // settings it should now have. Reports nothing.
    static void leave(RS485TTYImpl& link) noexcept;

private:
    struct Device {
        std::uint64_t number;
        std::uint64_t inode;
        termios found;  // the settings before the first link
        int serialFlags;
        bool serialFlagsChanged;
        RS485TTYImpl* latest;  // the newest link; the rest follow olderLink
    };

    class Lock {
    public:
        Lock() { ::pthread_mutex_lock(&mutex); }
        ~Lock() { ::pthread_mutex_unlock(&mutex); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
    };

    // Never destroyed: a link may outlive static destruction at exit. Made
    // in static storage rather than allocated, so that looking a device up
    // cannot fail, the first time included.
    static std::vector<Device>& devices() {
        alignas(std::vector<Device>) static unsigned char storage[sizeof(std::vector<Device>)];
        static auto* const records = new (storage) std::vector<Device>();
        return *records;
    }

    static Device* find(std::uint64_t number, std::uint64_t inode) {
        for (Device& device : devices()) {
            if (device.number == number && device.inode == inode)
                return &device;
        }
        return nullptr;
    }

    // A forked child starts with no device of its own: the links it
    // inherited leave the devices to the parent, and a link it makes itself
    // saves the settings it finds. Holding the lock across fork keeps a
    // record from being copied half-made.
    static void installForkHandlers(RS485TTYImpl& link) {
        if (forkHandlersInstalled)
            return;
        const int error = ::pthread_atfork(
            [] { ::pthread_mutex_lock(&mutex); }, [] { ::pthread_mutex_unlock(&mutex); },
            [] {
                devices().clear();
                ::pthread_mutex_unlock(&mutex);
            });
        if (error != 0) {
            link.releaseTty();
            throwErrno(error);
        }
        forkHandlersInstalled = true;
    }

    static pthread_mutex_t mutex;
    static bool forkHandlersInstalled;
};

pthread_mutex_t DeviceRegistry::mutex = PTHREAD_MUTEX_INITIALIZER;
bool DeviceRegistry::forkHandlersInstalled = false;

void DeviceRegistry::join(RS485TTYImpl& link, int rate) {
    const Lock lock;
    installForkHandlers(link);
    if (Device* device = find(link.deviceNumber, link.deviceInode)) {
        // The device is already raw and in low-latency mode; what it had
        // before is in its record.
        link.configure(rate);
        link.olderLink = device->latest;
        device->latest = &link;
        return;
    }
    link.requestLowLatency();
    // Room for the record first: once the settings are applied, nothing
    // may fail.
    try {
        devices().reserve(devices().size() + 1);
    } catch (...) {
        link.releaseTty();
        throw;
    }
    link.configure(rate);
    devices().push_back(Device{link.deviceNumber, link.deviceInode, link.savedSettings,
                               link.savedSerialFlags, link.serialFlagsChanged, &link});
    link.serialFlagsChanged = false;
}

void DeviceRegistry::leave(RS485TTYImpl& link) noexcept {
    const Lock lock;
    Device* device = find(link.deviceNumber, link.deviceInode);
    if (device == nullptr)
        return;
    const bool wasLatest = device->latest == &link;
    RS485TTYImpl** slot = &device->latest;
    while (*slot != nullptr && *slot != &link)
        slot = &(*slot)->olderLink;
    if (*slot != nullptr)
        *slot = link.olderLink;
    // Failures are ignored: this runs on the way out.
    if (device->latest == nullptr) {
        ::tcsetattr(link.ttyFd, TCSANOW, &device->found);
        if (device->serialFlagsChanged)
            restoreSerialFlags(link.ttyFd, device->serialFlags);
        devices().erase(devices().begin() + (device - devices().data()));
    } else if (wasLatest) {
        ::tcsetattr(link.ttyFd, TCSANOW, &device->latest->workingSettings);
    }
}

RS485TTYImpl::RS485TTYImpl(int fd, int rate) : ttyFd(fd), ownerPid(::getpid()) {
    if (::fcntl(fd, F_SETFL, 0) < 0)
        failWithErrno();
    if (::tcgetattr(fd, &savedSettings) < 0)
        failWithErrno();
    // The device itself, whichever name or descriptor it was opened by.
    struct stat status;
    if (::fstat(fd, &status) < 0)
        failWithErrno();
    const bool characterDevice = S_ISCHR(status.st_mode);
    deviceNumber = characterDevice ? status.st_rdev : status.st_dev;
    deviceInode = characterDevice ? 0 : status.st_ino;
    DeviceRegistry::join(*this, rate);
}

// Raw mode at the selected speed, built from the settings found, applied at
// once. On failure the tty is released: only the first link to a device has
// serial flags to put back.
void RS485TTYImpl::configure(int rate) {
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
    if (::tcsetattr(ttyFd, TCSANOW, &working) < 0)
        failWithErrno();
    workingSettings = working;
}

RS485TTYImpl::~RS485TTYImpl() {
    // A copy in a forked child leaves the device to the process that made
    // the link; closing it there closes nothing of the parent's.
    if (::getpid() == ownerPid)
        DeviceRegistry::leave(*this);
    ::close(ttyFd);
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

// Puts back the serial flags this link changed, if it still owns them, and
// closes the file. Failures are ignored: this runs on the way out.
void RS485TTYImpl::releaseTty() {
    if (serialFlagsChanged)
        restoreSerialFlags(ttyFd, savedSerialFlags);
    ::close(ttyFd);
}

// Releases the tty, then reports the errno that the failed call left.
void RS485TTYImpl::failWithErrno() {
    const int error = errno;
    releaseTty();
    throwErrno(error);
}

std::string RS485TTYImpl::protocol() { return "SLIP/TTY"; }

void RS485TTYImpl::noteAnswerMissing() noexcept {
    answerMissing = true;
    lineLastHeard = std::chrono::steady_clock::now();
}

// Reads and drops input until none has come for quietTime, counted from the
// end of the unanswered exchange or from the last byte dropped since, by
// this wait or by one that gave up before it. False when the line was still
// not quiet after quietLimit. A signal does not end the wait: it is bounded,
// and an error here would leave the next exchange to wait again, so that a
// periodic timer signal could fail every call.
bool RS485TTYImpl::awaitQuietLine(unsigned char* scratch) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point giveUp = Clock::now() + quietLimit;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= giveUp)
            return false;
        // Whole milliseconds, rounded up: a poll that runs out has seen the
        // line quiet for quietTime.
        const auto remaining =
            std::chrono::ceil<std::chrono::milliseconds>(lineLastHeard + quietTime - now);
        const int waitMs = remaining.count() > 0 ? static_cast<int>(remaining.count()) : 0;
        pollfd waiting = {ttyFd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, waitMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throwErrno(errno);
        }
        if (ready == 0)
            break;
        const ssize_t got = ::read(ttyFd, scratch, frameBufferSize);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throwErrno(errno);
        }
        // At the end of the file nothing more can arrive: the exchange's
        // own calls report the line that has gone.
        if (got == 0)
            break;
        lineLastHeard = Clock::now();
    }
    answerMissing = false;
    return true;
}

int RS485TTYImpl::transaction(const unsigned char* request, unsigned requestLen,
                              unsigned char* reply, unsigned replyCap) {
    requireFrameFits(request, requestLen);

    RS485log record(request, static_cast<int>(requestLen), this);
    unsigned char frame[frameBufferSize];
    if (answerMissing && !awaitQuietLine(frame)) {
        record.log(Signal::abbrev(codeEER));
        ++failureCount;
        return codeEER;
    }
    const unsigned frameLen = encodeFrame(request, requestLen, frame);

    // Whatever is queued now (late replies, stream frames) would be taken
    // for the answer.
    if (::tcflush(ttyFd, TCIFLUSH) < 0)
        throwErrno(errno);
    const ssize_t written = ::write(ttyFd, frame, frameLen);
    if (written < 0)
        throwErrno(errno);

    // From here the module may answer. Every way out without its answer,
    // an exception included, leaves that answer possibly still to come.
    struct AnswerWatch {
        RS485TTYImpl& link;
        bool answered = false;
        ~AnswerWatch() {
            if (!answered)
                link.noteAnswerMissing();
        }
    } watch{*this};

    // A blocking tty returns early only when a signal came after part of the
    // frame had gone. Writing the rest would block again and swallow the
    // signal (a Ctrl-C); it ends the exchange, as an interrupted poll does.
    if (static_cast<unsigned>(written) < frameLen)
        throwErrno(EINTR);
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
        watch.answered = true;
        record.log(Signal::abbrev(outcome.value));
        return outcome.value;
    case ReplyKind::badFrame:
        record.log(Signal::abbrev(codeEER));
        ++failureCount;
        return codeEER;
    case ReplyKind::data:
        break;
    }
    // A degenerate reply (value < 0) has no payload: nothing is copied, and
    // it is no answer to the request, which may still come.
    if (outcome.value < 0)
        return outcome.value;
    watch.answered = true;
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
