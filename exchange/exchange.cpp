/*
 * Turns typed device commands into request bytes and replies back into values, leaving the frame's
 * journey to the virtual transaction. A method fills requestBuf, exchange runs the transaction
 * into replyBuf, and the integer that comes back is either a payload length or a signal code. The
 * ask methods accept only the lengths they expect, the send methods only certain codes; other
 * results mostly become ErrSignal, named through the signal table. Both buffers belong to the
 * link, so calls on one link must not overlap. RS485log writes the text record of an exchange into
 * logstr.
 */
#include "exchange.h"

#include <cstring>
#include <iomanip>

Signl::Signl(int type, const std::string& abbrev, const std::string& message)
    : type(type), abbrev(abbrev), message(message) {}

// Keys must stay unique, as the map built from this table keeps a single entry per code. They also
// lie above 124, the longest payload a transaction reports, so a length is never mistaken for a
// listed signal.
const std::pair<int, Signl> Signal::p[10] = {
    {135, Signl(0, "ACK", "Successful data transmission")},
    {165, Signl(0, "NOD", "Required data are not ready")},
    {180, Signl(0, "ACN", "This command does not exist")},
    {195, Signl(0, "ACY", "Acknowledgement of existing command")},
    {210, Signl(0, "ACW", "Command can't be executed now")},
    {132, Signl(1, "DSC", "Module doesn't respond")},
    {150, Signl(1, "NAK", "Broken packet was received")},
    {134, Signl(1, "COL", "Transmission error or packets collision")},
    {144, Signl(1, "UND", "Unexpected data instead of signal ")},
    {131, Signl(1, "EER", "General exchange error")},
};

// Defined after p in this unit, so p is complete when sg is built.
const std::map<int, Signl> Signal::sg(std::begin(Signal::p), std::end(Signal::p));

namespace {

// Unknown codes fall back to the EER entry, which is dereferenced unchecked, so the row for 131
// must stay in the table. This also covers reply lengths passed in as codes: 2 is not in the table
// and gives "EER".
const Signl& lookup(int code) {
    const auto found = Signal::sg.find(code);
    return found != Signal::sg.end() ? found->second : Signal::sg.find(codeEER)->second;
}

// Address, length byte, checksum and END leave this much of a request frame
// for data bytes that need no escape: the longest block sendData can send.
constexpr unsigned fittingDataBlock = frameBufferSize - 4;

}  // namespace

int Signal::type(int code) { return lookup(code).type; }
const std::string& Signal::abbrev(int code) { return lookup(code).abbrev; }
const std::string& Signal::message(int code) { return lookup(code).message; }

BaseRS485::BaseRS485()
    : transactionCount(0), failureCount(0), frameCount(0), lastSequence(0), streamFill(0) {}

// Pure virtual in the class, yet it needs this body because the destructor of a derived link calls
// it.
BaseRS485::~BaseRS485() = default;

// Restarts the stream count and drops a partly received frame. With lastSequence at 0, a next
// frame of sequence 1 counts as 1 and one of sequence 0 leaves the count at 0. The transaction and
// failure counters keep running.
void BaseRS485::resetData() {
    frameCount = 0;
    lastSequence = 0;
    streamFill = 0;
}

std::length_error BaseRS485::requestTooLarge(std::size_t bytes) {
    return std::length_error("request of " + std::to_string(bytes) + " bytes exceeds the "
                             + std::to_string(bufferSize) + "-byte request buffer");
}

std::length_error BaseRS485::dataBlockTooLarge(std::size_t bytes) {
    return std::length_error("data block of " + std::to_string(bytes)
                             + " bytes is too long: at most "
                             + std::to_string(fittingDataBlock)
                             + " data bytes fit in a request frame");
}

