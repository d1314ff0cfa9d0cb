// A failure-injection seam for the tests of the tty link. The test programs
// of the link are linked with -Wl,--wrap for the calls named in Call, so that
// every such call in the program, the link's among them, passes through
// syscall_seam.cpp. Calls on the watched descriptors (up to four, all open
// on the one device under test) are recorded in order with their chief
// argument; a rule can make the n-th of them fail with a chosen errno, or a
// read or write move fewer bytes. Stand-ins can answer the serial-info
// ioctls as a serial driver would, keep the terminal settings as a serial
// port would (a pty forces some bits), or play a line that never stops
// sending. Every other call goes straight to the system. A pty cannot make
// write, tcdrain, read, fcntl or tcsetattr fail on demand, nor does it have
// serial info; this can. The seam is part of the test programs only, never of the
// library or the module.
#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include <termios.h>

namespace seam {

enum class Call : unsigned char {
    open,
    close,
    fcntl,
    tcgetattr,
    tcsetattr,
    tcflush,
    write,
    tcdrain,
    poll,
    read,
    getSerial,   // ioctl TIOCGSERIAL
    setSerial,   // ioctl TIOCSSERIAL
    fstat,
    atfork,      // pthread_atfork, which names no descriptor; fails with its result
    otherIoctl,
};

const char* nameOf(Call call);
inline std::ostream& operator<<(std::ostream& out, Call call) { return out << nameOf(call); }

// One watched call. `argument` is the one worth checking: the flags for
// open, the command for fcntl, the optional actions for tcsetattr, the
// queue selector for tcflush, the timeout in ms for poll, the byte count
// asked for by read and write, the flags written by setSerial, 0 otherwise.
// `result` is what the caller got back (-1 with errno set on failure), at
// the time `returned`.
struct Record {
    Call call;
    long argument;
    long result;
    std::chrono::steady_clock::time_point returned;
};

// Installs the seam's rules while it lives; one at a time. Made before the
// calls to watch and dropped after them, it leaves every call passing
// straight through again.
class Scope {
public:
    Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

    // Watches the calls on fd from now on, besides those already watched.
    void watch(int fd);
    // Watches the next open of path, and then the descriptor it returns.
    void watchOpenOf(const std::string& path);
    // Watches pthread_atfork from now on.
    void watchForkHandlers();

    // The n-th watched call of `call` from now (counted from 1) fails with
    // `error` without reaching the system.
    void fail(Call call, unsigned nth, int error);
    // The n-th watched read or write from now moves at most `most` bytes.
    void limit(Call call, unsigned nth, std::size_t most);

    // From now the serial-info ioctls on the watched descriptor are
    // answered as by a serial driver whose flags are `flags`; setSerial
    // stores the flags it is given. Without this the driver answers.
    void serialDriver(int flags);
    int serialFlags() const;

    // From now tcgetattr on the watched descriptors reads `settings` and
    // tcsetattr stores into them, as on a port that keeps every bit it is
    // given; the device's own settings are left alone.
    void terminalSettings(const termios& settings);
    termios terminalSettings() const;

    // From now poll on a watched descriptor reports input at once, and each
    // read returns one `byte` after a pause of `gap`: a line that never goes
    // quiet for longer than that.
    void endlessInput(unsigned char byte, std::chrono::microseconds gap);
    // The same until the next tcflush of the input: a module that keeps
    // streaming until a request goes out.
    void inputUntilFlush(unsigned char byte, std::chrono::microseconds gap);

    std::vector<Record> records() const;
    // The calls alone, in order.
    std::vector<Call> calls() const;
    // The records of one kind of call, in order.
    std::vector<Record> recordsOf(Call call) const;
};

}  // namespace seam
