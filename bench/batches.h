// The batch protocol of the C++ benchmark programs: for each count read from
// stdin, run that many exchanges and print one line with the user and system
// CPU microseconds of the batch, the number of exchanges that failed (no
// answer in time on an overloaded machine), then the wall time of each
// exchange in nanoseconds. Staying alive between batches lets the caller interleave the
// programs finely with other variants.
#pragma once

#include <cstdio>
#include <ctime>
#include <vector>

#include <sys/resource.h>

namespace bench {

inline long long nowNs() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

inline long long microseconds(const timeval& t) { return t.tv_sec * 1000000LL + t.tv_usec; }

// `exchange` returns false for an exchange that failed.
template <class Exchange>
void serveBatches(Exchange exchange) {
    std::vector<long long> elapsed;
    long count;
    while (std::scanf("%ld", &count) == 1 && count >= 0) {
        elapsed.resize(static_cast<size_t>(count));
        long failed = 0;
        rusage before;
        ::getrusage(RUSAGE_SELF, &before);
        for (long long& took : elapsed) {
            const long long start = nowNs();
            if (!exchange())
                ++failed;
            took = nowNs() - start;
        }
        rusage after;
        ::getrusage(RUSAGE_SELF, &after);
        std::printf("%lld %lld %ld", microseconds(after.ru_utime) - microseconds(before.ru_utime),
                    microseconds(after.ru_stime) - microseconds(before.ru_stime), failed);
        for (long long ns : elapsed)
            std::printf(" %lld", ns);
        std::printf("\n");
        std::fflush(stdout);
    }
}

}  // namespace bench
