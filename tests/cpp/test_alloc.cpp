// The frame path allocates nothing: an exchange through RS485TTYImpl may
// allocate only what its exchange log allocates for the record text, plus
// the vector that askData returns. Global operator new is replaced with a
// counting one; only the thread under test counts.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "device_thread.h"
#include "exchange.h"
#include "frame.h"
#include "syscall_seam.h"

namespace {

constexpr std::size_t maxRecorded = 32;

struct AllocationCount {
    std::size_t count = 0;
    std::size_t sizes[maxRecorded] = {};
};

// Set only while the thread under test runs the work being counted.
thread_local AllocationCount* countInto = nullptr;
// While set, every nothrow allocation on this thread fails.
thread_local bool nothrowAllocationsFail = false;
// While not 0, the throwing allocation of this number on this thread,
// counted from when it was set, fails.
thread_local unsigned failingThrowingAllocation = 0;
thread_local unsigned throwingAllocationsSeen = 0;

void noteAllocation(std::size_t size) {
    if (countInto == nullptr)
        return;
    if (countInto->count < maxRecorded)
        countInto->sizes[countInto->count] = size;
    ++countInto->count;
}

// Counts the allocations made by `work` on this thread, and stops counting
// however `work` ends.
AllocationCount countAllocations(const std::function<void()>& work) {
    struct Counting {
        explicit Counting(AllocationCount& into) { countInto = &into; }
        ~Counting() { countInto = nullptr; }
    };
    AllocationCount result;
    {
        const Counting counting(result);
        work();
    }
    return result;
}

// False under a tool that puts its own allocator in place of the one here.
bool countingAllocatorInUse() {
    static void* volatile probe;
    return countAllocations([] {
               probe = ::operator new(1);
               ::operator delete(probe);
           }).count == 1;
}

std::string describe(const AllocationCount& counted) {
    std::string text = std::to_string(counted.count) + " (bytes:";
    for (std::size_t i = 0; i < counted.count && i < maxRecorded; ++i)
        text += " " + std::to_string(counted.sizes[i]);
    return text + ")";
}

}  // namespace

