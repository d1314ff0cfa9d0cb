/*
 * Pins down the table of exchange signals and the three exception classes of BaseRS485. The
 * expected rows are written out once and compared with the array Signal::p, with the map
 * Signal::sg and with the lookup functions, which must answer unknown codes with the entry of 131
 * and leave the map as it was. The exception tests throw each class and see which handlers take
 * it.
 */
#include <climits>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "exchange.h"

namespace {

// One expected entry; code is the key, the other three fields are what the lookups return for it.
struct TableRow {
    int code;
    int type;
    const char* abbrev;
    const char* message;
};

// The table in its declared order.
const TableRow knownSignals[] = {
    {135, 0, "ACK", "Successful data transmission"},
    {165, 0, "NOD", "Required data are not ready"},
    {180, 0, "ACN", "This command does not exist"},
    {195, 0, "ACY", "Acknowledgement of existing command"},
    {210, 0, "ACW", "Command can't be executed now"},
    {132, 1, "DSC", "Module doesn't respond"},
    {150, 1, "NAK", "Broken packet was received"},
    {134, 1, "COL", "Transmission error or packets collision"},
    {144, 1, "UND", "Unexpected data instead of signal "},
    {131, 1, "EER", "General exchange error"},
};

// Codes the table lacks: data lengths, negatives, bytes next to tabled codes,
// the extremes of int.
const int missingCodes[] = {INT_MIN, -100000, -3, -2, -1, 0, 1, 2, 31, 124, 128, 129, 130,
                            133, 136, 200, 255, 256, 387, 65536 + 135, INT_MAX};

TEST(SignalTable, HoldsTheTenCodesInDeclaredOrder) {
    // Fatal on a mismatch, because the loop indexes both arrays with the same i.
    ASSERT_EQ(std::size(Signal::p), std::size(knownSignals));
    for (std::size_t i = 0; i < std::size(knownSignals); ++i) {
        const TableRow& expected = knownSignals[i];
        SCOPED_TRACE(expected.abbrev);
        EXPECT_EQ(Signal::p[i].first, expected.code);
        EXPECT_EQ(Signal::p[i].second.type, expected.type);
        EXPECT_EQ(Signal::p[i].second.abbrev, expected.abbrev);
        EXPECT_EQ(Signal::p[i].second.message, expected.message);
    }
}

TEST(SignalTable, MapIsKeyedInAscendingCodeOrder) {
    std::vector<int> codes;
    for (const auto& entry : Signal::sg)
        codes.push_back(entry.first);
    // The map sorts by code, so it starts with 131 although the declared order starts with 135.
    EXPECT_EQ(codes, (std::vector<int>{131, 132, 134, 135, 144, 150, 165, 180, 195, 210}));
}

TEST(SignalTable, LookupsOfTabledCodesGiveTheirEntry) {
    for (const TableRow& expected : knownSignals) {
        SCOPED_TRACE(expected.code);
        EXPECT_EQ(Signal::type(expected.code), expected.type);
        EXPECT_EQ(Signal::abbrev(expected.code), expected.abbrev);
        EXPECT_EQ(Signal::message(expected.code), expected.message);
    }
}

TEST(SignalTable, UndMessageKeepsItsTrailingBlank) {
    // The visible text has 33 characters and the blank makes 34; trimming the message would change
    // what callers receive.
    EXPECT_EQ(Signal::message(144).size(), 34u);
    EXPECT_EQ(Signal::message(144).back(), ' ');
}

TEST(SignalTable, MissingCodesAnswerWithTheEerEntry) {
    const Signl& eer = Signal::sg.at(131);
    // 65536 + 135 would turn into the tabled 135 if a lookup cut the code down to 16 bits, and
    // would then answer ACK.
    for (const int code : missingCodes) {
        SCOPED_TRACE(code);
        EXPECT_EQ(Signal::type(code), 1);
        EXPECT_EQ(Signal::abbrev(code), "EER");
        EXPECT_EQ(Signal::message(code), "General exchange error");
        // The texts are references into the table, not copies.
        EXPECT_EQ(&Signal::abbrev(code), &eer.abbrev);
        EXPECT_EQ(&Signal::message(code), &eer.message);
    }
}

// A lookup through the map's operator[] would insert an entry for every unknown code. The range
// covers tabled and unknown codes on both sides of zero, and the copy taken first shows any entry
// that was added or altered.
TEST(SignalTable, LookupsNeverChangeTheTable) {
    const std::map<int, Signl> before = Signal::sg;
    for (int code = -70000; code <= 70000; ++code) {
        Signal::type(code);
        Signal::abbrev(code);
        Signal::message(code);
    }
    for (const int code : missingCodes)
        Signal::abbrev(code);

    // Checked before the walk, since now advances in step with the copy's entries.
    ASSERT_EQ(Signal::sg.size(), 10u);
    auto now = Signal::sg.begin();
    for (const auto& [code, entry] : before) {
        EXPECT_EQ(now->first, code);
        EXPECT_EQ(now->second.type, entry.type);
        EXPECT_EQ(now->second.abbrev, entry.abbrev);
        EXPECT_EQ(now->second.message, entry.message);
        ++now;
    }
}

using ErrFatal = BaseRS485::ErrFatal;
using ErrSignal = BaseRS485::ErrSignal;
using ErrDriver = BaseRS485::ErrDriver;

// Only a runtime_error's text, nothing of their own.
static_assert(sizeof(ErrFatal) == sizeof(std::runtime_error));
static_assert(sizeof(ErrSignal) == sizeof(std::runtime_error));
static_assert(sizeof(ErrDriver) == sizeof(std::runtime_error));

// Tells whether a handler for Handler takes a thrown Thrown. The catch-all turns a miss into
// false, so the exception never leaves the function.
template <class Thrown, class Handler>
bool caughtBy() {
    try {
        throw Thrown("NAK");
    } catch (const Handler&) {
        return true;
    } catch (...) {
        return false;
    }
}

template <class Thrown>
void expectCaughtOnlyByItselfAndItsBases(bool isFatal, bool isSignal, bool isDriver) {
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    EXPECT_EQ((caughtBy<Thrown, ErrFatal>()), isFatal);
    EXPECT_EQ((caughtBy<Thrown, ErrSignal>()), isSignal);
    EXPECT_EQ((caughtBy<Thrown, ErrDriver>()), isDriver);
    EXPECT_TRUE((caughtBy<Thrown, std::runtime_error>()));
    EXPECT_TRUE((caughtBy<Thrown, std::exception>()));
    // logic_error also derives from std::exception but is no base of runtime_error, so it must not
    // match.
    EXPECT_FALSE((caughtBy<Thrown, std::logic_error>()));
}

TEST(ErrorClasses, NoneCatchesAnotherAllAreRuntimeErrors) {
    {
        SCOPED_TRACE("ErrFatal");
        expectCaughtOnlyByItselfAndItsBases<ErrFatal>(true, false, false);
    }
    {
        SCOPED_TRACE("ErrSignal");
        expectCaughtOnlyByItselfAndItsBases<ErrSignal>(false, true, false);
    }
    {
        SCOPED_TRACE("ErrDriver");
        expectCaughtOnlyByItselfAndItsBases<ErrDriver>(false, false, true);
    }
}

TEST(ErrorClasses, WhatReturnsTheMessageGiven) {
    EXPECT_STREQ(ErrSignal("NAK").what(), "NAK");
    EXPECT_STREQ(ErrFatal("Unexpected end of file").what(), "Unexpected end of file");
    EXPECT_STREQ(ErrDriver("").what(), "");
}

}  // namespace
