// Opening the device file, configuring the tty and giving it back.

#include "pty_fixture.h"
#include "syscall_seam.h"

#include <algorithm>
#include <cstdio>

#include <linux/serial.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace {

using seam::Call;

using SerialSetup = PtyTest;

// Gives the tests access to ttyFd. The cast to a reference throws std::bad_cast if the link is of
// another type.
RS485TTYImpl& ttyOf(BaseRS485& link) { return dynamic_cast<RS485TTYImpl&>(link); }

// A requested rate in kbit/s and the termios speed it must select. Nearby rates share a speed: 172
// still gives B115200, while 173 gives B230400.
struct RateCase {
    int rate;
    speed_t speed;  // 0: the rate is refused
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter in place
// of its raw bytes.
void PrintTo(const RateCase& row, std::ostream* out) { *out << row.rate << " kbit/s"; }

class RateTable : public PtyTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateTable, RateSelectsTheSpeedOrIsRefusedLeavingNothingBehind) {
    const RateCase& row = GetParam();
    const termios before = slaveSettings();
    const int descriptors = openDescriptorCount();

    // An accepted rate must set both directions to the same speed. The test then returns, since
    // the checks below are for refused rates.
    if (row.speed != 0) {
        const auto link = openLink(row.rate);
        const termios settings = slaveSettings();
        EXPECT_EQ(cfgetospeed(&settings), row.speed);
        EXPECT_EQ(cfgetispeed(&settings), row.speed);
        return;
    }
    EXPECT_EQ(thrownMessage<BaseRS485::ErrFatal>([&] { openLink(row.rate); }),
              "Unsupported exchange rate");
    // The refusal comes after the file has been opened, so the descriptor must be closed again and
    // the terminal left as it was found.
    EXPECT_TRUE(sameSettings(slaveSettings(), before));
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

// The rows sit on both sides of each limit: 288 is accepted and 289 refused, 403 is refused and
// 404 accepted. 345 and 0 lie well inside refused ranges, and -115 shows that the sign is not
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, RateTable,
    ::testing::Values(RateCase{57, 0}, RateCase{58, B115200}, RateCase{115, B115200},
                      RateCase{172, B115200}, RateCase{173, B230400}, RateCase{230, B230400},
                      RateCase{288, B230400}, RateCase{289, 0}, RateCase{345, 0},
                      RateCase{403, 0}, RateCase{404, B460800}, RateCase{460, B460800},
                      RateCase{518, B460800}, RateCase{519, 0}, RateCase{864, 0},
                      RateCase{865, B921600}, RateCase{921, B921600}, RateCase{979, B921600},
                      RateCase{980, 0}, RateCase{0, 0}, RateCase{-115, 0}),
    [](const ::testing::TestParamInfo<RateCase>& info) {
        // Test names may not contain a minus sign, so -115 becomes minus115kbits.
        const int rate = info.param.rate;
        return (rate < 0 ? "minus" + std::to_string(-rate) : std::to_string(rate)) + "kbits";
    });

// The bits set up here fall in two groups. CLOCAL and VTIME start with the opposite of what raw
// mode needs and must change, while CSTOPB, CRTSCTS and VINTR start with unusual values and must
// come through.
TEST_F(SerialSetup, RawModeKeepsTheBitsItDoesNotConcern) {
    termios before = slaveSettings();
    before.c_cflag |= CSTOPB | CRTSCTS;
    before.c_cflag &= ~CLOCAL;
    before.c_cc[VTIME] = 5;
    before.c_cc[VINTR] = 0x07;
    setSlaveSettings(before);

    const auto link = openLink();
    const termios settings = slaveSettings();

    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(settings.c_oflag & OPOST, 0u);
    EXPECT_EQ(settings.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON),
              0u);
    // The pty driver forces CS8 and CREAD and clears PARENB by itself, so
    // those cannot be told apart here; CLOCAL can.
    EXPECT_EQ(settings.c_cflag & CLOCAL, static_cast<tcflag_t>(CLOCAL));
    // With VMIN and VTIME both 0, a read returns at once with whatever is there, possibly nothing;
    // the VTIME of 5 set above would make it wait up to half a second.
    EXPECT_EQ(settings.c_cc[VMIN], 0);
    EXPECT_EQ(settings.c_cc[VTIME], 0);
    EXPECT_EQ(settings.c_cflag & (CSTOPB | CRTSCTS), static_cast<tcflag_t>(CSTOPB | CRTSCTS));
    EXPECT_EQ(settings.c_cc[VINTR], 0x07);
}

TEST_F(SerialSetup, DescriptorIsMadeBlocking) {
    // Opened non-blocking on purpose, so that the constructor has a flag to clear. The link takes
    // the descriptor over, which is why the test does not close it.
    const int fd = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    RS485TTYImpl link(fd, 115);
    const int flags = ::fcntl(link.ttyFd, F_GETFL);
    ASSERT_GE(flags, 0) << std::strerror(errno);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
}