void BaseRS485::requireFrameFits(const unsigned char* payload, unsigned length) {
    // Short payloads fit whatever their bytes; only longer ones are counted.
    if (length <= alwaysFittingPayload)
        return;
    // With no byte to escape, 126 payload bytes plus checksum and END fill the 128 exactly; a
    // single C0 or DB among them makes 129 and is refused.
    const unsigned wire = encodedLength(payload, length);
    if (wire > frameBufferSize)
        throw std::length_error("request frame of " + std::to_string(wire)
                                + " bytes exceeds the " + std::to_string(frameBufferSize)
                                + "-byte frame buffer");
}

// The reply capacity of 128 exceeds the longest payload of 124, so replies are not cut short here.
// readData decodes into replyBuf as well, so a reply must be taken out before the stream is read.
int BaseRS485::exchange(unsigned requestLen) {
    return transaction(requestBuf, requestLen, replyBuf, bufferSize);
}

std::vector<unsigned char> BaseRS485::replyBlock(int result) const {
    // A degenerate reply (-3 to -1) raises length_error here, whereas askByte, askWord and askLong
    // report the same result as ErrSignal "EER".
    if (result < 0)
        throw std::length_error("cannot create std::vector larger than max_size()");
    // Catches signal codes and overlong data alike: 135 throws "ACK", while a 40-byte payload
    // throws "EER".
    if (result > maxReplyBlock)
        throw ErrSignal(Signal::abbrev(result));
    return std::vector<unsigned char>(replyBuf, replyBuf + result);
}

// Only these three signals count as an outcome of a send. Anything else throws, including NOD and
// a reply that carries data.
int BaseRS485::sendResult(int result) {
    if (result == codeACK || result == codeACY)
        return DONE;
    if (result == codeACW)
        return BUSY;
    throw ErrSignal(Signal::abbrev(result));
}

int BaseRS485::askByte(unsigned int address, AByte command) {
    requestBuf[0] = static_cast<unsigned char>(address);
    requestBuf[1] = static_cast<unsigned char>(command);
    const int result = exchange(2);
    // A data reply of the wrong length fails here too, not only a signal.
    if (result != 1)
        throw ErrSignal(Signal::abbrev(result));
    return replyBuf[0];
}

int BaseRS485::askWord(unsigned int address, AWord command) {
    requestBuf[0] = static_cast<unsigned char>(address);
    requestBuf[1] = static_cast<unsigned char>(command);
    const int result = exchange(2);
    if (result != 2)
        throw ErrSignal(Signal::abbrev(result));
    // Low byte first: replies 34 12 give 0x1234. The result is not sign-extended, so it ranges
    // from 0 to 65535.
    return replyBuf[0] | replyBuf[1] << 8;
}

int BaseRS485::askLong(unsigned int address, ALong command) {
    requestBuf[0] = static_cast<unsigned char>(address);
    requestBuf[1] = static_cast<unsigned char>(command);
    const int result = exchange(2);
    if (result != 3)
        throw ErrSignal(Signal::abbrev(result));
    // Three bytes, low byte first: FF FF FF gives 0xFFFFFF, which the next step turns into -1.
    const int value = replyBuf[0] | replyBuf[1] << 8 | replyBuf[2] << 16;
    // Sign-extend from bit 23 without shifting a negative value.
    return (value & 0x800000) ? value - 0x1000000 : value;
}

std::vector<unsigned char> BaseRS485::askData(unsigned int address, AData command) {
    requestBuf[0] = static_cast<unsigned char>(address);
    requestBuf[1] = static_cast<unsigned char>(command);
    const int result = exchange(2);
    // Not-ready is an ordinary outcome here, so a caller sees the same empty vector as for a reply
    // with no payload. askRaw makes no such exception and throws "NOD".
    if (result == codeNOD)
        return {};
    return replyBlock(result);
}

std::vector<unsigned char> BaseRS485::askRaw(const std::vector<unsigned char>& bytes) {
    const unsigned length = static_cast<unsigned>(bytes.size());
    if (bytes.size() > bufferSize)
        throw requestTooLarge(bytes.size());
    // Checked before the copy, so a refused request leaves requestBuf as it was.
    requireFrameFits(bytes.data(), length);
    if (length > 0)
        std::memcpy(requestBuf, bytes.data(), length);
    return replyBlock(exchange(length));
}

