// A device link whose transaction plays back a scripted answer and records
// what the command set handed it, so the command set can be driven without
// a tty.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "exchange.h"

class ScriptedLink : public BaseRS485 {
public:
    // What the last call of transaction was handed.
    struct Handed {
        std::vector<unsigned char> request;  // the requestLen bytes at request
        unsigned requestLen = 0;
        unsigned replyCap = 0;
        const unsigned char* requestAt = nullptr;
        const unsigned char* replyAt = nullptr;
    };

    // The next transactions return `result` after placing `payload` at the
    // start of the reply buffer.
    void script(int result, std::vector<unsigned char> payload = {}) {
        scriptedResult = result;
        scriptedPayload = std::move(payload);
        fatalMessage.clear();
    }

    // A good data reply: the result is the payload's length.
    void scriptData(std::vector<unsigned char> payload) {
        const int length = static_cast<int>(payload.size());
        script(length, std::move(payload));
    }

    // The next transactions open an exchange log for the request, as the tty
    // link does first, and then fail as a broken device file would.
    void scriptFatal(const std::string& message) { fatalMessage = message; }

    int transaction(const unsigned char* request, unsigned requestLen, unsigned char* reply,
                    unsigned replyCap) override {
        ++calls;
        handed.requestLen = requestLen;
        handed.replyCap = replyCap;
        handed.requestAt = request;
        handed.replyAt = reply;
        handed.request.assign(request, request + std::min(requestLen, bufferSize));
        if (!fatalMessage.empty()) {
            RS485log record(request, static_cast<int>(requestLen), this);
            throw ErrFatal(fatalMessage);
        }
        ++transactionCount;
        const auto placed = std::min<std::size_t>(scriptedPayload.size(), replyCap);
        std::copy_n(scriptedPayload.begin(), placed, reply);
        return scriptedResult;
    }

    std::string protocol() override { return "scripted"; }

    int readData(unsigned&, unsigned&, unsigned short*, unsigned) override { return 0; }

    int calls = 0;
    Handed handed;

private:
    int scriptedResult = codeDSC;
    std::vector<unsigned char> scriptedPayload;
    std::string fatalMessage;
};