TEST_F(SerialSetup, DestructionRestoresTheSettingsAndClosesTheFile) {
    termios before = slaveSettings();
    before.c_cflag |= CSTOPB;
    setSlaveSettings(before);
    // Read back because the driver may adjust what it was given; the comparison at the end needs
    // what the terminal really held.
    before = slaveSettings();
    const int descriptors = openDescriptorCount();

    auto link = openLink(921);
    const int fd = ttyOf(*link).ttyFd;
    // Without a visible change here, the restore below would prove nothing.
    ASSERT_FALSE(sameSettings(slaveSettings(), before));
    link.reset();

    EXPECT_TRUE(sameSettings(slaveSettings(), before));
    errno = 0;
    // A closed descriptor makes fcntl fail with EBADF. The number was noted earlier because the
    // link that knew it is gone.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

TEST_F(SerialSetup, MissingPathIsReportedWhateverTheRate) {
    const int descriptors = openDescriptorCount();
    // 345 is an unsupported rate, yet the missing file is what gets reported: opening comes before
    // the rate is looked at.
    for (const int rate : {115, 345}) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(thrownMessage<BaseRS485::ErrFatal>([&] {
                      RS485ImplFactory("/nonexistent/ttyUSB0", rate).create();
                  }),
                  std::strerror(ENOENT));
    }
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

TEST_F(SerialSetup, FileThatIsNoTerminalIsAPlainRuntimeError) {
    const int descriptors = openDescriptorCount();
    try {
        RS485ImplFactory("/dev/null", 115).create();
        ADD_FAILURE() << "nothing was thrown";
    } catch (const BaseRS485::ErrFatal& error) {
        ADD_FAILURE() << "ErrFatal instead of runtime_error: " << error.what();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Device file is neither tty nor legacy rs485 device");
    }
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

// Builds the link directly on a descriptor, without the factory. /dev/null therefore fails with
// the ENOTTY text as an ErrFatal, not with the factory's message for a file that is no terminal.
// In both attempts the constructor owns the descriptor even though no object comes into being.
TEST_F(SerialSetup, FailingConstructorHasClosedTheDescriptor) {
    struct Attempt {
        const char* path;
        int rate;
        std::string message;
    };
    const Attempt attempts[] = {
        {"/dev/null", 115, std::strerror(ENOTTY)},
        {slavePath.c_str(), 519, "Unsupported exchange rate"},
    };
    for (const Attempt& attempt : attempts) {
        SCOPED_TRACE(attempt.path);
        const int fd = ::open(attempt.path, O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(thrownMessage<BaseRS485::ErrFatal>(
                      [&] { RS485TTYImpl link(fd, attempt.rate); }),
                  attempt.message);
        errno = 0;
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
        EXPECT_EQ(errno, EBADF);
    }
}

TEST_F(SerialSetup, IsTtyAcceptsTerminalsOnly) {
    const int null = ::open("/dev/null", O_RDWR);
    ASSERT_GE(null, 0) << std::strerror(errno);
    EXPECT_TRUE(RS485ImplFactory::is_tty(slaveFd));
    // The master side of a pty counts as a terminal too, because Linux answers terminal requests
    // on it.
    EXPECT_TRUE(RS485ImplFactory::is_tty(masterFd));
    EXPECT_FALSE(RS485ImplFactory::is_tty(null));
    ::close(null);
}

TEST_F(SerialSetup, ProtocolName) { EXPECT_EQ(openLink()->protocol(), "SLIP/TTY"); }

TEST_F(SerialSetup, DeviceFileIsOpenedReadWriteBlockingAndPrivate) {
    seam::Scope seam;
    // Has to be set before the link is made, since the open itself is what gets recorded.
    seam.watchOpenOf(slavePath);
    const auto link = openLink();
    const auto opens = seam.recordsOf(Call::open);
    ASSERT_EQ(opens.size(), 1u);
    // No O_NONBLOCK: on a serial port with modem control a non-blocking
    // open would not wait for the carrier, which the constructor's own
    // flag reset cannot show afterwards.
    EXPECT_EQ(opens[0].argument, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Ties the recorded open to the link: the descriptor it returned is the one the link works
    // with.
    EXPECT_EQ(opens[0].result, ttyOf(*link).ttyFd);
}

// How long a child process may run before it counts as hung.
constexpr std::chrono::seconds childBound{10};

int exitStatusOf(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// Runs `work` in a copy of this process and returns its exit status (255
// when it ended otherwise). One still running after childBound is killed,
// with whatever it started, and fails the test. The copy is made by the
// clone system call itself, not by fork(): fork() runs the link's fork
// handlers in the process that calls it, where a hang could not be bounded.
// Only the calling thread is copied, so no other thread may be running.
template <class Work>
int inBoundedProcess(Work work) {
    // Whatever the test's output holds would be written twice: valgrind
    // flushes the child's buffers even at _exit.
    std::fflush(nullptr);
    // Closed, the copy's end tells that it has ended.
    int running[2];
    if (::pipe2(running, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return -1;
    }
    const long made = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (made == 0) {
        ::setpgid(0, 0);
        ::close(running[0]);
        ::_exit(work());
    }
    ::close(running[1]);
    if (made < 0) {
        ADD_FAILURE() << "clone: " << std::strerror(errno);
        ::close(running[0]);
        return -1;
    }
    const auto child = static_cast<pid_t>(made);
    // Its own process group, whichever of the two gets here first.
    ::setpgid(child, child);
    pollfd ended = {running[0], POLLIN, 0};
    const int ready =
        ::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(childBound).count()));
    ::close(running[0]);
    if (ready != 1) {
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
        exitStatusOf(child);
        ADD_FAILURE() << "the child was still running after " << childBound.count() << " s";
        return -1;
    }
    const int status = exitStatusOf(child);
    if (status < 0)
        ADD_FAILURE() << "waitpid: " << std::strerror(errno);
    return status;
}

// Exit status of a child that this process forks to run `work`; 255 when it
// ended otherwise, 254 when fork failed. Unbounded: for a bounded process.
template <class Work>
int inChildOfThisProcess(Work work) {
    const pid_t child = ::fork();
    if (child < 0)
        return 254;
    if (child == 0)
        ::_exit(work());
    return exitStatusOf(child);
}

// The same in a bounded process: -1 (a failure) when it hung.
template <class Work>
int inChild(Work work) {
    return inBoundedProcess([&] { return inChildOfThisProcess(work); });
}

TEST_F(SerialSetup, DeviceDoesNotBecomeTheControllingTerminal) {
    // A session leader without a terminal takes the first terminal it
    // opens as its controlling one unless told not to; then a hang-up of
    // the line would send it SIGHUP, and the line's characters signals.
    const auto hasControllingTerminal = [] {
        // /dev/tty stands for the caller's own controlling terminal, so opening it fails in a
        // process that has none.
        const int tty = ::open("/dev/tty", O_RDWR);
        if (tty < 0)
            return 0;
        ::close(tty);
        return 1;
    };
    const std::string path = slavePath;
    // The check runs in a child because setsid moves the process into a new session for good.
    // Status 2 means that setsid failed and 3 that the link could not be made, which keeps both
    // apart from the answers 0 and 1.
    EXPECT_EQ(inChild([&] {
                  if (::setsid() < 0)
                      return 2;
                  int owned;
                  try {
                      const std::unique_ptr<BaseRS485> link(RS485ImplFactory(path, 115).create());
                      // Asked while the link is still open, before its destructor can alter
                      // anything.
                      owned = hasControllingTerminal();
                  } catch (const std::exception&) {
                      return 3;
                  }
                  return owned;
              }),
              0);
    // The same check sees a terminal opened without O_NOCTTY.
    EXPECT_EQ(inChild([&] {
                  if (::setsid() < 0)
                      return 2;
                  const int fd = ::open(path.c_str(), O_RDWR);
                  return fd < 0 ? 3 : hasControllingTerminal();
              }),
              1);
}

TEST_F(SerialSetup, ProgramsStartedByTheCallerDoNotInheritTheDevice) {
    const auto link = openLink();
    const std::string linkFd = std::to_string(ttyOf(*link).ttyFd);
    // The fixture's own descriptor of the slave is inheritable: the shell
    // must see that one, or it would prove nothing.
    const std::string script = "[ -e /proc/self/fd/" + linkFd + " ] && exit 1; [ -e /proc/self/fd/"
                               + std::to_string(slaveFd) + " ] || exit 2; exit 0";
    // Close-on-exec takes effect at exec, so a fork alone would show nothing; the child has to
    // become a shell. The script ends with 1 if the link's descriptor is still there, with 2 if
    // the fixture's is missing and with 0 if all is well.
    EXPECT_EQ(inChild([&] {
                  ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
                  // Reached only when execl fails, since a successful exec does not return.
                  return 127;
              }),
              0);
}

TEST_F(SerialSetup, NeitherSetUpNorRestoreDiscardsPendingInput) {
    // Raw already, so that the bytes queued now count as input at once.
    termios raw = slaveSettings();
    ::cfmakeraw(&raw);
    setSlaveSettings(raw);
    feed({0x01, 0x02, 0x03});
    auto link = openLink();
    // Setting up with TCSAFLUSH would have thrown the three queued bytes away.
    EXPECT_EQ(slaveQueued(), 3u);
    feed({0x04, 0x05});
    link.reset();
    // Three bytes from before the link and two from during it. The restored settings are the raw
    // ones from above, so all five still count as input.
    EXPECT_EQ(slaveQueued(), 5u);
}

// A system call of the constructor that is made to fail, and the errno it fails with.
struct ConstructionFault {
    const char* name;
    Call call;
    int error;
};

void PrintTo(const ConstructionFault& row, std::ostream* out) { *out << row.name; }

class FailingSetUpCall : public PtyTest, public ::testing::WithParamInterface<ConstructionFault> {};

TEST_P(FailingSetUpCall, ReportsItsErrorHavingClosedTheFileAndChangedNothing) {
    const ConstructionFault& row = GetParam();
    const termios before = slaveSettings();
    const int fd = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    seam::Scope seam;
    seam.watch(fd);
    // Makes the first such call fail. For tcsetattr that is the one applying the link's settings,
    // so the terminal must still hold the old ones afterwards.
    seam.fail(row.call, 1, row.error);

    EXPECT_EQ(thrownMessage<BaseRS485::ErrFatal>([&] { RS485TTYImpl link(fd, 115); }),
              std::strerror(row.error));
    const std::vector<Call> calls = seam.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), Call::close);
    // The one tcsetattr allowed is the failing attempt itself. Before that point the constructor
    // has changed no settings, so there is nothing to put back.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), Call::tcsetattr),
              row.call == Call::tcsetattr ? 1 : 0)
        << "a failed construction writes no settings back";
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(sameSettings(slaveSettings(), before));
}

INSTANTIATE_TEST_SUITE_P(
    Constructor, FailingSetUpCall,
    ::testing::Values(ConstructionFault{"FcntlFails", Call::fcntl, EIO},
                      ConstructionFault{"TcgetattrFails", Call::tcgetattr, EIO},
                      ConstructionFault{"FstatFails", Call::fstat, EOVERFLOW},
                      ConstructionFault{"TcsetattrFails", Call::tcsetattr, EINVAL}),
    [](const ::testing::TestParamInfo<ConstructionFault>& info) {
        return std::string(info.param.name);
    });

TEST_F(SerialSetup, OnAPtyTheLowLatencyRequestChangesNothing) {
    const termios before = slaveSettings();
    seam::Scope seam;
    seam.watchOpenOf(slavePath);
    auto link = openLink();
    // A pty has no serial info; nothing is written, nothing restored.
    const auto requests = seam.recordsOf(Call::getSerial);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].result, -1);
    EXPECT_EQ(slaveSettings().c_cc[VMIN], 0);
    link.reset();
    EXPECT_EQ(seam.calls(),
              (std::vector<Call>{Call::open, Call::tcgetattr, Call::fcntl, Call::tcgetattr,
                                 Call::fstat, Call::getSerial, Call::tcsetattr, Call::tcsetattr,
                                 Call::close}));
    EXPECT_TRUE(sameSettings(slaveSettings(), before));
}

