/*
 * Checks the command set of BaseRS485 against scripted transactions, so that requests, accepted
 * results and refusals are tested without a real serial line. Table rows hold a Call, a Script and
 * an expected Outcome; a test applies the Script to a fresh ScriptedLink, then perform makes the
 * Call and turns its return value or exception into an Outcome to compare. The script has to be
 * set before perform runs, and what the link recorded in calls and handed is read only afterwards.
 * Oversized requests get their own table, because for them no transaction may take place. The
 * remaining tests cover command id conversion, reuse of a link after failures, and the link's
 * counters and log text.
 */
#include <algorithm>
#include <climits>
#include <cstring>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "exchange.h"
#include "scripted_link.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The parentheses select the constructor that fills count elements; with braces the two arguments
// would be taken as a list of elements.
Bytes repeat(unsigned char byte, std::size_t count) { return Bytes(count, byte); }

// Takes head by value and appends to that copy, so the caller's vector stays as it was. sendData
// rows use it to put address and length before a long block, as in {0x00, 124} followed by 124
// zero bytes.
Bytes join(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Gives neighbouring bytes different values, so a shifted, dropped or repeated byte in a block
// shows up in a comparison. The cast wraps at 256: index 95 gives FF, index 96 gives 00 and index
// 123, the last of a 124-byte reply, gives 1B.
Bytes counting(std::size_t count) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<unsigned char>(0xA0 + i);
    return bytes;
}

// A new enumerator needs a case in nameOf and perform, a row in standardCalls, and a decision in
// returnsBlock, isSend and the acceptedBy lambda, whose default treats it as a send.
enum class Op {
    askByte,
    askWord,
    askLong,
    askData,
    askRaw,
    sendSimpleCommand,
    sendByteCommand,
    sendWordCommand,
    sendData,
};

const char* nameOf(Op op) {
    switch (op) {
    case Op::askByte: return "askByte";
    case Op::askWord: return "askWord";
    case Op::askLong: return "askLong";
    case Op::askData: return "askData";
    case Op::askRaw: return "askRaw";
    case Op::sendSimpleCommand: return "sendSimpleCommand";
    case Op::sendByteCommand: return "sendByteCommand";
    case Op::sendWordCommand: return "sendWordCommand";
    case Op::sendData: return "sendData";
    }
    // Reached only for a value that is none of the enumerators, since each case above returns.
    return "?";
}

// These two operations build a vector from the result, so a negative result ends in
// std::length_error for them and in a refusal for the others.
bool returnsBlock(Op op) { return op == Op::askData || op == Op::askRaw; }

// Marks the operations that return DONE or BUSY instead of data read from the reply.
bool isSend(Op op) {
    return op == Op::sendSimpleCommand || op == Op::sendByteCommand
           || op == Op::sendWordCommand || op == Op::sendData;
}

// One call of the command set with its arguments.
struct Call {
    // Selects which of the other fields perform reads: askRaw uses only bytes, and the ask
    // operations with a command use only address and command.
    Op op;
    unsigned address;
    int command;  // the command id; the block length for sendData
    // Kept as a full int and narrowed in perform to char or short, so a row can write -1 and
    // expect FF or FF FF in the request.
    int argument;
    Bytes bytes;

    // Not explicit, because the factory functions below return braced lists that convert through
    // it. In the initialisers the name inside the parentheses is the parameter, so bytes is moved
    // from the argument and not from the member.
    Call(Op op, unsigned address = 0, int command = 0, int argument = 0, Bytes bytes = {})
        : op(op), address(address), command(command), argument(argument),
          bytes(std::move(bytes)) {}

    static Call askByte(unsigned address, int command) { return {Op::askByte, address, command}; }
    static Call askWord(unsigned address, int command) { return {Op::askWord, address, command}; }
    static Call askLong(unsigned address, int command) { return {Op::askLong, address, command}; }
    static Call askData(unsigned address, int command) { return {Op::askData, address, command}; }
    static Call askRaw(Bytes bytes) { return {Op::askRaw, 0, 0, 0, std::move(bytes)}; }
    static Call sendSimpleCommand(unsigned address, int command) {
        return {Op::sendSimpleCommand, address, command};
    }
    static Call sendByteCommand(unsigned address, int command, int argument) {
        return {Op::sendByteCommand, address, command, argument};
    }
    static Call sendWordCommand(unsigned address, int command, int argument) {
        return {Op::sendWordCommand, address, command, argument};
    }
    // The length is independent of bytes.size(), which lets rows ask for fewer or more bytes than
    // the block holds. It travels in the int field command: 0xFFFFFFFF is stored as -1, and
    // perform casts it back through unsigned to 4294967295.
    static Call sendData(unsigned address, unsigned length, Bytes bytes) {
        return {Op::sendData, address, static_cast<int>(length), 0, std::move(bytes)};
    }
};

