// Timing and failure helpers shared by the store's benchmarks.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "store/Bbs.h"

namespace storebench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Processor time of this process: other work on a shared machine does not
// count, the engine's writes (system time) do.
inline double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A benchmark has no use for a failed step: say what failed and stop.
inline void Check(int r, const char* what, cBbs& db) {
    if (r < 0) {
        std::fprintf(stderr, "%s failed: %s\n", what, db.LastErrorLine().c_str());
        std::exit(1);
    }
}

}  // namespace storebench