// Flags of a serial driver that have nothing to do with latency; they must
// come through untouched.
constexpr int otherSerialFlags = ASYNC_SKIP_TEST | ASYNC_HARDPPS_CD;
// Held as int, like the flag fields of the rows it is compared with.
constexpr int lowLatency = ASYNC_LOW_LATENCY;

// One way a serial driver can react to the request for low latency. The two call lists fix the
// exact order of calls while the link is made and while it ends.
struct SerialCase {
    const char* name;
    int flagsBefore;
    int getError;  // of the constructor's TIOCGSERIAL; 0: it succeeds
    int setError;  // of the constructor's TIOCSSERIAL
    std::vector<Call> construction;
    // The driver's flags once the link exists; they contain the low-latency bit if it was already
    // on or the request was granted.
    int flagsWhileOpen;
    std::vector<Call> destruction;
};

void PrintTo(const SerialCase& row, std::ostream* out) { *out << row.name; }

const std::vector<Call> setUpHead = {Call::fcntl, Call::tcgetattr, Call::fstat, Call::getSerial};

// Takes the first list by value and extends that copy, so shared lists such as setUpHead stay as
// they are.
std::vector<Call> join(std::vector<Call> first, const std::vector<Call>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Combines two ways of construction with two ways of ending. A link asks for low latency if it
// could read the flags and the bit was off, and it undoes the request only if it was granted.
// RefusedEPERM therefore pairs the asking construction with the plain end.
std::vector<SerialCase> serialCases() {
    const std::vector<Call> asked = join(setUpHead, {Call::setSerial, Call::tcsetattr});
    const std::vector<Call> notAsked = join(setUpHead, {Call::tcsetattr});
    // The flags are read again before they are written back, after the terminal settings have been
    // restored.
    const std::vector<Call> restored = {Call::tcsetattr, Call::getSerial, Call::setSerial,
                                        Call::close};
    const std::vector<Call> plain = {Call::tcsetattr, Call::close};
    return {
        {"SwitchedOnThenBackOff", otherSerialFlags, 0, 0, asked, otherSerialFlags | lowLatency,
         restored},
        {"AlreadyOn", otherSerialFlags | lowLatency, 0, 0, notAsked,
         otherSerialFlags | lowLatency, plain},
        {"NoSerialInfoENOTTY", otherSerialFlags, ENOTTY, 0, notAsked, otherSerialFlags, plain},
        {"NoSerialInfoEINVAL", otherSerialFlags, EINVAL, 0, notAsked, otherSerialFlags, plain},
        {"RefusedEPERM", otherSerialFlags, 0, EPERM, asked, otherSerialFlags, plain},
    };
}

class LowLatencyRequest : public PtyTest, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(LowLatencyRequest, AskedAfterSavingTheSettingsAndUndoneOnlyIfGranted) {
    const SerialCase& row = GetParam();
    const termios before = slaveSettings();
    const int fd = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    seam::Scope seam;
    seam.watch(fd);
    // Lets the seam play a serial driver with these flags, since a pty has no serial info of its
    // own.
    seam.serialDriver(row.flagsBefore);
    if (row.getError != 0)
        seam.fail(Call::getSerial, 1, row.getError);
    if (row.setError != 0)
        seam.fail(Call::setSerial, 1, row.setError);

    auto link = std::make_unique<RS485TTYImpl>(fd, 460);
    EXPECT_EQ(seam.calls(), row.construction);
    // With AlreadyOn the bit was not the link's doing: it is on before, during and after, and no
    // setSerial is made.
    EXPECT_EQ(seam.serialFlags(), row.flagsWhileOpen);
    for (const seam::Record& written : seam.recordsOf(Call::setSerial))
        EXPECT_EQ(written.argument, otherSerialFlags | lowLatency);
    const termios settings = slaveSettings();
    // Neither a refusal nor missing serial info may keep the link from working: speed and raw mode
    // are set in every row.
    EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B460800));
    EXPECT_EQ(settings.c_cc[VMIN], 0);

    // Marks where construction ended, so that the calls recorded after this point are those of the
    // destructor.
    const std::size_t constructionCalls = seam.calls().size();
    link.reset();
    const std::vector<Call> calls = seam.calls();
    EXPECT_EQ(std::vector<Call>(calls.begin() + static_cast<std::ptrdiff_t>(constructionCalls),
                                calls.end()),
              row.destruction);
    EXPECT_EQ(seam.serialFlags(), row.flagsBefore);
    EXPECT_TRUE(sameSettings(slaveSettings(), before));
}

