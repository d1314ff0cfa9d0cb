// Opening the device file, configuring the tty and giving it back.

#include "pty_fixture.h"

namespace {

using SerialSetup = PtyTest;

RS485TTYImpl& ttyOf(BaseRS485& link) { return dynamic_cast<RS485TTYImpl&>(link); }

struct RateCase {
    int rate;
    speed_t speed;  // 0: the rate is refused
};

void PrintTo(const RateCase& row, std::ostream* out) { *out << row.rate << " kbit/s"; }

class RateTable : public PtyTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateTable, RateSelectsTheSpeedOrIsRefusedLeavingNothingBehind) {
    const RateCase& row = GetParam();
    const termios before = slaveSettings();
    const int descriptors = openDescriptorCount();

    if (row.speed != 0) {
        const auto link = openLink(row.rate);
        const termios settings = slaveSettings();
        EXPECT_EQ(cfgetospeed(&settings), row.speed);
        EXPECT_EQ(cfgetispeed(&settings), row.speed);
        return;
    }
    EXPECT_EQ(thrownMessage<BaseRS485::ErrFatal>([&] { openLink(row.rate); }),
              "Unsupported exchange rate");
    EXPECT_TRUE(sameSettings(slaveSettings(), before));
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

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
        const int rate = info.param.rate;
        return (rate < 0 ? "minus" + std::to_string(-rate) : std::to_string(rate)) + "kbits";
    });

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
    EXPECT_EQ(settings.c_cc[VMIN], 0);
    EXPECT_EQ(settings.c_cc[VTIME], 0);
    EXPECT_EQ(settings.c_cflag & (CSTOPB | CRTSCTS), static_cast<tcflag_t>(CSTOPB | CRTSCTS));
    EXPECT_EQ(settings.c_cc[VINTR], 0x07);
}

TEST_F(SerialSetup, DescriptorIsMadeBlocking) {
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
    before = slaveSettings();
    const int descriptors = openDescriptorCount();

    auto link = openLink(921);
    const int fd = ttyOf(*link).ttyFd;
    ASSERT_FALSE(sameSettings(slaveSettings(), before));
    link.reset();

    EXPECT_TRUE(sameSettings(slaveSettings(), before));
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

TEST_F(SerialSetup, MissingPathIsReportedWhateverTheRate) {
    const int descriptors = openDescriptorCount();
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
    EXPECT_TRUE(RS485ImplFactory::is_tty(masterFd));
    EXPECT_FALSE(RS485ImplFactory::is_tty(null));
    ::close(null);
}

TEST_F(SerialSetup, ProtocolName) { EXPECT_EQ(openLink()->protocol(), "SLIP/TTY"); }

}  // namespace