// What a call gave back: a value, a block or one of the exceptions the
// command set may let through.
struct Outcome {
    // lengthError serves two situations, a request that does not fit and a block built from a
    // negative result. Only the message tells them apart, which is why comparisons include it.
    enum class Kind { value, block, errSignal, lengthError, errFatal };
    Kind kind;
    int value;
    Bytes block;
    std::string message;

    Outcome(Kind kind, int value = 0, Bytes block = {}, std::string message = {})
        : kind(kind), value(value), block(std::move(block)), message(std::move(message)) {}

    // Compares all four fields, so an exception of the right kind with different text still counts
    // as a mismatch. Fields that do not apply to a kind keep their defaults and compare equal.
    bool operator==(const Outcome& other) const {
        return kind == other.kind && value == other.value && block == other.block
               && message == other.message;
    }
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the same
// namespace as Outcome. Without it a failed comparison would show raw object bytes instead of
// readable text.
void PrintTo(const Outcome& outcome, std::ostream* os) {
    switch (outcome.kind) {
    // Returns at once, whereas the other kinds leave the switch to have their message and block
    // bytes appended.
    case Outcome::Kind::value: *os << "value " << outcome.value; return;
    case Outcome::Kind::block: *os << "block of " << outcome.block.size() << " bytes"; break;
    case Outcome::Kind::errSignal: *os << "ErrSignal"; break;
    case Outcome::Kind::lengthError: *os << "std::length_error"; break;
    case Outcome::Kind::errFatal: *os << "ErrFatal"; break;
    }
    if (!outcome.message.empty())
        *os << " \"" << outcome.message << "\"";
    // Sets the stream back to decimal after each byte; otherwise later numbers in the same failure
    // message would come out in hexadecimal.
    for (const unsigned char byte : outcome.block)
        *os << ' ' << std::hex << static_cast<unsigned>(byte) << std::dec;
}

Outcome value(int v) { return {Outcome::Kind::value, v}; }
Outcome block(Bytes bytes) { return {Outcome::Kind::block, 0, std::move(bytes)}; }
// The text is the three-letter abbreviation that ErrSignal reports through what(), for example
// "NAK".
Outcome refused(const char* abbrev) { return {Outcome::Kind::errSignal, 0, {}, abbrev}; }
// The text is libstdc++'s own, raised when a vector is constructed with an impossible size. A
// negative result such as -1 becomes a huge unsigned count and ends here, so a different standard
// library could need different text.
Outcome vectorTooLarge() {
    return {Outcome::Kind::lengthError, 0, {}, "cannot create std::vector larger than max_size()"};
}
Outcome fatal(const char* message) { return {Outcome::Kind::errFatal, 0, {}, message}; }

// Turns each way a call can end into one comparable value. An exception of a type not caught here
// leaves the function and makes GoogleTest fail the running test, so an unexpected type is never
// mistaken for an expected outcome.
Outcome perform(BaseRS485& link, const Call& call) {
    using B = BaseRS485;
    try {
        switch (call.op) {
        case Op::askByte:
            // The cast passes the number on even when no enumerator has that value, which the rows
            // with INT_MIN, -1 or 0x1234 as command depend on.
            return value(link.askByte(call.address, static_cast<B::AByte>(call.command)));
        case Op::askWord:
            return value(link.askWord(call.address, static_cast<B::AWord>(call.command)));
        case Op::askLong:
            return value(link.askLong(call.address, static_cast<B::ALong>(call.command)));
        case Op::askData:
            return block(link.askData(call.address, static_cast<B::AData>(call.command)));
        case Op::askRaw:
            return block(link.askRaw(call.bytes));
        case Op::sendSimpleCommand:
            return value(
                link.sendSimpleCommand(call.address, static_cast<B::SComm>(call.command)));
        case Op::sendByteCommand:
            // Narrowing keeps the low 8 bits, so -128 reaches the request as 80 and -1 as FF.
            return value(link.sendByteCommand(call.address, static_cast<B::SByte>(call.command),
                                              static_cast<char>(call.argument)));
        case Op::sendWordCommand:
            // Narrowing keeps the low 16 bits: 258 is 0x0102 and goes out as 02 01, and -32768
            // goes out as 00 80.
            return value(link.sendWordCommand(call.address, static_cast<B::SWord>(call.command),
                                              static_cast<short>(call.argument)));
        // The stored length goes through unsigned first, which undoes the conversion made when the
        // Call was built.
        case Op::sendData:
            return value(link.sendData(
                call.address, static_cast<B::SData>(static_cast<unsigned>(call.command)),
                call.bytes));
        }
    } catch (const B::ErrSignal& e) {
        return {Outcome::Kind::errSignal, 0, {}, e.what()};
    } catch (const B::ErrFatal& e) {
        return {Outcome::Kind::errFatal, 0, {}, e.what()};
    } catch (const std::length_error& e) {
        return {Outcome::Kind::lengthError, 0, {}, e.what()};
    }
    // Each case returns or throws, so control gets here only for an op outside the enumeration.
    // ADD_FAILURE records the failure without leaving the function, so a value still has to be
    // returned.
    ADD_FAILURE() << "unknown operation";
    return fatal("unknown operation");
}

// What the scripted transaction does.
struct Script {
    // The number the scripted transaction returns: zero or more up to 124 is the length of a data
    // reply, while codes such as 135 for ACK or 150 for NAK are signals.
    int result;
    Bytes payload;
    // When this is not empty the transaction fails with this text, and result and payload are
    // ignored.
    std::string fatalMessage;

