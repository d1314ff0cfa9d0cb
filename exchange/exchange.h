// Device protocol and SLIP/TTY link for modules on an RS-485 line.
//
// BaseRS485 is the abstract link and owns the command set; RS485TTYImpl
// carries its exchanges over a serial tty; RS485ImplFactory opens the
// device file and makes the link.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <termios.h>

#include "frame.h"

// One entry of the signal table: the kind (0 for a module's answer, 1 for a
// failure of the exchange), a three-letter abbreviation and a description.
struct Signl {
    int type;
    std::string abbrev;
    std::string message;

    Signl(int type, const std::string& abbrev, const std::string& message);
};

// The ten known signal codes. Lookups of a code the table lacks answer with
// the EER entry; nothing ever changes the table after static initialisation.
class Signal {
public:
    Signal() = delete;

    static const std::pair<int, Signl> p[10];
    static const std::map<int, Signl> sg;

    static int type(int code);
    static const std::string& abbrev(int code);
    static const std::string& message(int code);
};

// Signal codes the link itself refers to.
enum SignalCode : int {
    codeEER = 131,  // unreadable answer, made by the link
    codeDSC = 132,  // no answer in time, made by the link
    codeACK = 135,
    codeNOD = 165,
    codeACY = 195,
    codeACW = 210,
};

class BaseRS485 {
public:
    class ErrFatal : public std::runtime_error {
    public:
        explicit ErrFatal(const std::string& message) : std::runtime_error(message) {}
    };
    class ErrSignal : public std::runtime_error {
    public:
        explicit ErrSignal(const std::string& message) : std::runtime_error(message) {}
    };
    class ErrDriver : public std::runtime_error {
    public:
        explicit ErrDriver(const std::string& message) : std::runtime_error(message) {}
    };

    // Builds the one-line record of one exchange and stores it in the
    // owner's logstr when it goes out of scope, whichever way that happens.
    class RS485log {
    public:
        RS485log(const unsigned char* request, int len, BaseRS485* owner);
        RS485log(const RS485log&) = delete;
        RS485log& operator=(const RS485log&) = delete;
        ~RS485log();

        // Appends text and one blank (signal abbreviations).
        void log(const std::string& text);
        // Appends bytes as two lowercase hex digits and a blank each.
        void log(const unsigned char* data, int len);

        static void set_logstr(BaseRS485* link, const std::string& text);

    private:
        std::ostringstream stream;
        BaseRS485* owner;
    };

    // Command ids. Any int converts to these unchanged; the request carries
    // the low 8 bits. SData carries the byte count of a data block instead.
    enum AByte : int {};
    enum AWord : int {};
    enum ALong : int {};
    enum AData : int {};
    enum SComm : int {};
    enum SByte : int {};
    enum SWord : int {};
    enum SData : unsigned int {};

    // Result codes of the send operations. NONE is published, never returned.
    enum Result : int { DONE = 0, BUSY = 1, NONE = 2 };

    static constexpr unsigned bufferSize = 128;
    // Address and length byte leave this much of requestBuf for sendData.
    static constexpr unsigned maxDataBlock = bufferSize - 2;
    // Longest block askData and askRaw accept from a reply.
    static constexpr int maxReplyBlock = 31;

    BaseRS485();
    BaseRS485(const BaseRS485&) = delete;
    BaseRS485& operator=(const BaseRS485&) = delete;

    // One request/reply exchange. Returns the payload length of a data reply
    // (0..124, payload copied to reply, at most replyCap bytes), a signal code
    // (129..255; 131 and 132 also made by the link for an unreadable answer
    // and for silence) or -3..-1 for a degenerate data reply. Throws ErrFatal
    // when the device file fails. Leaves the exchange record in logstr.
    virtual int transaction(const unsigned char* request, unsigned requestLen,
                            unsigned char* reply, unsigned replyCap) = 0;
    virtual ~BaseRS485() = 0;
    virtual std::string protocol() = 0;
    // Takes at most one stream frame without blocking: 0 when none is
    // complete, 131 for a frame that failed its checksum or for a full
    // buffer without a frame end (both dropped), else the number of whole
    // 16-bit samples, with at most capacity bytes copied to samples.
    virtual int readData(unsigned& tag, unsigned& count, unsigned short* samples,
                         unsigned capacity) = 0;
    virtual void resetData();

    int askByte(unsigned int address, AByte command);
    int askWord(unsigned int address, AWord command);
    int askLong(unsigned int address, ALong command);
    std::vector<unsigned char> askData(unsigned int address, AData command);
    // Throws std::length_error, before anything is sent, for more bytes than
    // requestBuf holds or a frame that would not fit the frame buffer.
    std::vector<unsigned char> askRaw(const std::vector<unsigned char>& bytes);
    int sendSimpleCommand(unsigned int address, SComm command);
    int sendByteCommand(unsigned int address, SByte command, char argument);
    int sendWordCommand(unsigned int address, SWord command, short argument);
    // Sends the first `length` bytes of `bytes`. Throws std::length_error,
    // before anything is sent, when length exceeds maxDataBlock or the bytes
    // given, or when the frame would not fit the frame buffer.
    int sendData(unsigned int address, SData length, const std::vector<unsigned char>& bytes);

