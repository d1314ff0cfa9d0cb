// A device that answers every request at once: it creates a pseudo-terminal,
// prints the path of its terminal side on stdout and answers each frame that
// arrives on the controlling side with one fixed data reply (header 05 10,
// the word 0x1234, checksum, END). It does not decode requests, so that the
// benchmark measures the host and not the device. It ends when its stdin
// closes, so it never outlives the program that started it.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "frame.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "peer: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

void exitWhenStdinCloses() {
    char scratch[64];
    while (::read(STDIN_FILENO, scratch, sizeof scratch) > 0) {
    }
    ::_exit(0);
}

void writeAll(int fd, const unsigned char* bytes, unsigned length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, bytes, length);
        if (written < 0)
            fail("write");
        bytes += written;
        length -= static_cast<unsigned>(written);
    }
}

}  // namespace

int main() {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        fail("posix_openpt");
    if (::grantpt(master) < 0 || ::unlockpt(master) < 0)
        fail("grantpt/unlockpt");
    const char* slavePath = ::ptsname(master);
    if (slavePath == nullptr)
        fail("ptsname");

    // Holding the terminal side open keeps the controlling side readable
    // while no client has it open, and keeps its raw settings between clients.
    const int slave = ::open(slavePath, O_RDWR | O_NOCTTY);
    if (slave < 0)
        fail("open terminal side");
    termios raw;
    if (::tcgetattr(slave, &raw) < 0)
        fail("tcgetattr");
    ::cfmakeraw(&raw);
    if (::tcsetattr(slave, TCSANOW, &raw) < 0)
        fail("tcsetattr");

    const unsigned char payload[] = {0x05, 0x10, 0x34, 0x12};
    unsigned char reply[frameBufferSize];
    const unsigned replyLength = encodeFrame(payload, sizeof payload, reply);

    std::printf("%s\n", slavePath);
    std::fflush(stdout);
    std::thread(exitWhenStdinCloses).detach();

    unsigned char input[256];
    bool inFrame = false;
    for (;;) {
        const ssize_t got = ::read(master, input, sizeof input);
        if (got < 0) {
            // EIO only while no terminal side is open; ours always is.
            if (errno == EINTR)
                continue;
            fail("read");
        }
        for (ssize_t i = 0; i < got; ++i) {
            if (input[i] != slip::END) {
                inFrame = true;
            } else if (inFrame) {
                inFrame = false;
                writeAll(master, reply, replyLength);
            }
        }
    }
}
