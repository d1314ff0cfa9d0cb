// The wrappers behind syscall_seam.h. The linker sends every call of a
// wrapped function f in the test program to __wrap_f here, and __real_f is
// the system's own. Only the test's thread touches the watched descriptor;
// other threads (the fake devices) reach these wrappers with other
// descriptors and pass straight through, so that the one shared value
// they read is atomic. Nothing here allocates: test_alloc counts.

#include "syscall_seam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

extern "C" {
// No header declares the __real_ names, so each signature is written out to match the system's. C
// linkage keeps the names unmangled, which is what lets the linker's --wrap find them.
int __real_open(const char* path, int flags, ...);
int __real_close(int fd);
int __real_fcntl(int fd, int command, ...);
int __real_tcgetattr(int fd, termios* settings);
int __real_tcsetattr(int fd, int actions, const termios* settings);
int __real_tcflush(int fd, int queue);
int __real_tcdrain(int fd);
ssize_t __real_write(int fd, const void* buffer, size_t count);
ssize_t __real_read(int fd, void* buffer, size_t count);
int __real_poll(pollfd* fds, nfds_t count, int timeoutMs);
int __real_ioctl(int fd, unsigned long request, ...);
int __real_fstat(int fd, struct stat* status);
int __real_pthread_atfork(void (*prepare)(), void (*parent)(), void (*child)());
}

