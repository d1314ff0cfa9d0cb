// The floor: the system calls of one exchange and nothing else. Opens the
// terminal, puts it in raw mode, then serves batches (batches.h) of
// exchanges of a pre-built askWord frame: tcflush, write, tcdrain, then poll
// and read until an END. An exchange fails when a poll of 10 ms expires.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "batches.h"
#include "frame.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "floor: %s: %s\n", what, errno ? std::strerror(errno) : "failed");
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: floor TTY < counts\n");
        return 2;
    }
    const int fd = ::open(argv[1], O_RDWR | O_NOCTTY);
    if (fd < 0)
        fail("open");
    termios settings;
    if (::tcgetattr(fd, &settings) < 0)
        fail("tcgetattr");
    ::cfmakeraw(&settings);
    ::cfsetspeed(&settings, B115200);
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &settings) < 0)
        fail("tcsetattr");

    const unsigned char payload[] = {0x05, 0x10};
    unsigned char frame[frameBufferSize];
    const unsigned frameLength = encodeFrame(payload, sizeof payload, frame);
    unsigned char reply[frameBufferSize];

    bench::serveBatches([&] {
        if (::tcflush(fd, TCIFLUSH) < 0)
            fail("tcflush");
        if (::write(fd, frame, frameLength) < 0)
            fail("write");
        if (::tcdrain(fd) < 0)
            fail("tcdrain");
        unsigned fill = 0;
        for (;;) {
            pollfd waiting = {fd, POLLIN, 0};
            const int ready = ::poll(&waiting, 1, 10);
            if (ready < 0)
                fail("poll");
            if (ready == 0)
                return false;
            const ssize_t got = ::read(fd, reply + fill, sizeof reply - fill);
            if (got <= 0)
                fail("read");
            const unsigned char* added = reply + fill;
            fill += static_cast<unsigned>(got);
            if (std::memchr(added, slip::END, static_cast<size_t>(got)) != nullptr)
                return true;
            if (fill == sizeof reply)
                fail("reply without END");
        }
    });
    ::close(fd);
    return 0;
}