int BaseRS485::sendSimpleCommand(unsigned int address, SComm command) {
    requestBuf[0] = static_cast<unsigned char>(address);
    requestBuf[1] = static_cast<unsigned char>(command);
    return sendResult(exchange(2));
}

int BaseRS485::sendByteCommand(unsigned int address, SByte command, char argument) {
    requestBuf[0] = static_cast<unsigned char>(address);
    requestBuf[1] = static_cast<unsigned char>(command);
    requestBuf[2] = static_cast<unsigned char>(argument);
    return sendResult(exchange(3));
}

int BaseRS485::sendWordCommand(unsigned int address, SWord command, short argument) {
    // Going through unsigned short keeps the shift off a negative value: -2 becomes 0xFFFE and is
    // sent as FE FF, low byte first.
    const auto word = static_cast<unsigned short>(argument);
    requestBuf[0] = static_cast<unsigned char>(address);
    requestBuf[1] = static_cast<unsigned char>(command);
    requestBuf[2] = static_cast<unsigned char>(word & 0xFF);
    requestBuf[3] = static_cast<unsigned char>(word >> 8);
    return sendResult(exchange(4));
}

int BaseRS485::sendData(unsigned int address, SData length,
                        const std::vector<unsigned char>& bytes) {
    const unsigned count = length;
    // Must precede the copy below: it bounds count at 124, so count + 2 stays within the scratch
    // array.
    if (count > fittingDataBlock)
        throw dataBlockTooLarge(count);
    if (count > bytes.size())
        throw std::length_error("data block of " + std::to_string(bytes.size())
                                + " bytes is shorter than the length "
                                + std::to_string(count));
    // Lay the payload out in a scratch copy first, so that a request whose
    // frame would not fit leaves requestBuf untouched.
    unsigned char payload[bufferSize];
    payload[0] = static_cast<unsigned char>(address);
    payload[1] = static_cast<unsigned char>(count);
    if (count > 0)
        std::memcpy(payload + 2, bytes.data(), count);
    if (count + 2 > alwaysFittingPayload && encodedLength(payload, count + 2) > frameBufferSize) {
        // Say how much of this block would fit: the longest start of it
        // whose frame, with its own length byte and checksum, does.
        unsigned fitting = count;
        // The checksum depends on the length byte, so each shorter try is measured afresh. The
        // loop ends at the latest when fitting + 2 reaches 62, a length that fits whatever the
        // bytes.
        do {
            payload[1] = static_cast<unsigned char>(--fitting);
        } while (encodedLength(payload, fitting + 2) > frameBufferSize);
        throw std::length_error("data block of " + std::to_string(count)
                                + " bytes is too long for a request frame once C0 and DB bytes "
                                  "are escaped: the first "
                                + std::to_string(fitting) + " of them fit");
    }
    std::memcpy(requestBuf, payload, count + 2);
    return sendResult(exchange(count + 2));
}

BaseRS485::RS485log::RS485log(const unsigned char* request, int len, BaseRS485* owner)
    : owner(owner) {
    // Hex and the zero fill persist in the stream, while setw lasts for one item and is therefore
    // repeated for each byte in log.
    stream << std::hex << std::setfill('0');
    log(request, len);
    stream << "<- ";
}

void BaseRS485::RS485log::log(const std::string& text) { stream << text << ' '; }

void BaseRS485::RS485log::log(const unsigned char* data, int len) {
    for (int i = 0; i < len; ++i)
        stream << std::setw(2) << static_cast<unsigned>(data[i]) << ' ';
}

void BaseRS485::RS485log::set_logstr(BaseRS485* link, const std::string& text) {
    link->logstr = text;
}

BaseRS485::RS485log::~RS485log() {
    // Runs while an exception may be leaving the transaction: a failure to
    // build the record must not replace that exception.
    try {
        // Replaces the previous record. Request 01 05 answered by ACK reads "-> 01 05 <- ACK ",
        // with the trailing blank.
        set_logstr(owner, "-> " + stream.str());
    } catch (...) {
    }
}
