// A pseudo-terminal in place of the serial adapter. The link opens the slave
// by its path, as it would open /dev/ttyUSB0; the tests play the device on
// the master. A pty is a real tty to the link, with three differences that
// the tests rely on:
// - bytes travel from one side to the other asynchronously (a kernel work
//   item), so a test that feeds the slave waits until they are queued there;
// - after the master closes, a read on the slave returns 0 and write,
//   tcflush and tcdrain fail with EIO; queued input is lost;
// - tcdrain returns at once and the speed is stored but slows nothing.
// Bytes the master writes while the slave is still cooked are echoed and
// translated, so the device speaks only once the link is open.
//
// Every test starts from a slave in the terminal's default, cooked settings
// (canonical input, echo, output processing), as a serial adapter's device
// file has them before any program configures it.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <future>
#include <iomanip>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include "device_thread.h"
#include "exchange.h"

using Bytes = std::vector<unsigned char>;

// A frame as a device sends it: the decoded bytes, their checksum and END.
// The bytes are sent as given, so a row that needs escapes writes them out.
inline Bytes frameOf(Bytes decoded) {
    decoded.push_back(crc8(decoded.data(), static_cast<unsigned>(decoded.size())));
    decoded.push_back(slip::END);
    return decoded;
}

inline Bytes concat(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Bytes as the exchange record writes them: two lowercase digits and a blank.
inline std::string hexBytes(const Bytes& bytes) {
    std::ostringstream text;
    text << std::hex << std::setfill('0');
    for (unsigned char byte : bytes)
        text << std::setw(2) << static_cast<unsigned>(byte) << ' ';
    return text.str();
}

// Entries in /proc/self/fd; compared before and after, so the descriptor
// used for the listing itself cancels out.
inline int openDescriptorCount() {
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) {
        ADD_FAILURE() << "opendir /proc/self/fd: " << std::strerror(errno);
        return -1;
    }
    int count = 0;
    while (::readdir(listing) != nullptr)
        ++count;
    ::closedir(listing);
    return count;
}

