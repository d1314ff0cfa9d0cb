// The nine operations of the command set against a link whose transaction
// returns whatever the input chooses: any result, any reply bytes, or a
// failure of the device file. Each operation must lay out its request, call
// the transaction once, and end in one of the outcomes it allows.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "exchange.h"
#include "fuzz_check.h"

namespace {

// Each round on the link has three steps. exerciseOnce draws an operation and its arguments,
// chooseAnswer plants what the overridden transaction will return, copy out or throw, and run
// turns the way the operation ended into an Outcome. That Outcome is then held against the planted
// result and the reply buffer, and the recorded request against one built separately. The answer
// has to be planted before the operation runs, because transaction reads it during the call.
// Buffers and the call counter carry over between rounds, so they are compared with copies taken
// just before.
class FuzzedLink : public BaseRS485 {
public:
    int transaction(const unsigned char* request, unsigned requestLen, unsigned char* reply,
                    unsigned replyCap) override {
        ++calls;
        // Operations must pass the link's own buffers; the later checks read replyBuf and rely on
        // the reply having landed there.
        require(request == requestBuf && reply == replyBuf && replyCap == bufferSize);
        require(requestLen <= bufferSize);
        handedRequest.assign(request, request + requestLen);
        if (failWith != nullptr) {
            // The record is a local, so the throw below destroys it during unwinding, while the
            // link still exists.
            RS485log record(request, static_cast<int>(requestLen), this);
            throw ErrFatal(failWith);
        }
        // Fewer bytes may be copied than the result claims. The rest of the buffer keeps its
        // earlier contents, which is why the checks compare with replyBuf and not with replyBytes.
        std::copy_n(replyBytes.begin(), replyBytes.size() < replyCap ? replyBytes.size() : replyCap, reply);
        return result;
    }
    std::string protocol() override { return "fuzzed"; }
    int readData(unsigned&, unsigned&, unsigned short*, unsigned) override { return 0; }