// Out of line, so that every allocation and release goes through these
// definitions: a tool that puts its own allocator in their place (valgrind)
// then replaces both halves, and GCC sees no inlined free() of memory from
// new.
[[gnu::noinline]] void* operator new(std::size_t size) {
    noteAllocation(size);
    if (failingThrowingAllocation != 0 && ++throwingAllocationsSeen == failingThrowingAllocation)
        throw std::bad_alloc();
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    noteAllocation(size);
    if (nothrowAllocationsFail)
        return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

[[gnu::noinline]] void* operator new(std::size_t size, std::align_val_t alignment) {
    noteAllocation(size);
    const std::size_t align = static_cast<std::size_t>(alignment);
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* block = std::aligned_alloc(align, rounded == 0 ? align : rounded))
        return block;
    throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
// What a constructor that throws under the nothrow operator new is freed with.
[[gnu::noinline]] void operator delete(void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    std::free(block);
}

namespace {

// A device on the controlling side of a pseudo-terminal, in its own thread:
// it answers every request frame with one fixed reply frame.
class PtyDevice {
public:
    explicit PtyDevice(const std::vector<unsigned char>& replyFrame) : reply(replyFrame) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0)
            throw std::runtime_error(std::strerror(errno));
        const char* slavePath = nullptr;
        if (::grantpt(master) < 0 || ::unlockpt(master) < 0
            || (slavePath = ::ptsname(master)) == nullptr
            || (holder = ::open(slavePath, O_RDWR | O_NOCTTY)) < 0 || ::pipe(stopPipe) < 0) {
            const int error = errno;
            if (holder >= 0)
                ::close(holder);
            ::close(master);
            throw std::runtime_error(std::strerror(error));
        }
        path = slavePath;
        answering = std::thread([this] { answer(); });
        raiseDevicePriority(answering);
    }

    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    ~PtyDevice() {
        const char stop = 0;
        if (::write(stopPipe[1], &stop, 1) == 1)
            answering.join();
        else
            answering.detach();
        ::close(stopPipe[0]);
        ::close(stopPipe[1]);
        ::close(holder);
        ::close(master);
    }

    std::string path;

private:
    void answer() {
        unsigned char input[256];
        bool inFrame = false;
        for (;;) {
            pollfd watched[2] = {{master, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0 || (watched[1].revents & POLLIN) != 0)
                return;
            const ssize_t got = ::read(master, input, sizeof input);
            if (got <= 0)
                return;
            for (ssize_t i = 0; i < got; ++i) {
                if (input[i] != slip::END) {
                    inFrame = true;
                } else if (inFrame) {
                    inFrame = false;
                    if (::write(master, reply.data(), reply.size()) < 0)
                        return;
                }
            }
        }
    }

    std::vector<unsigned char> reply;
    int master = -1;
    // The terminal side held open, so that the controlling side never reads
    // as hung up while the link is not open.
    int holder = -1;
    int stopPipe[2] = {-1, -1};
    std::thread answering;
};

std::vector<unsigned char> dataReply(const std::vector<unsigned char>& payload) {
    std::vector<unsigned char> decoded = {0x05, 0x10};
    decoded.insert(decoded.end(), payload.begin(), payload.end());
    std::vector<unsigned char> frame(frameBufferSize);
    frame.resize(encodeFrame(decoded.data(), static_cast<unsigned>(decoded.size()), frame.data()));
    return frame;
}

struct ExchangeCase {
    const char* what;
    std::vector<unsigned char> replyFrame;
    std::function<void(BaseRS485&)> operation;
    // What the exchange log appends after "<- ": payload bytes or a signal.
    std::vector<unsigned char> replyPayload;
    std::string replySignal;
    std::string record;
    // Allocations the operation makes for its result, outside the exchange.
    std::size_t resultAllocations;
};

void PrintTo(const ExchangeCase& c, std::ostream* out) { *out << c.what; }

class FramePathAllocation : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(FramePathAllocation, AllocatesOnlyTheLogRecordAndTheResult) {
    const ExchangeCase& c = GetParam();
    if (!countingAllocatorInUse())
        GTEST_SKIP() << "the allocator in use is not this test's counting one";
    PtyDevice device(c.replyFrame);
    std::unique_ptr<BaseRS485> link(RS485ImplFactory(device.path, 115).create());

    // The first exchange gives logstr its capacity; the record of every later
    // exchange of the same shape fits in it.
    c.operation(*link);
    ASSERT_EQ(link->logstr, c.record);

    const AllocationCount exchange = countAllocations([&] { c.operation(*link); });
    ASSERT_EQ(link->logstr, c.record);

    const unsigned char request[] = {0x05, 0x10};
    const AllocationCount logAlone = countAllocations([&] {
        BaseRS485::RS485log record(request, 2, link.get());
        if (c.replySignal.empty())
            record.log(c.replyPayload.data(), static_cast<int>(c.replyPayload.size()));
        else
            record.log(c.replySignal);
    });
    ASSERT_EQ(link->logstr, c.record);

    std::printf("[ figures  ] %s: %s allocations per exchange; the exchange log alone makes %s\n",
                c.what, describe(exchange).c_str(), describe(logAlone).c_str());
    EXPECT_EQ(exchange.count, logAlone.count + c.resultAllocations)
        << "exchange " << describe(exchange) << ", log alone " << describe(logAlone);
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, FramePathAllocation,
    ::testing::Values(
        ExchangeCase{"askWord", dataReply({0x34, 0x12}),
                     [](BaseRS485& link) { link.askWord(5, BaseRS485::AWord(0x10)); },
                     {0x34, 0x12}, "", "-> 05 10 <- 34 12 ", 0},
        ExchangeCase{"askData", dataReply({0x01, 0x02, 0x03, 0x04, 0x05}),
                     [](BaseRS485& link) { link.askData(5, BaseRS485::AData(0x10)); },
                     {0x01, 0x02, 0x03, 0x04, 0x05}, "", "-> 05 10 <- 01 02 03 04 05 ", 1},
        ExchangeCase{"sendSimpleCommand", {codeACK, slip::END},
                     [](BaseRS485& link) { link.sendSimpleCommand(5, BaseRS485::SComm(0x10)); },
                     {}, "ACK", "-> 05 10 <- ACK ", 0}),
    [](const ::testing::TestParamInfo<ExchangeCase>& info) { return std::string(info.param.what); });

// Entries in /proc/self/fd, the listing's own descriptor included.
int openDescriptorCount() {
    int count = 0;
    if (DIR* listing = ::opendir("/proc/self/fd")) {
        while (::readdir(listing) != nullptr)
            ++count;
        ::closedir(listing);
    }
    return count;
}

TEST(LinkAllocation, FailureIsBadAllocWithTheDeviceFileClosed) {
    if (!countingAllocatorInUse())
        GTEST_SKIP() << "the allocator in use is not this test's counting one";
    PtyDevice device({codeACK, slip::END});
    const int descriptors = openDescriptorCount();
    const RS485ImplFactory factory(device.path, 115);
    bool threw = false;
    BaseRS485* link = nullptr;
    nothrowAllocationsFail = true;
    try {
        link = factory.create();
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    nothrowAllocationsFail = false;
    EXPECT_TRUE(threw);
    EXPECT_EQ(link, nullptr);
    delete link;
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

bool sameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag
           && a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0
           && cfgetospeed(&a) == cfgetospeed(&b);
}

termios settingsOf(const std::string& path) {
    termios settings{};
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::tcgetattr(fd, &settings), 0) << std::strerror(errno);
    ::close(fd);
    return settings;
}

// Tries every throwing allocation that making a link to `path` does, each
// failing in turn, until the link is made: each failure must be bad_alloc
// with the device's settings and serial flags as found and nothing left
// open. Returns how many failed.
unsigned failEachAllocationOfALinkTo(const std::string& path) {
    constexpr int serialFlags = ASYNC_SKIP_TEST;
    const termios before = settingsOf(path);
    const RS485ImplFactory factory(path, 460);
    for (unsigned failing = 1;; ++failing) {
        SCOPED_TRACE("allocation " + std::to_string(failing));
        const int descriptors = openDescriptorCount();
        seam::Scope seam;
        seam.watchOpenOf(path);
        seam.serialDriver(serialFlags);
        std::unique_ptr<BaseRS485> link;
        throwingAllocationsSeen = 0;
        failingThrowingAllocation = failing;
        try {
            link.reset(factory.create());
        } catch (const std::bad_alloc&) {
        }
        failingThrowingAllocation = 0;
        if (link)
            return failing - 1;
        EXPECT_EQ(seam.serialFlags(), serialFlags);
        EXPECT_TRUE(sameSettings(settingsOf(path), before));
        EXPECT_EQ(openDescriptorCount(), descriptors);
        if (failing == 8) {
            ADD_FAILURE() << "no link after " << failing << " allocations";
            return failing;
        }
    }
}

TEST(LinkAllocation, FailureWhileTheLinkOpensLeavesTheDeviceAsFound) {
    if (!countingAllocatorInUse())
        GTEST_SKIP() << "the allocator in use is not this test's counting one";
    PtyDevice first({codeACK, slip::END});
    PtyDevice second({codeACK, slip::END});
    // The first link of the process, unless another test made one before.
    failEachAllocationOfALinkTo(first.path);
    // A link to a second device while the first has one: its record needs
    // room. No other test here has two devices at once, so the room is not
    // there yet.
    const std::unique_ptr<BaseRS485> open(RS485ImplFactory(first.path, 115).create());
    const termios working = settingsOf(first.path);
    EXPECT_GE(failEachAllocationOfALinkTo(second.path), 1u);
    EXPECT_TRUE(sameSettings(settingsOf(first.path), working));
    EXPECT_EQ(open->sendSimpleCommand(5, BaseRS485::SComm(0x10)), BaseRS485::DONE);
}

}  // namespace