// The message of the exception of class E that call throws. Anything else,
// or nothing, is a test failure.
template <class E, class Call>
std::string thrownMessage(Call call) {
    try {
        call();
    } catch (const E& error) {
        return error.what();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected exception: " << error.what();
        return {};
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

inline bool sameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag
           && a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0
           && cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// The settings a terminal starts with: canonical input with echo and
// signal characters, CR-NL translation, at 38400 bit/s.
inline termios cookedSettings(termios settings) {
    settings.c_iflag = ICRNL | IXON;
    settings.c_oflag = OPOST | ONLCR;
    settings.c_cflag = CS8 | CREAD | HUPCL;
    settings.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    ::cfsetspeed(&settings, B38400);
    return settings;
}

// Opens a pseudo-terminal: its master, its slave's path, and a descriptor
// of the slave held by the test (its settings and input queue are looked at
// through it, and it keeps the slave alive between links). Fails the test
// on error.
inline void openPty(int& masterFd, int& slaveFd, std::string& slavePath) {
    masterFd = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(masterFd, 0) << std::strerror(errno);
    ASSERT_EQ(::grantpt(masterFd), 0) << std::strerror(errno);
    ASSERT_EQ(::unlockpt(masterFd), 0) << std::strerror(errno);
    char name[64];
    ASSERT_EQ(::ptsname_r(masterFd, name, sizeof name), 0) << std::strerror(errno);
    slavePath = name;
    slaveFd = ::open(name, O_RDWR | O_NOCTTY);
    ASSERT_GE(slaveFd, 0) << std::strerror(errno);
}

class PtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        openPty(masterFd, slaveFd, slavePath);
        if (HasFatalFailure())
            return;
        setSlaveSettings(cookedSettings(slaveSettings()));
        const termios cooked = slaveSettings();
        ASSERT_EQ(cooked.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
    }

    void TearDown() override {
        if (slaveFd >= 0)
            ::close(slaveFd);
        closeMaster();
    }

    // Hangs up the line.
    void closeMaster() {
        if (masterFd >= 0)
            ::close(masterFd);
        masterFd = -1;
    }

    std::unique_ptr<BaseRS485> openLink(int rate = 115) const {
        return std::unique_ptr<BaseRS485>(RS485ImplFactory(slavePath, rate).create());
    }

    termios slaveSettings() const {
        termios settings{};
        EXPECT_EQ(::tcgetattr(slaveFd, &settings), 0) << std::strerror(errno);
        return settings;
    }

    void setSlaveSettings(const termios& settings) const {
        EXPECT_EQ(::tcsetattr(slaveFd, TCSANOW, &settings), 0) << std::strerror(errno);
    }

    // Bytes received by the slave and not read yet.
    unsigned slaveQueued() const {
        int queued = 0;
        EXPECT_EQ(::ioctl(slaveFd, FIONREAD, &queued), 0) << std::strerror(errno);
        return static_cast<unsigned>(queued);
    }

    // Sends bytes from the device side and returns once the slave holds
    // them, so that a non-blocking reader is sure to find them.
    void feed(const Bytes& bytes) const {
        const unsigned expected = slaveQueued() + static_cast<unsigned>(bytes.size());
        ASSERT_EQ(::write(masterFd, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()))
            << std::strerror(errno);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (slaveQueued() < expected) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "bytes never reached the slave";
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    int masterFd = -1;
    int slaveFd = -1;
    std::string slavePath;
};

// What the device does once it has answered, while the link still waits.
enum class AfterAnswer {
    nothing,
    hangUp,     // close the master; this ends the script
    interrupt,  // send SIGUSR1 to the link's thread
};

// What the device does in one exchange: it waits for a whole request frame
// (up to its END), pauses `delay`, then writes each chunk with one write,
// pausing `gap` between chunks, then does `after` once the link waits in
// poll. A held turn writes nothing until the test releases it, so that an
// answer can be made to come after the link has given up on it.
struct DeviceTurn {
    std::vector<Bytes> chunks;
    std::chrono::microseconds gap{0};
    AfterAnswer after = AfterAnswer::nothing;
    std::chrono::microseconds delay{0};
    bool held = false;
};

// When the device saw each request and sent the end of its answer, one
// entry per turn played.
struct DeviceTimes {
    // when the read that brought the request's first bytes returned
    std::vector<std::chrono::steady_clock::time_point> requestArrived;
    // just before the write of the turn's last chunk (the epoch for none)
    std::vector<std::chrono::steady_clock::time_point> lastChunkSent;
};

// The device on the master side, as a thread, so that it can answer within
// the link's 10 ms wait. It plays its turns in order, one per request, which
// the link must send from the thread that made the device.
class FakeDevice {
public:
    FakeDevice(int& masterFd, std::vector<DeviceTurn> script)
        : masterFd(masterFd),
          script(std::move(script)),
          linkThread(::gettid()),
          linkThreadHandle(::pthread_self()) {
        if (::pipe2(stopPipe, O_CLOEXEC) != 0 || ::pipe2(releasePipe, O_CLOEXEC) != 0)
            throw std::runtime_error(std::strerror(errno));
        std::promise<void> started;
        std::future<void> running = started.get_future();
        // The thread owns the promise: it may still be inside set_value when
        // the wait below returns.
        thread = std::thread([this, started = std::move(started)]() mutable {
            // A thread's first allocation sets up its malloc arena, which
            // under qemu-user takes milliseconds: made here, before the link
            // can send, it stays out of the link's wait for the answer.
            requests.reserve(this->script.size());
            times.requestArrived.reserve(this->script.size());
            times.lastChunkSent.reserve(this->script.size());
            started.set_value();
            run();
        });
        raiseDevicePriority(thread);
        running.wait();
    }

    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    ~FakeDevice() {
        stop();
        for (const int fd : {stopPipe[0], stopPipe[1], releasePipe[0], releasePipe[1]})
            ::close(fd);
    }

    // Ends the script (turns whose request never came are dropped) and
    // returns the request frames received, one per turn played.
    std::vector<Bytes> finish() {
        stop();
        return requests;
    }

    // The times of the turns played; after finish().
    const DeviceTimes& timings() const { return times; }

    // Lets the next held turn write its answer.
    void release() {
        const char go = 0;
        if (::write(releasePipe[1], &go, 1) != 1)
            ADD_FAILURE() << "cannot release the device: " << std::strerror(errno);
    }

private:
    void stop() {
        if (!thread.joinable())
            return;
        const char wake = 0;
        if (::write(stopPipe[1], &wake, 1) != 1)
            ADD_FAILURE() << "cannot stop the device: " << std::strerror(errno);
        thread.join();
    }

    void run() {
        for (const DeviceTurn& turn : script) {
            Bytes request;
            if (!receiveRequest(request))
                return;
            requests.push_back(request);
            times.lastChunkSent.emplace_back();
            if (turn.held && !awaitRelease())
                return;
            std::this_thread::sleep_for(turn.delay);
            for (std::size_t i = 0; i < turn.chunks.size(); ++i) {
                if (i > 0)
                    std::this_thread::sleep_for(turn.gap);
                const Bytes& chunk = turn.chunks[i];
                if (i + 1 == turn.chunks.size())
                    times.lastChunkSent.back() = std::chrono::steady_clock::now();
                if (::write(masterFd, chunk.data(), chunk.size())
                    != static_cast<ssize_t>(chunk.size()))
                    ADD_FAILURE() << "device write failed: " << std::strerror(errno);
            }
            if (turn.after == AfterAnswer::hangUp) {
                awaitLinkInPoll();
                ::close(masterFd);
                masterFd = -1;
                return;
            }
            if (turn.after == AfterAnswer::interrupt) {
                awaitLinkInPoll();
                ::pthread_kill(linkThreadHandle, SIGUSR1);
            }
        }
    }

    // False when told to stop first.
    bool awaitRelease() {
        pollfd waiting[2] = {{releasePipe[0], POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        if (::poll(waiting, 2, -1) < 0 || (waiting[0].revents & POLLIN) == 0)
            return false;
        char go;
        return ::read(releasePipe[0], &go, 1) == 1;
    }

    // Reads until an END has arrived; false when told to stop first.
    bool receiveRequest(Bytes& request) {
        for (;;) {
            pollfd waiting[2] = {{masterFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
            if (::poll(waiting, 2, -1) < 0) {
                ADD_FAILURE() << "device poll failed: " << std::strerror(errno);
                return false;
            }
            if (waiting[0].revents & POLLIN) {
                unsigned char chunk[256];
                const ssize_t got = ::read(masterFd, chunk, sizeof chunk);
                if (got <= 0)
                    return false;
                if (request.empty())
                    times.requestArrived.push_back(std::chrono::steady_clock::now());
                request.insert(request.end(), chunk, chunk + got);
                if (request.back() == slip::END)
                    return true;
            } else if (waiting[1].revents != 0 || waiting[0].revents != 0) {
                return false;
            }
        }
    }

    static bool isPollCall(long call) {
#ifdef SYS_poll
        if (call == SYS_poll)
            return true;
#endif
#ifdef SYS_ppoll_time64
        if (call == SYS_ppoll_time64)
            return true;
#endif
        return call == SYS_ppoll;
    }

    // Closing the master before the link's tcdrain would fail the tcdrain
    // instead of the wait for the reply, and a signal would hit some other
    // call, so the device first watches the link's thread block in poll.
    void awaitLinkInPoll() const {
        const std::string path =
            "/proc/self/task/" + std::to_string(linkThread) + "/syscall";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream state(path);
            long call = -1;
            if (state >> call && isPollCall(call))
                return;
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        ADD_FAILURE() << "the link never waited in poll";
    }

    int& masterFd;
    std::vector<DeviceTurn> script;
    const pid_t linkThread;
    const pthread_t linkThreadHandle;
    std::vector<Bytes> requests;
    DeviceTimes times;
    int stopPipe[2];
    int releasePipe[2] = {-1, -1};
    std::thread thread;
};
