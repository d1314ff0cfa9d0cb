/*
 * Checks the text that an RS485log leaves in its link's logstr for one exchange. The log takes the
 * request when constructed, gathers reply bytes and texts through log(), and stores the finished
 * record when it is destroyed. So the tests close the log in an inner scope, or by an exception,
 * before they read logstr.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exchange.h"
#include "scripted_link.h"

namespace {

using Bytes = std::vector<unsigned char>;
using RS485log = BaseRS485::RS485log;

struct RecordCase {
    const char* what;
    Bytes request;
    // Separate from request.size(), so that a row can pass a length that does not match, such as
    // -2 with one byte.
    int length;  // handed to the log with the request
    std::function<void(RS485log&)> reply;
    std::string record;
};

TEST(ExchangeLog, RecordFormats) {
    const RecordCase cases[] = {
        {"lowercase, two digits and a blank per byte", {0x01, 0xFF, 0x0A}, 3,
         [](RS485log& log) { log.log("ACK"); }, "-> 01 ff 0a <- ACK "},
        {"a data reply", {0x05, 0x10}, 2,
         [](RS485log& log) {
             const unsigned char payload[] = {0x00, 0x7F};
             log.log(payload, 2);
         },
         "-> 05 10 <- 00 7f "},
        {"an empty data reply leaves only the arrow's blank", {0x05, 0x10}, 2,
         [](RS485log& log) {
             const unsigned char payload[] = {0x00};
             log.log(payload, 0);
         },
         "-> 05 10 <- "},
        {"a negative length records no bytes", {0x05, 0x10}, 2,
         [](RS485log& log) {
             const unsigned char payload[] = {0x00};
             log.log(payload, -1);
         },
         "-> 05 10 <- "},
        {"an empty request", {}, 0, [](RS485log& log) { log.log("DSC"); }, "-> <- DSC "},
        {"a negative request length records no bytes", {0x05}, -2,
         [](RS485log& log) { log.log("EER"); }, "-> <- EER "},
        {"the width holds for every byte, not just the first", {0x00, 0x0B, 0xAB, 0x10, 0x01}, 5,
         [](RS485log& log) {
             const unsigned char payload[] = {0x0C, 0x00, 0xF0, 0x07};
             log.log(payload, 4);
         },
         "-> 00 0b ab 10 01 <- 0c 00 f0 07 "},
        {"a text after bytes and bytes after a text", {0x05}, 1,
         [](RS485log& log) {
             const unsigned char payload[] = {0x09};
             log.log(payload, 1);
             log.log("NAK");
             log.log(payload, 1);
         },
         "-> 05 <- 09 NAK 09 "},
        {"nothing appended", {0x05, 0x10}, 2, [](RS485log&) {}, "-> 05 10 <- "},
    };
    for (const RecordCase& row : cases) {
        SCOPED_TRACE(row.what);
        ScriptedLink link;
        {
            // The inner scope ends the log's life, and with it completes the record, before the
            // checks below.
            RS485log log(row.request.data(), row.length, &link);
            row.reply(log);
        }
        EXPECT_EQ(link.logstr, row.record);
        // Every record ends in a blank, even one without a reply, because the arrow brings its
        // own.
        EXPECT_EQ(link.logstr.back(), ' ');
        EXPECT_EQ(link.logstr.find('\n'), std::string::npos);
    }
}

TEST(ExchangeLog, ClosingReplacesTheRecordOnlyThen) {
    ScriptedLink link;
    const unsigned char first[] = {0x05, 0x10};
    const unsigned char second[] = {0x06, 0x11};
    {
        RS485log log(first, 2, &link);
        log.log("ACK");
    }
    {
        RS485log log(second, 2, &link);
        log.log("NOD");
        // The first record must survive until the second log is destroyed.
        EXPECT_EQ(link.logstr, "-> 05 10 <- ACK ") << "the open log already wrote";
    }
    EXPECT_EQ(link.logstr, "-> 06 11 <- NOD ");
}

TEST(ExchangeLog, SetLogstrReplacesTheText) {
    ScriptedLink link;
    link.logstr = "-> 01 <- ACK ";
    RS485log::set_logstr(&link, "-> 02 <- ");
    EXPECT_EQ(link.logstr, "-> 02 <- ");
}

TEST(ExchangeLog, AnExceptionLeavesTheRequestPart) {
    ScriptedLink link;
    link.logstr = "-> 01 02 <- ACK ";
    const unsigned char request[] = {0x05, 0x10};
    try {
        RS485log log(request, 2, &link);
        // Unwinding destroys the log before the handler is entered, so the handler already finds
        // the new record in place of the old one.
        throw BaseRS485::ErrFatal("Input/output error");
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_STREQ(e.what(), "Input/output error");
        EXPECT_EQ(link.logstr, "-> 05 10 <- ") << "stored before the handler runs";
    }
    EXPECT_EQ(link.logstr, "-> 05 10 <- ");
}

// The failure comes before any reply is logged, so the record stops after the arrow. The word 258
// is 0x0102 and appears low byte first, as 02 01, after the address 01 and the command ab.
TEST(ExchangeLog, AFailedTransactionUnderACommandLeavesItsRecord) {
    ScriptedLink link;
    link.logstr = "-> 05 10 <- 02 01 ";
    link.scriptFatal("Input/output error");
    try {
        link.sendWordCommand(1, static_cast<BaseRS485::SWord>(0xAB), 258);
        ADD_FAILURE() << "no exception";
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_STREQ(e.what(), "Input/output error");
    }
    EXPECT_EQ(link.logstr, "-> 01 ab 02 01 <- ");
}

}  // namespace