    int calls = 0;
    std::vector<unsigned char> handedRequest;
    int result = 0;
    std::vector<unsigned char> replyBytes;
    const char* failWith = nullptr;
};

const char fatalText[] = "Input/output error";
// The wording libstdc++ uses when a vector is constructed with too large a size, which is what a
// negative length becomes as a size_t. Another standard library may word it differently.
const char negativeVectorText[] = "cannot create std::vector larger than max_size()";

enum class Operation {
    // count must stay last: it bounds the draw in exerciseOnce, so an operation added before it is
    // picked at once and needs a case in both switches there.
    askByte, askWord, askLong, askData, askRaw,
    sendSimpleCommand, sendByteCommand, sendWordCommand, sendData, count
};

// What the transaction hands back, chosen by the input: mostly results the
// link can produce, sometimes any int at all.
void chooseAnswer(FuzzedDataProvider& input, FuzzedLink& link) {
    switch (input.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
        link.result = input.ConsumeIntegral<int>();
        break;
    case 1:
        link.result = input.ConsumeIntegralInRange<int>(-3, 124);
        break;
    case 2: {
        // 131 has no entry in expectedAbbrev, so it must be reported as EER like any unknown code.
        static const int signals[] = {131, 132, 134, 135, 144, 150, 165, 180, 195, 210};
        link.result = signals[input.ConsumeIntegralInRange<int>(0, 9)];
        break;
    }
    default:
        link.result = input.ConsumeIntegralInRange<int>(-4, 256);
        break;
    }
    // The length is drawn apart from the result, so a result of 31 can come with no reply bytes at
    // all.
    link.replyBytes = input.ConsumeBytes<unsigned char>(input.ConsumeIntegralInRange<int>(0, 130));
    // One value in sixteen makes the transaction throw. An exhausted provider returns the low end
    // of a range, here 0, so a round whose input has run out also takes this path.
    link.failWith = input.ConsumeIntegralInRange<int>(0, 15) == 0 ? fatalText : nullptr;
}

// How one operation ended: its int or vector result, or what it threw.
enum class Thrown { nothing, fatal, signal, length };

struct Outcome {
    Thrown thrown = Thrown::nothing;
    std::string text;
    int value = 0;
    std::vector<unsigned char> block;
};

// Only these three exception types count as an ending. Any other leaves the fuzz target uncaught
// and is reported as a crash.
template <typename Call>
Outcome run(Call call) {
    Outcome outcome;
    try {
        call(outcome);
    } catch (const BaseRS485::ErrFatal& e) {
        outcome.thrown = Thrown::fatal;
        outcome.text = e.what();
    } catch (const BaseRS485::ErrSignal& e) {
        outcome.thrown = Thrown::signal;
        outcome.text = e.what();
    } catch (const std::length_error& e) {
        outcome.thrown = Thrown::length;
        outcome.text = e.what();
    }
    return outcome;
}

void requireSignal(const Outcome& outcome, int result) {
    require(outcome.thrown == Thrown::signal && outcome.text == expectedAbbrev(result));
}

// The reply block askData and askRaw must give for an accepted result.
void requireBlock(const Outcome& outcome, const FuzzedLink& link, int result) {
    // The order matters: negative results are lengths no vector can have, 0 to 31 are block sizes,
    // and anything above is a signal. So 31 gives 31 bytes, 32 throws EER and 134 throws COL.
    if (result < 0) {
        require(outcome.thrown == Thrown::length && outcome.text == negativeVectorText);
        return;
    }
    if (result > 31) {
        requireSignal(outcome, result);
        return;
    }
    require(outcome.thrown == Thrown::nothing);
    require(outcome.block.size() == static_cast<std::size_t>(result));
    require(std::equal(outcome.block.begin(), outcome.block.end(), link.replyBuf));
}

void requireSendResult(const Outcome& outcome, int result) {
    // Only these three codes are returned as values. 180 must be thrown as ACN, and 0, which has
    // no entry, as EER.
    if (result == 135 || result == 195)
        require(outcome.thrown == Thrown::nothing && outcome.value == BaseRS485::DONE);
    else if (result == 210)
        require(outcome.thrown == Thrown::nothing && outcome.value == BaseRS485::BUSY);
    else
        requireSignal(outcome, result);
}

void exerciseOnce(FuzzedDataProvider& input, FuzzedLink& link) {
    const auto operation = static_cast<Operation>(
        input.ConsumeIntegralInRange<int>(0, static_cast<int>(Operation::count) - 1));
    const unsigned address = input.ConsumeIntegral<unsigned>();
    const int command = input.ConsumeIntegral<int>();
    // The address may be any unsigned, but only its low byte belongs in the request: 0x1234 goes
    // out as 0x34.
    const auto addressByte = static_cast<unsigned char>(address);
    const auto commandByte = static_cast<unsigned char>(command);
    const std::vector<unsigned char> commandRequest{addressByte, commandByte};
    chooseAnswer(input, link);

    unsigned char requestBefore[BaseRS485::bufferSize];
    std::memcpy(requestBefore, link.requestBuf, sizeof requestBefore);
    const int callsBefore = link.calls;
    std::vector<unsigned char> expectedRequest = commandRequest;
    bool refusedBeforeSending = false;
    Outcome outcome;

    switch (operation) {
    case Operation::askByte:
        outcome = run([&](Outcome& o) { o.value = link.askByte(address, BaseRS485::AByte(command)); });
        break;
    case Operation::askWord:
        outcome = run([&](Outcome& o) { o.value = link.askWord(address, BaseRS485::AWord(command)); });
        break;
    case Operation::askLong:
        outcome = run([&](Outcome& o) { o.value = link.askLong(address, BaseRS485::ALong(command)); });
        break;
    case Operation::askData:
        outcome = run([&](Outcome& o) { o.block = link.askData(address, BaseRS485::AData(command)); });
        break;
    case Operation::askRaw: {
        const auto bytes = input.ConsumeBytes<unsigned char>(input.ConsumeIntegralInRange<int>(0, 140));
        expectedRequest = bytes;
        // Escaping can double a byte, so a request that fits the buffer may still be too long as a
        // frame: 64 bytes that all need escaping take at least 130. An empty request is not
        // refused and must reach the transaction with length 0.
        refusedBeforeSending = bytes.size() > BaseRS485::bufferSize
            || encodedLength(bytes.data(), static_cast<unsigned>(bytes.size())) > frameBufferSize;
        outcome = run([&](Outcome& o) { o.block = link.askRaw(bytes); });
        break;
    }
    case Operation::sendSimpleCommand:
        outcome = run([&](Outcome& o) {
            o.value = link.sendSimpleCommand(address, BaseRS485::SComm(command));
        });
        break;
    case Operation::sendByteCommand: {
        const char argument = input.ConsumeIntegral<char>();
        expectedRequest.push_back(static_cast<unsigned char>(argument));
        outcome = run([&](Outcome& o) {
            o.value = link.sendByteCommand(address, BaseRS485::SByte(command), argument);
        });
        break;
    }
    case Operation::sendWordCommand: {
        const short argument = input.ConsumeIntegral<short>();
        const auto word = static_cast<unsigned short>(argument);
        // Low byte first, taken from the unsigned form: -2 is 0xFFFE and goes out as FE FF.
        expectedRequest.push_back(static_cast<unsigned char>(word & 0xFF));
        expectedRequest.push_back(static_cast<unsigned char>(word >> 8));
        outcome = run([&](Outcome& o) {
            o.value = link.sendWordCommand(address, BaseRS485::SWord(command), argument);
        });
        break;
    }
    case Operation::sendData: {
        const auto bytes = input.ConsumeBytes<unsigned char>(input.ConsumeIntegralInRange<int>(0, 140));
        // The second choice, 0 to 299, lets the stated length disagree with the bytes supplied.
        const unsigned length = input.ConsumeBool()
            ? static_cast<unsigned>(bytes.size())
            : input.ConsumeIntegral<unsigned>() % 300;
        expectedRequest = {addressByte, static_cast<unsigned char>(length)};
        if (length <= BaseRS485::maxDataBlock && length <= bytes.size())
            expectedRequest.insert(expectedRequest.end(), bytes.begin(), bytes.begin() + length);
        // The first two tests must come first: encodedLength reads length + 2 bytes, and
        // expectedRequest holds that many only when both are false.
        refusedBeforeSending = length > BaseRS485::maxDataBlock || length > bytes.size()
            || encodedLength(expectedRequest.data(), length + 2) > frameBufferSize;
        outcome = run([&](Outcome& o) {
            o.value = link.sendData(address, BaseRS485::SData(length), bytes);
        });
        break;
    }
    case Operation::count:
        std::abort();
    }

    // A refusal must come before the request buffer is touched, and it takes precedence over a
    // planted failure, which is never reached.
    if (refusedBeforeSending) {
        require(outcome.thrown == Thrown::length);
        require(link.calls == callsBefore);
        require(std::memcmp(requestBefore, link.requestBuf, sizeof requestBefore) == 0);
        return;
    }
    require(link.calls == callsBefore + 1);
    require(link.handedRequest == expectedRequest);
    if (link.failWith != nullptr) {
        require(outcome.thrown == Thrown::fatal && outcome.text == fatalText);
        return;
    }

    const int r = link.result;
    switch (operation) {
    case Operation::askByte:
        if (r == 1)
            require(outcome.thrown == Thrown::nothing && outcome.value == link.replyBuf[0]);
        else
            requireSignal(outcome, r);
        break;
    case Operation::askWord:
        // Low byte first and unsigned: 34 12 gives 52 + 256 * 18 = 4660, and FF FF gives 65535,
        // not -1.
        if (r == 2)
            require(outcome.thrown == Thrown::nothing
                    && outcome.value == link.replyBuf[0] + 256 * link.replyBuf[1]);
        else
            requireSignal(outcome, r);
        break;
    case Operation::askLong:
        if (r == 3) {
            const int unsignedValue = link.replyBuf[0] + 256 * link.replyBuf[1] + 65536 * link.replyBuf[2];
            // The three bytes form a signed 24-bit number: FF FF FF is 16777215 - 16777216 = -1,
            // and 00 00 80 is -8388608.
            const int expected = link.replyBuf[2] >= 0x80 ? unsignedValue - 16777216 : unsignedValue;
            require(outcome.thrown == Thrown::nothing && outcome.value == expected);
        } else {
            requireSignal(outcome, r);
        }
        break;
    case Operation::askData:
        // askData turns 165 into an empty block, whereas askRaw must throw it as NOD.
        if (r == 165)
            require(outcome.thrown == Thrown::nothing && outcome.block.empty());
        else
            requireBlock(outcome, link, r);
        break;
    case Operation::askRaw:
        requireBlock(outcome, link, r);
        break;
    case Operation::sendSimpleCommand:
    case Operation::sendByteCommand:
    case Operation::sendWordCommand:
    case Operation::sendData:
        requireSendResult(outcome, r);
        break;
    case Operation::count:
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // One link for several operations: a failed one must leave it usable.
    FuzzedLink link;
    // The loop ends because each round's first draw takes at least one byte while any remain.
    while (input.remaining_bytes() > 0)
        exerciseOnce(input, link);
    return 0;
}