INSTANTIATE_TEST_SUITE_P(SerialDriver, LowLatencyRequest, ::testing::ValuesIn(serialCases()),
                         [](const ::testing::TestParamInfo<SerialCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(SerialSetup, FailedRestoreOfTheSerialFlagsIsIgnored) {
    for (const Call failing : {Call::getSerial, Call::setSerial}) {
        SCOPED_TRACE(seam::nameOf(failing));
        const int descriptors = openDescriptorCount();
        const int fd = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        seam::Scope seam;
        seam.watch(fd);
        // Starting without any flags makes the link switch low latency on, so that there is
        // something to undo.
        seam.serialDriver(0);
        auto link = std::make_unique<RS485TTYImpl>(fd, 115);
        ASSERT_EQ(seam.serialFlags(), lowLatency);
        // Set up after construction, so that the failure hits the restore and not the request.
        seam.fail(failing, 1, EIO);
        EXPECT_NO_THROW(link.reset());
        // The failed restore must not keep the destructor from closing the file.
        EXPECT_EQ(seam.calls().back(), Call::close);
        EXPECT_EQ(openDescriptorCount(), descriptors);
    }
}

// A construction that fails after low latency was granted, through an unsupported rate or a
// failing tcsetattr.
struct LateFailureCase {
    const char* name;
    int rate;
    int tcsetattrError;     // 0: tcsetattr is not reached or succeeds
    int restoreError;       // of the TIOCSSERIAL that puts the flags back
    std::string message;
};

void PrintTo(const LateFailureCase& row, std::ostream* out) { *out << row.name; }

class FailureAfterTheRequest : public PtyTest,
                               public ::testing::WithParamInterface<LateFailureCase> {};

TEST_P(FailureAfterTheRequest, PutsTheSerialFlagsBackBeforeClosing) {
    const LateFailureCase& row = GetParam();
    const termios before = slaveSettings();
    const int fd = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    seam::Scope seam;
    seam.watch(fd);
    seam.serialDriver(otherSerialFlags);
    if (row.tcsetattrError != 0)
        seam.fail(Call::tcsetattr, 1, row.tcsetattrError);
    // The second setSerial is the one that puts the flags back; the first, which switches low
    // latency on, has to succeed.
    if (row.restoreError != 0)
        seam.fail(Call::setSerial, 2, row.restoreError);

    // The message is the one of the failure that ended the construction,
    // not of anything the clean-up ran into.
    EXPECT_EQ(thrownMessage<BaseRS485::ErrFatal>([&] { RS485TTYImpl link(fd, row.rate); }),
              row.message);
    // An unsupported rate is refused before tcsetattr is reached, so only the other rows have that
    // call in their list.
    const std::vector<Call> failedStep =
        row.tcsetattrError != 0 ? std::vector<Call>{Call::tcsetattr} : std::vector<Call>{};
    EXPECT_EQ(seam.calls(), join(join(join(setUpHead, {Call::setSerial}), failedStep),
                                 {Call::getSerial, Call::setSerial, Call::close}));
    // If the driver refuses the restore, the low-latency bit stays on; the other flags are intact
    // either way.
    EXPECT_EQ(seam.serialFlags(),
              row.restoreError != 0 ? otherSerialFlags | lowLatency : otherSerialFlags);
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(sameSettings(slaveSettings(), before));
}

INSTANTIATE_TEST_SUITE_P(
    Constructor, FailureAfterTheRequest,
    ::testing::Values(
        LateFailureCase{"UnsupportedRate", 519, 0, 0, "Unsupported exchange rate"},
        LateFailureCase{"TcsetattrFails", 115, EIO, 0, std::strerror(EIO)},
        LateFailureCase{"TcsetattrFailsAndSoDoesTheRestore", 115, EIO, EPERM, std::strerror(EIO)}),
    [](const ::testing::TestParamInfo<LateFailureCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace

namespace {

// Looks at the main signs of raw mode, enough to tell a link's settings from the terminal's usual
// ones.
bool isRaw(const termios& settings) {
    return (settings.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (settings.c_oflag & OPOST) == 0
           && settings.c_cc[VMIN] == 0 && settings.c_cc[VTIME] == 0;
}

speed_t speedOf(const termios& settings) { return cfgetospeed(&settings); }

using SharedDevice = PtyTest;

TEST_F(SharedDevice, TheLatestLinkSetsTheDeviceAndTheLastOneRestoresIt) {
    const termios before = slaveSettings();
    // A second name for the device, as /dev/serial/by-id gives one.
    const std::string alias = "/tmp/pyvelk-test-alias-" + std::to_string(::getpid());
    ::unlink(alias.c_str());
    // The newer link is opened through the alias, so the two paths differ. Links on one device
    // have to be matched by the device itself, not by the name they were given.
    ASSERT_EQ(::symlink(slavePath.c_str(), alias.c_str()), 0) << std::strerror(errno);
    const int descriptors = openDescriptorCount();

    struct Order {
        const char* name;
        bool newerGoesFirst;
    };
    for (const Order order : {Order{"older link ends first", false},
                              Order{"newer link ends first", true}}) {
        SCOPED_TRACE(order.name);
        auto older = openLink(115);
        // Taken before the newer link exists, as the state that has to come back if that one ends
        // first.
        const termios olderSettings = slaveSettings();
        // 460 rather than 921: qemu-user, which runs this suite for ARM,
        // reads B921600 back as B0.
        auto newer = std::unique_ptr<BaseRS485>(RS485ImplFactory(alias, 460).create());
        EXPECT_TRUE(isRaw(slaveSettings()));
        EXPECT_EQ(speedOf(slaveSettings()), static_cast<speed_t>(B460800));

        if (order.newerGoesFirst) {
            newer.reset();
            EXPECT_TRUE(sameSettings(slaveSettings(), olderSettings))
                << "the remaining link's settings come back";
            older.reset();
        } else {
            // The older link found the original settings, but it must not write them back while
            // the newer one is still using the device.
            older.reset();
            EXPECT_TRUE(isRaw(slaveSettings()));
            EXPECT_EQ(speedOf(slaveSettings()), static_cast<speed_t>(B460800))
                << "the newer link keeps its settings";
            newer.reset();
        }
        // In both orders the original settings return with the last link, whichever of the two
        // found them.
        EXPECT_TRUE(sameSettings(slaveSettings(), before));
        EXPECT_EQ(openDescriptorCount(), descriptors);
    }
    ::unlink(alias.c_str());
}

TEST_F(SharedDevice, ALinkThatFailsToConfigureLeavesTheOthersSettings) {
    const termios before = slaveSettings();
    auto first = openLink(460);
    const termios working = slaveSettings();
    // The second link fails on its rate while the first is in use, and its clean-up must not treat
    // the device as its own.
    EXPECT_EQ(thrownMessage<BaseRS485::ErrFatal>([&] { openLink(519); }),
              "Unsupported exchange rate");
    EXPECT_TRUE(sameSettings(slaveSettings(), working));
    first.reset();
    // The failed attempt must not have replaced the original settings remembered for the device,
    // or the wrong ones would come back here.
    EXPECT_TRUE(sameSettings(slaveSettings(), before));
}

TEST_F(SharedDevice, SerialFlagsAreSetOnceAndRestoredByTheLastLink) {
    for (const bool newerGoesFirst : {false, true}) {
        SCOPED_TRACE(newerGoesFirst ? "newer link ends first" : "older link ends first");
        const termios before = slaveSettings();
        const int olderFd = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
        const int newerFd = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(olderFd, 0) << std::strerror(errno);
        ASSERT_GE(newerFd, 0) << std::strerror(errno);
        seam::Scope seam;
        seam.watch(olderFd);
        seam.watch(newerFd);
        seam.serialDriver(otherSerialFlags);

        auto older = std::make_unique<RS485TTYImpl>(olderFd, 115);
        const std::size_t olderMade = seam.calls().size();
        auto newer = std::make_unique<RS485TTYImpl>(newerFd, 230);
        const std::vector<Call> calls = seam.calls();
        EXPECT_EQ(std::vector<Call>(calls.begin() + static_cast<std::ptrdiff_t>(olderMade),
                                    calls.end()),
                  (std::vector<Call>{Call::fcntl, Call::tcgetattr, Call::fstat, Call::tcsetattr}))
            << "the second link finds low-latency mode on and leaves it";
        EXPECT_EQ(seam.serialFlags(), otherSerialFlags | lowLatency);

        if (newerGoesFirst)
            newer.reset();
        else
            older.reset();
        EXPECT_EQ(seam.serialFlags(), otherSerialFlags | lowLatency);
        EXPECT_EQ(seam.recordsOf(Call::setSerial).size(), 1u);
        if (newerGoesFirst)
            older.reset();
        else
            newer.reset();
        EXPECT_EQ(seam.serialFlags(), otherSerialFlags);
        EXPECT_EQ(seam.recordsOf(Call::setSerial).size(), 2u);
        EXPECT_TRUE(sameSettings(slaveSettings(), before));
    }
}

TEST_F(SerialSetup, EverySettingIsAppliedAtOnce) {
    // Waiting for output to drain first (TCSADRAIN) would block behind
    // whatever another writer queued, or behind flow control.
    auto first = openLink(115);
    // Begins after the first link was made, so that link's descriptor is not watched and its own
    // calls are missing from the record.
    seam::Scope seam;
    seam.watchOpenOf(slavePath);
    auto second = openLink(921);
    second.reset();
    first.reset();
    const int fd = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // This descriptor was opened by the test and not by the factory, so it is handed to the seam
    // directly.
    seam.watch(fd);
    { const RS485TTYImpl alone(fd, 230); }
    // The second link's own, the first one's put back when the second
    // ended, and the third link's own and the restore at its end.
    const auto applied = seam.recordsOf(Call::tcsetattr);
    // The first link's restore at its own end is not among the four, because its descriptor was
    // never watched.
    ASSERT_EQ(applied.size(), 4u);
    for (const seam::Record& record : applied)
        EXPECT_EQ(record.argument, TCSANOW);
}

TEST_F(SerialSetup, ReceiverAndLocalModeAreSwitchedOnWhateverTheyWere) {
    // A pty forces CREAD on; the stand-in keeps what it is given, as a
    // serial port does.
    termios found = cookedSettings(slaveSettings());
    // Both bits are cleared beforehand, so finding them set later shows that the link did it.
    found.c_cflag &= ~static_cast<tcflag_t>(CREAD | CLOCAL);
    const int fd = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    seam::Scope seam;
    seam.watch(fd);
    seam.terminalSettings(found);

    auto link = std::make_unique<RS485TTYImpl>(fd, 115);
    const termios working = seam.terminalSettings();
    EXPECT_EQ(working.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_TRUE(isRaw(working));
    EXPECT_EQ(speedOf(working), static_cast<speed_t>(B115200));
    link.reset();
    // The restore brings back exactly what was found, including a receiver that was switched off.
    EXPECT_TRUE(sameSettings(seam.terminalSettings(), found));
}

// After a fork both processes hold the link, but the device still belongs to the parent. The child
// reports through its exit status: 2 if dropping its copy changed the settings, 3 if its own link
// could not be made, 4 if that link did not put the parent's settings back.
TEST_F(SerialSetup, ForkedChildLeavesItsParentsDeviceAlone) {
    const termios before = slaveSettings();
    auto link = openLink(115);
    const termios working = slaveSettings();
    const std::string path = slavePath;
    // The child drops its copy of the link, then makes and drops one of its
    // own: that one finds the parent's settings and puts them back.
    EXPECT_EQ(inChild([&] {
                  link.reset();
                  termios now{};
                  if (::tcgetattr(slaveFd, &now) != 0 || !sameSettings(now, working))
                      return 2;
                  try {
                      const std::unique_ptr<BaseRS485> own(RS485ImplFactory(path, 921).create());
                  } catch (const std::exception&) {
                      return 3;
                  }
                  if (::tcgetattr(slaveFd, &now) != 0 || !sameSettings(now, working))
                      return 4;
                  return 0;
              }),
              0);
    EXPECT_TRUE(sameSettings(slaveSettings(), working));

    // The parent's link must still be able to carry an exchange. The device answers with 0x87,
    // which is 135, the code for ACK, followed by the SLIP end byte 0xC0.
    FakeDevice device(masterFd, {DeviceTurn{{{0x87, 0xC0}}}});
    const unsigned char request[] = {0x05, 0x10};
    unsigned char reply[BaseRS485::bufferSize];
    EXPECT_EQ(link->transaction(request, 2, reply, sizeof reply), 135);
    device.finish();
    link.reset();
    EXPECT_TRUE(sameSettings(slaveSettings(), before));
}

// open returns the lowest free number, so once the child has closed its standard input the link
// gets 0. That is a valid descriptor and must not be taken for a missing one. Running this in a
// child leaves the test program's own input open.
TEST_F(SerialSetup, LinkMayGetDescriptorZero) {
    const std::string path = slavePath;
    EXPECT_EQ(inChild([&] {
                  ::close(0);
                  try {
                      const std::unique_ptr<BaseRS485> link(RS485ImplFactory(path, 115).create());
                      return dynamic_cast<RS485TTYImpl&>(*link).ttyFd == 0 ? 0 : 2;
                  } catch (const std::exception&) {
                      return 3;
                  }
              }),
              0);
}

}  // namespace

namespace {

bool equalSettings(int fd, const termios& expected) {
    termios now{};
    return ::tcgetattr(fd, &now) == 0 && sameSettings(now, expected);
}

// Cooked settings that differ from `settings` in their stop bits: what a
// program that had the device before the link may have left.
termios otherSettings(termios settings) {
    settings.c_cflag ^= CSTOPB;
    return settings;
}

struct ForkCase {
    const char* name;
    bool secondOpenAtFork;  // the second link still open when the process forks
    bool firstOpenAtFork;   // and the first one too
};

void PrintTo(const ForkCase& row, std::ostream* out) { *out << row.name; }

class ForkAfterTwoLinks : public PtyTest, public ::testing::WithParamInterface<ForkCase> {};

// A process that has made two links, one after another, forks: neither
// process hangs, the child finds no device of its own (a link it makes saves
// and puts back what the child left on the device), and the parent goes on
// making and dropping links. The whole run is in a process of its own, so
// that a hang in either half is bounded.
TEST_P(ForkAfterTwoLinks, NeitherProcessHangsAndTheChildStartsWithNoDevice) {
    const ForkCase& row = GetParam();
    const termios before = slaveSettings();
    const std::string path = slavePath;
    const int slave = slaveFd;
    // The exit codes say where the run went wrong.
    EXPECT_EQ(inBoundedProcess([&] {
                  try {
                      auto first = std::unique_ptr<BaseRS485>(RS485ImplFactory(path, 115).create());
                      if (!row.firstOpenAtFork)
                          first.reset();
                      auto second = std::unique_ptr<BaseRS485>(RS485ImplFactory(path, 230).create());
                      if (!row.secondOpenAtFork)
                          second.reset();
                      const int child = inChildOfThisProcess([&] {
                          termios found{};
                          if (::tcgetattr(slave, &found) != 0)
                              return 20;
                          const termios left = otherSettings(found);
                          if (::tcsetattr(slave, TCSANOW, &left) != 0)
                              return 21;
                          try {
                              const std::unique_ptr<BaseRS485> own(RS485ImplFactory(path, 460).create());
                          } catch (const std::exception&) {
                              return 22;
                          }
                          const bool restored = equalSettings(slave, left);
                          ::tcsetattr(slave, TCSANOW, &found);
                          return restored ? 0 : 23;
                      });
                      if (child != 0)
                          return child;
                      // The parent's records are whole and unlocked.
                      { const std::unique_ptr<BaseRS485> again(RS485ImplFactory(path, 115).create()); }
                      second.reset();
                      first.reset();
                  } catch (const std::exception&) {
                      return 30;
                  }
                  return equalSettings(slave, before) ? 0 : 31;
              }),
              0);
    EXPECT_TRUE(sameSettings(slaveSettings(), before));
}

INSTANTIATE_TEST_SUITE_P(
    Links, ForkAfterTwoLinks,
    ::testing::Values(ForkCase{"BothEndedBeforeTheFork", false, false},
                      ForkCase{"SecondOpenAtTheFork", true, false},
                      ForkCase{"BothOpenAtTheFork", true, true}),
    [](const ::testing::TestParamInfo<ForkCase>& info) { return std::string(info.param.name); });

// The fork handlers are installed with the first link a process makes; a
// failure to install them fails that link, which leaves the device as found,
// and the next link tries again.
TEST_F(SerialSetup, FailureToInstallTheForkHandlersFailsTheLinkAndChangesNothing) {
    const termios before = slaveSettings();
    const int descriptors = openDescriptorCount();
    seam::Scope seam;
    seam.watchForkHandlers();
    seam.watchOpenOf(slavePath);
    seam.serialDriver(otherSerialFlags);
    seam.fail(Call::atfork, 1, ENOMEM);
    std::string message;
    try {
        openLink();
    } catch (const BaseRS485::ErrFatal& error) {
        message = error.what();
    }
    if (seam.recordsOf(Call::atfork).empty())
        GTEST_SKIP() << "this process made a link before: the test shows only when run alone, as CTest runs it";
    EXPECT_EQ(message, std::strerror(ENOMEM));
    EXPECT_EQ(seam.calls().back(), Call::close);
    EXPECT_EQ(openDescriptorCount(), descriptors);
    EXPECT_EQ(seam.serialFlags(), otherSerialFlags);
    EXPECT_TRUE(sameSettings(slaveSettings(), before));

    seam.watchOpenOf(slavePath);
    const auto link = openLink();
    EXPECT_EQ(seam.recordsOf(Call::atfork).size(), 2u);
    EXPECT_EQ(inChild([] { return 0; }), 0);
}

// A second pseudo-terminal, in cooked settings unlike the first one's.
class TwoDevices : public PtyTest {
protected:
    void SetUp() override {
        PtyTest::SetUp();
        if (HasFatalFailure())
            return;
        openPty(otherMaster, otherSlave, otherPath);
        if (HasFatalFailure())
            return;
        termios settings = otherSettings(cookedSettings(slaveSettings()));
        ::cfsetspeed(&settings, B9600);
        ASSERT_EQ(::tcsetattr(otherSlave, TCSANOW, &settings), 0) << std::strerror(errno);
    }

    void TearDown() override {
        for (const int fd : {otherSlave, otherMaster}) {
            if (fd >= 0)
                ::close(fd);
        }
        PtyTest::TearDown();
    }

    termios otherSlaveSettings() const {
        termios settings{};
        EXPECT_EQ(::tcgetattr(otherSlave, &settings), 0) << std::strerror(errno);
        return settings;
    }

    int otherMaster = -1;
    int otherSlave = -1;
    std::string otherPath;
};

TEST_F(TwoDevices, EachDeviceGetsBackItsOwnSettingsWhicheverLinkEndsFirst) {
    const termios firstBefore = slaveSettings();
    const termios secondBefore = otherSlaveSettings();
    ASSERT_FALSE(sameSettings(firstBefore, secondBefore));
    const int descriptors = openDescriptorCount();

    for (const bool secondEndsFirst : {true, false}) {
        SCOPED_TRACE(secondEndsFirst ? "the second link ends first" : "the first link ends first");
        auto first = openLink(115);
        auto second = std::unique_ptr<BaseRS485>(RS485ImplFactory(otherPath, 460).create());
        EXPECT_TRUE(isRaw(slaveSettings()));
        EXPECT_EQ(speedOf(slaveSettings()), static_cast<speed_t>(B115200));
        EXPECT_TRUE(isRaw(otherSlaveSettings()));
        EXPECT_EQ(speedOf(otherSlaveSettings()), static_cast<speed_t>(B460800));

        if (secondEndsFirst) {
            second.reset();
            EXPECT_TRUE(sameSettings(otherSlaveSettings(), secondBefore));
            EXPECT_EQ(speedOf(slaveSettings()), static_cast<speed_t>(B115200))
                << "the first device keeps its link's settings";
            first.reset();
        } else {
            first.reset();
            EXPECT_TRUE(sameSettings(slaveSettings(), firstBefore));
            EXPECT_EQ(speedOf(otherSlaveSettings()), static_cast<speed_t>(B460800))
                << "the second device keeps its link's settings";
            second.reset();
        }
        EXPECT_TRUE(sameSettings(slaveSettings(), firstBefore));
        EXPECT_TRUE(sameSettings(otherSlaveSettings(), secondBefore));
        EXPECT_EQ(openDescriptorCount(), descriptors);
    }
}

}  // namespace