    Script(int result, Bytes payload = {}, std::string fatalMessage = {})
        : result(result), payload(std::move(payload)), fatalMessage(std::move(fatalMessage)) {}

    // Must run before the operation under test, because it decides how the link's next transaction
    // ends. An empty fatalMessage means a normal result, so a fatal failure cannot be scripted
    // without text.
    void applyTo(ScriptedLink& link) const {
        if (fatalMessage.empty())
            link.script(result, payload);
        else
            link.scriptFatal(fatalMessage);
    }
};

Script data(Bytes payload) {
    // The size is read before the payload is moved away, so that result and payload length agree.
    const int length = static_cast<int>(payload.size());
    return {length, std::move(payload)};
}
// Carries no payload. A negative code is allowed too and stands for a degenerate result.
Script signal(int code) { return {code}; }
Script failing(const char* message) { return {0, {}, message}; }

// Rows fill this aggregate by position, so the order of the fields has to match the order in the
// table.
struct CommandCase {
    std::string what;
    Call call;
    Script script;
    Bytes request;  // the payload transaction must be handed
    Outcome expected;
};

// Each operation with plain arguments and the request it makes.
struct Standard {
    Call call;
    Bytes request;
};

// The table is built on first use and lives until the program ends, so callers may hold references
// into it. Both the row generator and the sweep over all results use it, which makes an operation
// missing here missing from both.
const std::vector<Standard>& standardCalls() {
    static const std::vector<Standard> calls = {
        {Call::askByte(5, 16), {0x05, 0x10}},
        {Call::askWord(5, 16), {0x05, 0x10}},
        {Call::askLong(5, 16), {0x05, 0x10}},
        {Call::askData(5, 16), {0x05, 0x10}},
        {Call::askRaw({0x05, 0x10}), {0x05, 0x10}},
        {Call::sendSimpleCommand(5, 16), {0x05, 0x10}},
        {Call::sendByteCommand(5, 16, 0x7F), {0x05, 0x10, 0x7F}},
        {Call::sendWordCommand(5, 16, 0x1234), {0x05, 0x10, 0x34, 0x12}},
        {Call::sendData(5, 3, {0xAA, 0xBB, 0xCC}), {0x05, 0x03, 0xAA, 0xBB, 0xCC}},
    };
    return calls;
}

std::vector<CommandCase> commandCases() {
    // The request shared by most rows: address 5 and command 16, one byte each.
    const Bytes req{0x05, 0x10};
    // Expected values follow from the reply bytes, least significant first: 02 01 is 2 + 1 * 256 =
    // 258, and 00 00 80 is 0x800000, which as a signed 24-bit number is 8388608 - 16777216 =
    // -8388608. Only askLong is signed. The askData row for NOD scripts five payload bytes on
    // purpose, to show that the signal alone yields an empty block. Framing adds two bytes and
    // doubles C0 and DB, so 63 bytes of C0 make 126 + 2 = 128.
    std::vector<CommandCase> cases = {
        // askByte
        {"askByte: a one-byte reply is the value", Call::askByte(5, 16), data({0x7F}), req,
         value(127)},
        {"askByte: the byte is zero-extended", Call::askByte(5, 16), data({0xFF}), req,
         value(255)},
        {"askByte: two bytes are refused", Call::askByte(5, 16), data({0x7F, 0x00}), req,
         refused("EER")},
        {"askByte: an empty reply is refused", Call::askByte(5, 16), data({}), req,
         refused("EER")},
        {"askByte: NOD is refused by name", Call::askByte(5, 16), signal(165), req,
         refused("NOD")},
        {"askByte: even ACK is refused", Call::askByte(5, 16), signal(135), req,
         refused("ACK")},
        {"askByte: only the low 8 bits of the address go out", Call::askByte(511, 16),
         data({1}), {0xFF, 0x10}, value(1)},
        {"askByte: address 0x12345678 sends 78", Call::askByte(0x12345678u, 16), data({1}),
         {0x78, 0x10}, value(1)},
        {"askByte: command INT_MIN sends its low byte 00", Call::askByte(5, INT_MIN), data({1}),
         {0x05, 0x00}, value(1)},

        // askWord
        {"askWord: least significant byte first", Call::askWord(5, 16), data({0x02, 0x01}),
         req, value(258)},
        {"askWord: FF FF is unsigned", Call::askWord(5, 16), data({0xFF, 0xFF}), req,
         value(65535)},
        {"askWord: bit 15 set is not a sign", Call::askWord(5, 16), data({0x00, 0x80}), req,
         value(32768)},
        {"askWord: one byte is refused", Call::askWord(5, 16), data({0x01}), req,
         refused("EER")},
        {"askWord: three bytes are refused", Call::askWord(5, 16), data({1, 2, 3}), req,
         refused("EER")},
        {"askWord: ACN is refused by name", Call::askWord(5, 16), signal(180), req,
         refused("ACN")},
        {"askWord: command -1 sends FF", Call::askWord(5, -1), data({0, 0}), {0x05, 0xFF},
         value(0)},

        // askLong
        {"askLong: 00 00 80 is the most negative", Call::askLong(5, 16),
         data({0x00, 0x00, 0x80}), req, value(-8388608)},
        {"askLong: FF FF 7F is the most positive", Call::askLong(5, 16),
         data({0xFF, 0xFF, 0x7F}), req, value(8388607)},
        {"askLong: FF FF FF is -1", Call::askLong(5, 16), data({0xFF, 0xFF, 0xFF}), req,
         value(-1)},
        {"askLong: 01 00 00 is 1", Call::askLong(5, 16), data({0x01, 0x00, 0x00}), req,
         value(1)},
        {"askLong: bit 15 does not sign", Call::askLong(5, 16), data({0x00, 0x80, 0x00}), req,
         value(32768)},
        {"askLong: two bytes are refused", Call::askLong(5, 16), data({1, 2}), req,
         refused("EER")},
        {"askLong: four bytes are refused", Call::askLong(5, 16), data({1, 2, 3, 4}), req,
         refused("EER")},
        {"askLong: NAK is refused by name", Call::askLong(5, 16), signal(150), req,
         refused("NAK")},
        {"askLong: command 0x1234 sends 34", Call::askLong(5, 0x1234), data({1, 0, 0}),
         {0x05, 0x34}, value(1)},

        // askData
        {"askData: a block of 31 bytes is the longest", Call::askData(5, 16),
         data(counting(31)), req, block(counting(31))},
        {"askData: a block of 32 bytes is refused", Call::askData(5, 16), data(counting(32)),
         req, refused("EER")},
        {"askData: the longest data reply is refused", Call::askData(5, 16),
         data(counting(124)), req, refused("EER")},
        {"askData: an empty reply is an empty block", Call::askData(5, 16), data({}), req,
         block({})},
        {"askData: one byte", Call::askData(5, 16), data({0x42}), req, block({0x42})},
        {"askData: NOD is an empty block", Call::askData(5, 16), {165, counting(5)}, req,
         block({})},
        {"askData: ACN is refused by name", Call::askData(5, 16), signal(180), req,
         refused("ACN")},
        {"askData: ACK is refused by name", Call::askData(5, 16), signal(135), req,
         refused("ACK")},
        {"askData: command INT_MAX sends FF", Call::askData(5, INT_MAX), data({}),
         {0x05, 0xFF}, block({})},

        // askRaw
        {"askRaw: the bytes are the payload", Call::askRaw({0x05, 0x10}), data({0x01, 0x02}),
         req, block({0x01, 0x02})},
        {"askRaw: no bytes send an empty payload", Call::askRaw({}), data({}), {}, block({})},
        {"askRaw: NOD is refused by name", Call::askRaw({0x05, 0x10}), signal(165), req,
         refused("NOD")},
        {"askRaw: a block of 31 bytes is the longest", Call::askRaw({0x05, 0x10}),
         data(counting(31)), req, block(counting(31))},
        {"askRaw: a block of 32 bytes is refused", Call::askRaw({0x05, 0x10}),
         data(counting(32)), req, refused("EER")},
        {"askRaw: 126 bytes of 00 frame to exactly 128 bytes", Call::askRaw(repeat(0x00, 126)),
         data({}), repeat(0x00, 126), block({})},
        {"askRaw: 63 bytes of C0 frame to exactly 128 bytes", Call::askRaw(repeat(0xC0, 63)),
         data({}), repeat(0xC0, 63), block({})},

        // sendSimpleCommand
        {"sendSimpleCommand: ACK is DONE", Call::sendSimpleCommand(5, 16), signal(135), req,
         value(BaseRS485::DONE)},
        {"sendSimpleCommand: ACY is DONE", Call::sendSimpleCommand(5, 16), signal(195), req,
         value(BaseRS485::DONE)},
        {"sendSimpleCommand: ACW is BUSY", Call::sendSimpleCommand(5, 16), signal(210), req,
         value(BaseRS485::BUSY)},
        {"sendSimpleCommand: NOD is refused by name", Call::sendSimpleCommand(5, 16),
         signal(165), req, refused("NOD")},
        {"sendSimpleCommand: NAK is refused by name", Call::sendSimpleCommand(5, 16),
         signal(150), req, refused("NAK")},
        {"sendSimpleCommand: an empty data reply is refused", Call::sendSimpleCommand(5, 16),
         data({}), req, refused("EER")},
        {"sendSimpleCommand: a one-byte data reply is refused",
         Call::sendSimpleCommand(5, 16), data({0x87}), req, refused("EER")},
        {"sendSimpleCommand: address 0xFFFFFFFF sends FF",
         Call::sendSimpleCommand(0xFFFFFFFFu, 0x1FF), signal(135), {0xFF, 0xFF},
         value(BaseRS485::DONE)},

        // sendByteCommand
        {"sendByteCommand: argument -1 goes out as FF", Call::sendByteCommand(1, 2, -1),
         signal(135), {0x01, 0x02, 0xFF}, value(BaseRS485::DONE)},
        {"sendByteCommand: argument -128 goes out as 80", Call::sendByteCommand(1, 2, -128),
         signal(195), {0x01, 0x02, 0x80}, value(BaseRS485::DONE)},
        {"sendByteCommand: ACW is BUSY", Call::sendByteCommand(1, 2, 0x7F), signal(210),
         {0x01, 0x02, 0x7F}, value(BaseRS485::BUSY)},
        {"sendByteCommand: COL is refused by name", Call::sendByteCommand(1, 2, 3),
         signal(134), {0x01, 0x02, 0x03}, refused("COL")},
        {"sendByteCommand: command -2 sends FE", Call::sendByteCommand(1, -2, 3), signal(135),
         {0x01, 0xFE, 0x03}, value(BaseRS485::DONE)},

        // sendWordCommand
        {"sendWordCommand: argument 258 goes out low byte first",
         Call::sendWordCommand(1, 2, 258), signal(135), {0x01, 0x02, 0x02, 0x01},
         value(BaseRS485::DONE)},
        {"sendWordCommand: argument -1 goes out as FF FF", Call::sendWordCommand(1, 2, -1),
         signal(135), {0x01, 0x02, 0xFF, 0xFF}, value(BaseRS485::DONE)},
        {"sendWordCommand: argument -32768 goes out as 00 80",
         Call::sendWordCommand(1, 2, -32768), signal(210), {0x01, 0x02, 0x00, 0x80},
         value(BaseRS485::BUSY)},
        {"sendWordCommand: UND is refused by name", Call::sendWordCommand(1, 2, 0),
         signal(144), {0x01, 0x02, 0x00, 0x00}, refused("UND")},
        {"sendWordCommand: a two-byte data reply is refused", Call::sendWordCommand(1, 2, 0),
         data({0x87, 0x00}), {0x01, 0x02, 0x00, 0x00}, refused("EER")},

        // sendData
        {"sendData: address, length, block", Call::sendData(1, 3, {0xAA, 0xBB, 0xCC}),
         signal(135), {0x01, 0x03, 0xAA, 0xBB, 0xCC}, value(BaseRS485::DONE)},
        {"sendData: an empty block sends address and 00", Call::sendData(1, 0, {}),
         signal(135), {0x01, 0x00}, value(BaseRS485::DONE)},
        {"sendData: only the first length bytes go out",
         Call::sendData(1, 2, {0xAA, 0xBB, 0xCC}), signal(195), {0x01, 0x02, 0xAA, 0xBB},
         value(BaseRS485::DONE)},
        {"sendData: ACW is BUSY", Call::sendData(1, 1, {0x00}), signal(210), {0x01, 0x01, 0x00},
         value(BaseRS485::BUSY)},
        {"sendData: ACN is refused by name", Call::sendData(1, 1, {0x00}), signal(180),
         {0x01, 0x01, 0x00}, refused("ACN")},
        {"sendData: a data reply is refused", Call::sendData(1, 1, {0x00}), data({0x01}),
         {0x01, 0x01, 0x00}, refused("EER")},
        {"sendData: address 0x1C0 sends C0", Call::sendData(0x1C0, 1, {0x00}), signal(135),
         {0xC0, 0x01, 0x00}, value(BaseRS485::DONE)},
        {"sendData: 124 bytes of 00 frame to exactly 128 bytes",
         Call::sendData(0, 124, repeat(0x00, 124)), signal(135),
         join({0x00, 124}, repeat(0x00, 124)), value(BaseRS485::DONE)},
        {"sendData: 62 bytes of C0 frame to exactly 128 bytes",
         Call::sendData(5, 62, repeat(0xC0, 62)), signal(135),
         join({0x05, 62}, repeat(0xC0, 62)), value(BaseRS485::DONE)},
    };

    // Results every operation treats alike.
    for (const Standard& standard : standardCalls()) {
        const Op op = standard.call.op;
        const std::string name = nameOf(op);
        // Captures by reference, which holds because it is called only within this loop pass.
        // Growing cases does not disturb standard, since that refers to the separate static table.
        const auto add = [&](const std::string& what, Script script, Outcome expected) {
            cases.push_back({name + ": " + what, standard.call, std::move(script),
                             standard.request, std::move(expected)});
        };
        add("no answer is DSC", signal(132), refused("DSC"));
        add("an unreadable answer is EER", signal(131), refused("EER"));
        // A code without an entry of its own still has to be reported, and falls back to EER.
        add("an untabled signal is EER", signal(255), refused("EER"));
        add("signal 129 is EER", signal(129), refused("EER"));
        // Negative results are neither lengths nor signals. Operations that return a number or a
        // status refuse them as EER, while askData and askRaw fail when they size their vector.
        for (const int degenerate : {-3, -2, -1})
            add("degenerate result " + std::to_string(degenerate), signal(degenerate),
                returnsBlock(op) ? vectorTooLarge() : refused("EER"));
        // The text has to arrive as it was thrown, with nothing added by the operation.
        add("ErrFatal passes through unchanged", failing("Input/output error"),
            fatal("Input/output error"));
    }
    return cases;
}

TEST(CommandSet, EachOperationReadsItsResultAndSendsItsRequest) {
    for (const CommandCase& row : commandCases()) {
        SCOPED_TRACE(row.what);
        // A new link for each row keeps the call count at one and stops data of an earlier row
        // from hiding a missing write.
        ScriptedLink link;
        row.script.applyTo(link);

        EXPECT_EQ(perform(link, row.call), row.expected);

        // Checked with ASSERT because the values in handed mean something only once a transaction
        // took place; a failure ends the whole test, including later rows.
        ASSERT_EQ(link.calls, 1);
        EXPECT_EQ(link.handed.request, row.request);
        EXPECT_EQ(link.handed.requestLen, row.request.size());
        EXPECT_EQ(link.handed.replyCap, 128u);
        // Request and reply have to be the link's own buffers, not temporary copies, so addresses
        // are compared as well as contents.
        EXPECT_EQ(link.handed.requestAt, link.requestBuf);
        EXPECT_EQ(link.handed.replyAt, link.replyBuf);
    }
}

// Which results between -3 and 255 each operation accepts; every other one
// is refused with the result's abbreviation, and a send never gives NONE.
TEST(CommandSet, OnlyTheDocumentedResultsAreAccepted) {
    // Blocks may have 0 to 31 bytes. askData additionally accepts 165, NOD, as an empty block,
    // whereas askRaw refuses it.
    std::set<int> blockResults;
    for (int r = 0; r <= 31; ++r)
        blockResults.insert(r);
    std::set<int> askDataResults = blockResults;
    askDataResults.insert(165);

    // The return type is written out because a braced list gives the compiler nothing to deduce it
    // from. The default branch covers the four send operations.
    const auto acceptedBy = [&](Op op) -> std::set<int> {
        switch (op) {
        case Op::askByte: return {1};
        case Op::askWord: return {2};
        case Op::askLong: return {3};
        case Op::askData: return askDataResults;
        case Op::askRaw: return blockResults;
        default: return {135, 195, 210};
        }
    };

    for (const Standard& standard : standardCalls()) {
        const Op op = standard.call.op;
        SCOPED_TRACE(nameOf(op));
        std::set<int> accepted;
        // Walks through lengths, signals, codes without a name and three negative values, 259
        // results for each operation.
        for (int r = -3; r <= 255; ++r) {
            SCOPED_TRACE(r);
            ScriptedLink link;
            // Results 0 to 124 get a payload of matching length; the others are scripted without
            // data.
            link.script(r, counting(r >= 0 && r <= 124 ? r : 0));
            const Outcome outcome = perform(link, standard.call);
            switch (outcome.kind) {
            case Outcome::Kind::value:
                accepted.insert(r);
                // For sends the value itself is checked here: 210 has to give BUSY, and 135 and
                // 195 DONE. A wrongly accepted code is also caught by the comparison of the sets
                // below.
                if (isSend(op)) {
                    EXPECT_EQ(outcome.value, r == 210 ? BaseRS485::BUSY : BaseRS485::DONE);
                }
                break;
            case Outcome::Kind::block:
                accepted.insert(r);
                EXPECT_EQ(outcome.block.size(), r == 165 ? 0u : static_cast<std::size_t>(r));
                break;
            case Outcome::Kind::errSignal:
                // Covers wrong lengths as well as signals: askByte given result 2 has to report
                // whatever abbreviation Signal has for 2.
                EXPECT_EQ(outcome.message, Signal::abbrev(r));
                break;
            case Outcome::Kind::lengthError:
                EXPECT_TRUE(returnsBlock(op) && r < 0);
                break;
            case Outcome::Kind::errFatal:
                ADD_FAILURE() << "ErrFatal without a failing transaction";
                break;
            }
        }
        // Comparing whole sets after the sweep catches both a result accepted by mistake and one
        // refused by mistake.
        EXPECT_EQ(accepted, acceptedBy(op));
    }
}

struct OversizeCase {
    const char* what;
    Call call;
    const char* message;
};

TEST(CommandSet, RequestsThatDoNotFitAreRefusedBeforeAnythingIsSent) {
    // A frame holds the payload, its checksum and one more byte, with C0 and DB taking two bytes
    // each. Behind address C0, 62 bytes of C0 need 2 + 1 + 124 + 2 = 129, so 61 fit; behind
    // address 1, 100 bytes of C0 shrink to 62, as 2 + 124 + 2 = 128. A checksum of DB costs a byte
    // too. The huge lengths come with short blocks, so the limit has to be tested before the
    // block's size, and adding 2 to 0xFFFFFFFF in 32 bits would wrap to 1.
    const OversizeCase cases[] = {
        {"askRaw: 129 bytes exceed the request buffer", Call::askRaw(repeat(0x00, 129)),
         "request of 129 bytes exceeds the 128-byte request buffer"},
        {"askRaw: 4096 bytes", Call::askRaw(repeat(0x00, 4096)),
         "request of 4096 bytes exceeds the 128-byte request buffer"},
        {"askRaw: 127 bytes of 00 frame to 129 bytes", Call::askRaw(repeat(0x00, 127)),
         "request frame of 129 bytes exceeds the 128-byte frame buffer"},
        {"askRaw: 128 bytes of 00 frame to 130 bytes", Call::askRaw(repeat(0x00, 128)),
         "request frame of 130 bytes exceeds the 128-byte frame buffer"},
        {"askRaw: 64 bytes of C0 frame to 130 bytes", Call::askRaw(repeat(0xC0, 64)),
         "request frame of 130 bytes exceeds the 128-byte frame buffer"},
        {"askRaw: 63 framing bytes whose checksum DB needs an escape too",
         Call::askRaw(join(repeat(0xDB, 30), repeat(0xC0, 33))),
         "request frame of 129 bytes exceeds the 128-byte frame buffer"},
        {"sendData: 127 data bytes exceed the limit", Call::sendData(1, 127, repeat(0x00, 127)),
         "data block of 127 bytes is too long: at most 124 data bytes fit in a request frame"},
        {"sendData: length INT_MAX", Call::sendData(1, INT_MAX, repeat(0x00, 8)),
         "data block of 2147483647 bytes is too long: at most 124 data bytes fit in a request "
         "frame"},
        {"sendData: length 0xFFFFFFFF", Call::sendData(1, 0xFFFFFFFFu, {}),
         "data block of 4294967295 bytes is too long: at most 124 data bytes fit in a request "
         "frame"},
        {"sendData: 126 data bytes fit requestBuf but never a frame",
         Call::sendData(0, 126, repeat(0x00, 126)),
         "data block of 126 bytes is too long: at most 124 data bytes fit in a request frame"},
        {"sendData: 125 data bytes", Call::sendData(0, 125, repeat(0x01, 125)),
         "data block of 125 bytes is too long: at most 124 data bytes fit in a request frame"},
        {"sendData: 62 bytes of C0 behind address C0 frame to 129 bytes",
         Call::sendData(0xC0, 62, repeat(0xC0, 62)),
         "data block of 62 bytes is too long for a request frame once C0 and DB bytes are "
         "escaped: the first 61 of them fit"},
        {"sendData: 100 bytes of C0", Call::sendData(1, 100, repeat(0xC0, 100)),
         "data block of 100 bytes is too long for a request frame once C0 and DB bytes are "
         "escaped: the first 62 of them fit"},
        {"sendData: 124 bytes of 3E whose checksum DB needs an escape",
         Call::sendData(1, 124, repeat(0x3E, 124)),
         "data block of 124 bytes is too long for a request frame once C0 and DB bytes are "
         "escaped: the first 123 of them fit"},
        {"sendData: a block shorter than its length", Call::sendData(1, 3, {0xAA, 0xBB}),
         "data block of 2 bytes is shorter than the length 3"},
    };

    for (const OversizeCase& row : cases) {
        SCOPED_TRACE(row.what);
        ScriptedLink link;
        // Scripts a success, so a request that was sent after all would give DONE instead of the
        // expected exception.
        link.script(135);
        // Fills the buffer with a known byte, so that a partly written request can be detected
        // afterwards.
        std::memset(link.requestBuf, 0x5A, sizeof link.requestBuf);
        // Puts a recognisable record in place, to show that a refused request does not clear or
        // extend the log of the previous transaction.
        BaseRS485::RS485log::set_logstr(&link, "-> 01 02 <- ACK ");

        const Outcome outcome = perform(link, row.call);

        // The kind is settled first, since the message is worth comparing only for this exception.
        ASSERT_EQ(outcome.kind, Outcome::Kind::lengthError);
        EXPECT_EQ(outcome.message, row.message);
        EXPECT_EQ(link.calls, 0);
        // All 128 bytes still have the fill value, so the size was checked before any byte was
        // copied into the buffer.
        EXPECT_EQ(std::count(std::begin(link.requestBuf), std::end(link.requestBuf), 0x5A), 128);
        EXPECT_EQ(link.transactionCount, 0u);
        EXPECT_EQ(link.failureCount, 0u);
        EXPECT_EQ(link.logstr, "-> 01 02 <- ACK ");
    }
}

// The type does not appear in a parameter, so each call has to name it. The round trip fails if an
// id type is too narrow for int, which would change a command number before its low byte is taken.
template <class CommandId>
void expectEveryIntConvertsUnchanged() {
    for (const int id : {INT_MIN, -32769, -1, 0, 0x1234, 0x10000, INT_MAX})
        EXPECT_EQ(static_cast<int>(static_cast<CommandId>(id)), id);
}

TEST(CommandSet, CommandIdsKeepEveryIntValue) {
    expectEveryIntConvertsUnchanged<BaseRS485::AByte>();
    expectEveryIntConvertsUnchanged<BaseRS485::AWord>();
    expectEveryIntConvertsUnchanged<BaseRS485::ALong>();
    expectEveryIntConvertsUnchanged<BaseRS485::AData>();
    expectEveryIntConvertsUnchanged<BaseRS485::SComm>();
    expectEveryIntConvertsUnchanged<BaseRS485::SByte>();
    expectEveryIntConvertsUnchanged<BaseRS485::SWord>();
    // SData carries an unsigned length instead of a command id. 0xFFFFFFFF has to survive the
    // conversion, or the length check would see a smaller number and its message would report the
    // wrong size.
    for (const unsigned length : {0u, 126u, 127u, 0xFFFFFFFFu})
        EXPECT_EQ(static_cast<unsigned>(static_cast<BaseRS485::SData>(length)), length);
}

// Uses one link for a refusal, a fatal failure and a success in turn, to show that neither failure
// leaves anything behind that changes the next call.
TEST(CommandSet, AFailedOperationLeavesTheLinkUsable) {
    ScriptedLink link;
    link.script(150);
    EXPECT_EQ(perform(link, Call::askWord(5, 16)), refused("NAK"));
    link.scriptFatal("Input/output error");
    EXPECT_EQ(perform(link, Call::askByte(5, 16)), fatal("Input/output error"));
    link.scriptData({0x02, 0x01});
    EXPECT_EQ(perform(link, Call::askWord(6, 17)), value(258));
    // Address 6 and command 17 differ from the earlier calls, so leftover request bytes 05 10
    // would be noticed.
    EXPECT_EQ(link.handed.request, (Bytes{0x06, 0x11}));
    // The refused and the failed transaction count as well as the successful one; none is repeated
    // or skipped.
    EXPECT_EQ(link.calls, 3);
}

TEST(LinkState, ResetDataClearsOnlyTheStreamState) {
    ScriptedLink link;
    // Each counter starts with a different nonzero value, so a field that is cleared or kept by
    // mistake cannot go unnoticed.
    link.transactionCount = 7;
    link.failureCount = 3;
    link.frameCount = 12;
    link.lastSequence = 2;
    link.streamFill = 40;
    link.logstr = "-> 05 10 <- DSC ";

    link.resetData();

    // The three stream fields go back to zero, while the transaction and failure counts and the
    // log text have to outlive the reset.
    EXPECT_EQ(link.frameCount, 0u);
    EXPECT_EQ(link.lastSequence, 0u);
    EXPECT_EQ(link.streamFill, 0u);
    EXPECT_EQ(link.transactionCount, 7u);
    EXPECT_EQ(link.failureCount, 3u);
    EXPECT_EQ(link.logstr, "-> 05 10 <- DSC ");
}

// The other tests compare counters with zero on a new link, so they depend on these starting
// values.
TEST(LinkState, ANewLinkHasZeroCountersAndAnEmptyRecord) {
    const ScriptedLink link;
    EXPECT_EQ(link.transactionCount, 0u);
    EXPECT_EQ(link.failureCount, 0u);
    EXPECT_EQ(link.frameCount, 0u);
    EXPECT_EQ(link.lastSequence, 0u);
    EXPECT_EQ(link.streamFill, 0u);
    EXPECT_EQ(link.logstr, "");
}

}  // namespace
