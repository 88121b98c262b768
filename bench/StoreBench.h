// Timing and failure helpers shared by the store's benchmarks.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Bytes this process has caused to be written to storage (the database,
// its journal): steady where times are not on a busy machine. 0 when the
// system does not tell.
inline double WrittenMegabytes() {
    std::FILE* f = std::fopen("/proc/self/io", "r");
    if (!f) return 0;
    char line[128];
    long long bytes = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "write_bytes:", 12) == 0) bytes = std::atoll(line + 12);
    std::fclose(f);
    return double(bytes) / 1e6;
}

// A benchmark has no use for a failed step: say what failed and stop.
inline void Check(int r, const char* what, cBbs& db) {
    if (r < 0) {
        std::fprintf(stderr, "%s failed: %s\n", what, db.LastErrorLine().c_str());
        std::exit(1);
    }
}

}  // namespace storebench