    unsigned char requestBuf[bufferSize];
    unsigned char replyBuf[bufferSize];
    unsigned char streamBuf[bufferSize];
    std::uint32_t transactionCount;
    std::uint32_t failureCount;
    std::uint32_t frameCount;
    std::uint32_t lastSequence;
    std::uint32_t streamFill;
    std::string logstr;

    // The errors for a raw request or a data block of `bytes` bytes that
    // exceeds its limit, for callers that check a size before they copy.
    static std::length_error requestTooLarge(std::size_t bytes);
    static std::length_error dataBlockTooLarge(std::size_t bytes);

protected:
    // Throws std::length_error when the payload's frame would not fit the
    // frame buffer.
    static void requireFrameFits(const unsigned char* payload, unsigned length);

private:
    int exchange(unsigned requestLen);
    std::vector<unsigned char> replyBlock(int result) const;
    static int sendResult(int result);
};

// The link over a serial tty: SLIP frames with a CRC-8, replies awaited in
// polls of 10 ms.
//
// Several links in one process may share a device (the same device file
// opened twice, or by two names). The settings and serial flags found
// before the first of them are kept for the device, not per link: while
// links live, the device has the settings of the latest one; when the
// latest ends and others remain, the latest remaining one's settings are
// put back; when the last one ends, the device gets back what was found.
// A link that a forked child inherited leaves the device alone when it
// goes: it only closes its descriptor.
//
// After an exchange that ended without its answer (no answer in time, an
// unreadable answer, a failed or interrupted wait), the answer may still be
// on its way. The next exchange therefore first reads and discards input
// until the line has been quiet for one reply wait, counted from the end of
// the unanswered exchange, so that a late answer is never taken for its
// own. An exchange after an answered one does no such wait.
class RS485TTYImpl : public BaseRS485 {
public:
    // Takes over fd, asks the driver for low-latency mode and puts the
    // terminal into raw mode at the bit rate that rate (kbit/s) selects.
    // Throws ErrFatal, with fd already closed and its serial flags restored
    // (std::bad_alloc likewise when the device cannot be recorded).
    RS485TTYImpl(int fd, int rate);
    // Gives the device back as described above and closes fd.
    ~RS485TTYImpl() override;

    int transaction(const unsigned char* request, unsigned requestLen,
                    unsigned char* reply, unsigned replyCap) override;
    std::string protocol() override;
    int readData(unsigned& tag, unsigned& count, unsigned short* samples,
                 unsigned capacity) override;

    // The terminal speed constant for an exchange rate in kbit/s; false when
    // the rate selects none of the four supported bit rates.
    static bool speedForRate(int rate, speed_t& speed);

    // The terminal settings this link found when it was made.
    termios savedSettings;
    int ttyFd;

    // How long the line must be quiet after an unanswered exchange, and the
    // longest the next exchange discards input waiting for that; a line that
    // is not quiet by then ends that exchange with EER, its request unsent.
    static constexpr std::chrono::milliseconds quietTime{10};
    static constexpr std::chrono::milliseconds quietLimit{100};

private:
    friend class DeviceRegistry;

    void requestLowLatency();
    void releaseTty();
    [[noreturn]] void failWithErrno();
    void configure(int rate);
    void leaveDevice();
    bool awaitQuietLine(unsigned char* scratch);
    void noteAnswerMissing() noexcept;
    void dropLeadingStreamEnds();

    // The serial flags found at construction, saved only when low-latency
    // mode was switched on and must be switched off again; handed to the
    // device's record once the link is made.
    int savedSerialFlags = 0;
    bool serialFlagsChanged = false;

    // The device this link is open on, as the registry knows it, and the
    // settings this link applied to it.
    std::uint64_t deviceNumber = 0;
    std::uint64_t deviceInode = 0;
    termios workingSettings{};
    // The next older link to the same device, in the device's list.
    RS485TTYImpl* olderLink = nullptr;
    // The process that made the link; in any other (a forked child) the
    // device is left alone.
    pid_t ownerPid;

    // Set when an exchange ended without its answer; cleared once the line
    // has been quiet. The quiet time counts from when the line was last
    // heard: the end of that exchange, or the last byte dropped since.
    bool answerMissing = false;
    std::chrono::steady_clock::time_point lineLastHeard{};
};

// Opens a device file and makes the link for it.
class RS485ImplFactory {
public:
    RS485ImplFactory(const std::string& path, int rate);

    // A new link the caller owns. Throws ErrFatal when the file cannot be
    // opened or configured, std::runtime_error when it is not a terminal;
    // leaves nothing open on failure.
    BaseRS485* create() const;

    static bool is_tty(int fd);

    std::string path;
    int rate;
};
