// Checks shared by the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>

// A broken invariant is a crash, so that libFuzzer keeps the input; the
// check that failed is printed first.
inline void requireAt(bool condition, const char* text, const char* file, int line) {
    if (condition)
        return;
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, text);
    std::abort();
}

#define require(condition) requireAt((condition), #condition, __FILE__, __LINE__)

// The abbreviation every signal code must be reported with, written out
// independently of the link's own table.
inline const char* expectedAbbrev(int code) {
    switch (code) {
    case 132: return "DSC";
    case 134: return "COL";
    case 135: return "ACK";
    case 144: return "UND";
    case 150: return "NAK";
    case 165: return "NOD";
    case 180: return "ACN";
    case 195: return "ACY";
    case 210: return "ACW";
    default: return "EER";
    }
}
