// pyvelk's own askWord called from C++, without the interpreter: set beside
// the floor and the Python call, it tells the library's share of an
// exchange's cost from the binding's and the interpreter's. Serves batches
// (batches.h) of askWord(5, 0x10) on the given terminal; an exchange fails
// with the signal the link reports (DSC when no answer came in time).

#include <cstdio>
#include <exception>
#include <memory>

#include "batches.h"
#include "exchange.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: direct TTY < counts\n");
        return 2;
    }
    try {
        std::unique_ptr<BaseRS485> link(RS485ImplFactory(argv[1], 115).create());
        bench::serveBatches([&] {
            try {
                link->askWord(5, BaseRS485::AWord(0x10));
                return true;
            } catch (const BaseRS485::ErrSignal&) {
                return false;
            }
        });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "direct: %s\n", error.what());
        return 1;
    }
    return 0;
}