namespace seam {

namespace {

// Enough for a line that sends a byte every 0.1 ms until a 100 ms wait
// gives up.
constexpr std::size_t maxRecords = 4096;
constexpr std::size_t maxRules = 8;
// Derived from the last enumerator: otherIoctl has to stay at the end of Call, because a kind
// placed after it would index past State::counts.
constexpr std::size_t callKinds = static_cast<std::size_t>(Call::otherIoctl) + 1;
// As the most bytes to move, this leaves a request at its full size, since atMost then returns the
// count itself.
constexpr std::size_t noLimit = SIZE_MAX;
constexpr std::size_t maxWatched = 4;

// One planned disturbance. nth is counted from the opening of the scope, not from the moment the
// rule was added; fail and limit convert between the two.
struct Rule {
    Call call;
    unsigned nth;
    int error;          // 0: a limit, not a failure
    std::size_t most;
};

struct State {
    // A negative value marks a free slot.
    std::atomic<int> watchedFds[maxWatched] = {{-1}, {-1}, {-1}, {-1}};
    bool scopeOpen = false;
    bool watchingOpen = false;
    bool watchingAtfork = false;
    char openPath[256] = {};
    Record records[maxRecords] = {};
    // Goes on counting past maxRecords, so records() can tell that calls were lost and how many
    // there were.
    std::size_t recordCount = 0;
    unsigned counts[callKinds] = {};
    Rule rules[maxRules] = {};
    std::size_t ruleCount = 0;
    bool serialStandIn = false;
    int serialFlags = 0;
    bool terminalStandIn = false;
    termios terminal = {};
    bool endless = false;
    bool endlessUntilFlush = false;
    unsigned char endlessByte = 0;
    std::chrono::microseconds endlessGap{0};
};

State state;

// Negative descriptors are turned away first: free slots hold -1, so a call on descriptor -1 would
// otherwise match one of them.
bool watched(int fd) {
    if (fd < 0)
        return false;
    for (const std::atomic<int>& watchedFd : state.watchedFds) {
        if (watchedFd.load() == fd)
            return true;
    }
    return false;
}

void unwatchAll() {
    for (std::atomic<int>& watchedFd : state.watchedFds)
        watchedFd = -1;
}

// Takes the first free slot. Slots are freed by unwatchAll and not by close, so a closed
// descriptor's number stays watched until the scope ends. With all four taken, the test is marked
// as failed and the descriptor is not watched.
void addWatched(int fd) {
    for (std::atomic<int>& watchedFd : state.watchedFds) {
        if (watchedFd.load() < 0) {
            watchedFd = fd;
            return;
        }
    }
    ADD_FAILURE() << "more than " << maxWatched << " watched descriptors";
}

// Counts the call and returns the rule for it, if there is one.
const Rule* ruleFor(Call call) {
    // Counted before the search and whether or not a rule exists, so the first call of a kind is
    // number 1 and a rule's number is met once, when the count reaches it.
    const unsigned nth = ++state.counts[static_cast<std::size_t>(call)];
    for (std::size_t i = 0; i < state.ruleCount; ++i) {
        if (state.rules[i].call == call && state.rules[i].nth == nth)
            return &state.rules[i];
    }
    return nullptr;
}

// Once the array is full the call is still counted but its details are dropped, so the records
// kept are the earliest ones.
void note(Call call, long argument, long result) {
    if (state.recordCount < maxRecords)
        state.records[state.recordCount] =
            Record{call, argument, result, std::chrono::steady_clock::now()};
    ++state.recordCount;
}

// Applies the rule for this call, if any, and records it. `perform` gets
// the most bytes it may move and does the call.
template <class Perform>
long watchedCall(Call call, long argument, Perform perform) {
    const Rule* rule = ruleFor(call);
    if (rule != nullptr && rule->error != 0) {
        note(call, argument, -1);
        errno = rule->error;
        return -1;
    }
    const long result = perform(rule != nullptr ? rule->most : noLimit);
    // Saved because the caller must see the errno of the call itself, not one left behind by the
    // recording in between.
    const int error = errno;
    note(call, argument, result);
    errno = error;
    return result;
}

// A rule beyond the eighth marks the test as failed and is dropped.
void addRule(const Rule& rule) {
    if (state.ruleCount == maxRules) {
        ADD_FAILURE() << "more than " << maxRules << " seam rules";
        return;
    }
    state.rules[state.ruleCount++] = rule;
}

std::size_t atMost(std::size_t count, std::size_t most) { return count < most ? count : most; }

}  // namespace

const char* nameOf(Call call) {
    switch (call) {
    case Call::open: return "open";
    case Call::close: return "close";
    case Call::fcntl: return "fcntl";
    case Call::tcgetattr: return "tcgetattr";
    case Call::tcsetattr: return "tcsetattr";
    case Call::tcflush: return "tcflush";
    case Call::write: return "write";
    case Call::tcdrain: return "tcdrain";
    case Call::poll: return "poll";
    case Call::read: return "read";
    case Call::getSerial: return "TIOCGSERIAL";
    case Call::setSerial: return "TIOCSSERIAL";
    case Call::fstat: return "fstat";
    case Call::atfork: return "pthread_atfork";
    case Call::otherIoctl: return "ioctl";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // that checks switches can point out a newly added kind without a name.
    return "?";
}

// Counts, records and rules start from zero here. The old path and record contents may stay,
// because watchingOpen and recordCount decide whether they are looked at.
Scope::Scope() {
    if (state.scopeOpen)
        ADD_FAILURE() << "two seam scopes at once";
    unwatchAll();
    state.watchingOpen = false;
    state.watchingAtfork = false;
    state.recordCount = 0;
    std::memset(state.counts, 0, sizeof state.counts);
    state.ruleCount = 0;
    state.serialStandIn = false;
    state.terminalStandIn = false;
    state.endless = false;
    state.endlessUntilFlush = false;
    state.scopeOpen = true;
}

// Clears the descriptors and switches that the wrappers test, which sends calls straight to the
// system again. The counts and records remain until the next scope is made.
Scope::~Scope() {
    unwatchAll();
    state.watchingOpen = false;
    state.watchingAtfork = false;
    state.ruleCount = 0;
    state.serialStandIn = false;
    state.terminalStandIn = false;
    state.endless = false;
    state.endlessUntilFlush = false;
    state.scopeOpen = false;
}

void Scope::watch(int fd) { addWatched(fd); }

void Scope::watchOpenOf(const std::string& path) {
    // The buffer must also hold the terminating null, so the longest path accepted is 255
    // characters.
    if (path.size() >= sizeof state.openPath) {
        ADD_FAILURE() << "path too long for the seam: " << path;
        return;
    }
    std::memcpy(state.openPath, path.c_str(), path.size() + 1);
    state.watchingOpen = true;
}

void Scope::watchForkHandlers() { state.watchingAtfork = true; }

void Scope::fail(Call call, unsigned nth, int error) {
    // Turns "from now" into a number since the scope opened: after three watched writes,
    // fail(Call::write, 2, EIO) stores 3 + 2 = 5 and hits the fifth write. The error must not be
    // 0, which marks a limit.
    addRule(Rule{call, state.counts[static_cast<std::size_t>(call)] + nth, error, noLimit});
}

void Scope::limit(Call call, unsigned nth, std::size_t most) {
    // The most is handed to perform, and just the read and write wrappers use it; a limit on
    // another kind of call changes nothing.
    addRule(Rule{call, state.counts[static_cast<std::size_t>(call)] + nth, 0, most});
}

void Scope::serialDriver(int flags) {
    state.serialStandIn = true;
    state.serialFlags = flags;
}

// Gives the starting flags until a watched TIOCSSERIAL replaces them, so a test can check what was
// written.
int Scope::serialFlags() const { return state.serialFlags; }

void Scope::terminalSettings(const termios& settings) {
    state.terminalStandIn = true;
    state.terminal = settings;
}

termios Scope::terminalSettings() const { return state.terminal; }

void Scope::endlessInput(unsigned char byte, std::chrono::microseconds gap) {
    state.endless = true;
    state.endlessUntilFlush = false;
    state.endlessByte = byte;
    state.endlessGap = gap;
}

void Scope::inputUntilFlush(unsigned char byte, std::chrono::microseconds gap) {
    // endlessInput clears endlessUntilFlush, so the flag has to be set after this call.
    endlessInput(byte, gap);
    state.endlessUntilFlush = true;
}

// Returns a copy, which later calls do not alter. After 5000 watched calls it holds the first 4096
// and marks the test as failed.
std::vector<Record> Scope::records() const {
    if (state.recordCount > maxRecords)
        ADD_FAILURE() << "the seam kept only the first " << maxRecords << " of "
                      << state.recordCount << " calls";
    const std::size_t kept = atMost(state.recordCount, maxRecords);
    return std::vector<Record>(state.records, state.records + kept);
}

std::vector<Call> Scope::calls() const {
    std::vector<Call> calls;
    for (const Record& record : records())
        calls.push_back(record.call);
    return calls;
}

std::vector<Record> Scope::recordsOf(Call call) const {
    std::vector<Record> kept;
    for (const Record& record : records()) {
        if (record.call == call)
            kept.push_back(record);
    }
    return kept;
}

}  // namespace seam

using seam::addWatched;
using seam::Call;
using seam::state;
using seam::watched;
using seam::watchedCall;

extern "C" {

int __wrap_open(const char* path, int flags, ...) {
    mode_t mode = 0;
    // A mode is passed only with these flags, and reading one that was not passed is undefined.
    // O_TMPFILE shares a bit with O_DIRECTORY, so all its bits are compared; a plain nonzero test
    // would also match O_DIRECTORY alone.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list rest;
        va_start(rest, flags);
        mode = va_arg(rest, mode_t);
        va_end(rest);
    }
    // The path is compared as text, so another spelling of the same file is not matched.
    if (!state.watchingOpen || std::strcmp(path, state.openPath) != 0)
        return __real_open(path, flags, mode);
    // Disarmed before the call, so one open is watched even if a rule makes it fail; a retry
    // passes straight through unless watchOpenOf is called again.
    state.watchingOpen = false;
    const long fd = watchedCall(Call::open, flags, [&](std::size_t) {
        return __real_open(path, flags, mode);
    });
    if (fd >= 0)
        addWatched(static_cast<int>(fd));
    return static_cast<int>(fd);
}

int __wrap_close(int fd) {
    if (!watched(fd))
        return __real_close(fd);
    return static_cast<int>(watchedCall(Call::close, 0, [&](std::size_t) { return __real_close(fd); }));
}

// Every command of fcntl takes at most one argument, an int or a pointer;
// the C library itself reads it as a pointer.
int __wrap_fcntl(int fd, int command, ...) {
    va_list rest;
    va_start(rest, command);
    void* argument = va_arg(rest, void*);
    va_end(rest);
    if (!watched(fd))
        return __real_fcntl(fd, command, argument);
    return static_cast<int>(watchedCall(Call::fcntl, command, [&](std::size_t) {
        return __real_fcntl(fd, command, argument);
    }));
}

int __wrap_tcgetattr(int fd, termios* settings) {
    if (!watched(fd))
        return __real_tcgetattr(fd, settings);
    return static_cast<int>(watchedCall(Call::tcgetattr, 0, [&](std::size_t) {
        if (!state.terminalStandIn)
            return __real_tcgetattr(fd, settings);
        *settings = state.terminal;
        return 0;
    }));
}

int __wrap_tcsetattr(int fd, int actions, const termios* settings) {
    if (!watched(fd))
        return __real_tcsetattr(fd, actions, settings);
    return static_cast<int>(watchedCall(Call::tcsetattr, actions, [&](std::size_t) {
        if (!state.terminalStandIn)
            return __real_tcsetattr(fd, actions, settings);
        // Stored at once whatever the actions say: TCSADRAIN waits for nothing here, and TCSAFLUSH
        // does not end an endless input.
        state.terminal = *settings;
        return 0;
    }));
}

int __wrap_tcflush(int fd, int queue) {
    if (!watched(fd))
        return __real_tcflush(fd, queue);
    // Done ahead of watchedCall, so a flush that a rule makes fail ends the input as well.
    // TCOFLUSH concerns output alone and leaves it running.
    if (state.endlessUntilFlush && (queue == TCIFLUSH || queue == TCIOFLUSH))
        state.endless = false;
    return static_cast<int>(
        watchedCall(Call::tcflush, queue, [&](std::size_t) { return __real_tcflush(fd, queue); }));
}

int __wrap_tcdrain(int fd) {
    if (!watched(fd))
        return __real_tcdrain(fd);
    return static_cast<int>(watchedCall(Call::tcdrain, 0, [&](std::size_t) { return __real_tcdrain(fd); }));
}

ssize_t __wrap_write(int fd, const void* buffer, size_t count) {
    if (!watched(fd))
        return __real_write(fd, buffer, count);
    // The record keeps the count asked for, not the shortened one: a write of 10 bytes limited to
    // 4 shows argument 10 and, if the system takes them all, result 4.
    return watchedCall(Call::write, static_cast<long>(count), [&](std::size_t most) {
        return __real_write(fd, buffer, seam::atMost(count, most));
    });
}

ssize_t __wrap_read(int fd, void* buffer, size_t count) {
    if (!watched(fd))
        return __real_read(fd, buffer, count);
    return watchedCall(Call::read, static_cast<long>(count), [&](std::size_t most) -> ssize_t {
        if (!state.endless || count == 0 || most == 0)
            return __real_read(fd, buffer, seam::atMost(count, most));
        std::this_thread::sleep_for(state.endlessGap);
        *static_cast<unsigned char*>(buffer) = state.endlessByte;
        return 1;
    });
}

int __wrap_poll(pollfd* fds, nfds_t count, int timeoutMs) {
    // Only a poll of a single descriptor can be watched. Testing the count first also keeps fds[0]
    // from being read when the array is empty.
    if (count != 1 || !watched(fds[0].fd))
        return __real_poll(fds, count, timeoutMs);
    return static_cast<int>(watchedCall(Call::poll, timeoutMs, [&](std::size_t) {
        if (!state.endless)
            return __real_poll(fds, count, timeoutMs);
        // Ready at once, whatever the timeout; the pause between bytes is spent in the read that
        // follows.
        fds[0].revents = POLLIN;
        return 1;
    }));
}

int __wrap_fstat(int fd, struct stat* status) {
    if (!watched(fd))
        return __real_fstat(fd, status);
    return static_cast<int>(watchedCall(Call::fstat, 0, [&](std::size_t) { return __real_fstat(fd, status); }));
}

// pthread_atfork reports failure by its result, not errno.
int __wrap_pthread_atfork(void (*prepare)(), void (*parent)(), void (*child)()) {
    // There is no descriptor to test, so a switch decides. Unlike the one for open, it stays on
    // until the scope ends.
    if (!state.watchingAtfork)
        return __real_pthread_atfork(prepare, parent, child);
    const long result = watchedCall(Call::atfork, 0, [&](std::size_t) {
        return __real_pthread_atfork(prepare, parent, child);
    });
    // A negative result comes from a rule, whose error watchedCall left in errno. With ENOMEM
    // injected the record shows -1 while the caller gets ENOMEM.
    return result < 0 ? errno : static_cast<int>(result);
}

// Every ioctl request used here takes one pointer argument.
int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list rest;
    va_start(rest, request);
    void* argument = va_arg(rest, void*);
    va_end(rest);
    if (!watched(fd))
        return __real_ioctl(fd, request, argument);
    const auto real = [&](std::size_t) { return __real_ioctl(fd, request, argument); };
    if (request == TIOCGSERIAL) {
        return static_cast<int>(watchedCall(Call::getSerial, 0, [&](std::size_t most) {
            if (!state.serialStandIn)
                return real(most);
            auto* serial = static_cast<serial_struct*>(argument);
            std::memset(serial, 0, sizeof *serial);
            serial->flags = state.serialFlags;
            return 0;
        }));
    }
    if (request == TIOCSSERIAL) {
        // Read before the call so that the record shows the flags even when a rule makes it fail;
        // the stored flags then stay as they were.
        const int flags = static_cast<const serial_struct*>(argument)->flags;
        return static_cast<int>(watchedCall(Call::setSerial, flags, [&](std::size_t most) {
            if (!state.serialStandIn)
                return real(most);
            state.serialFlags = flags;
            return 0;
        }));
    }
    // The request itself is not recorded, so other ioctls share one count and cannot be told apart
    // by a rule.
    return static_cast<int>(watchedCall(Call::otherIoctl, 0, real));
}

}  // extern "C"
