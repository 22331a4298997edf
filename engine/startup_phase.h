// Start-up phase marks for the benchmark's cost ledger (bench/ledger.py).
//
// markStartupPhase("name") prints one line
//     phase name=<name> monotonic_ns=<CLOCK_MONOTONIC now>
// on stdout when the process was started with MERLON_BENCH_PHASES=1, and does nothing
// otherwise: the environment is read once, after which a mark is one load and one branch.
// Marks sit at phase boundaries only (a handful per run), never in loops.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace merlon::bench {

inline bool startupPhasesWanted()
{
    static const bool wanted = [] {
        const char *value = std::getenv("MERLON_BENCH_PHASES");
        return value && std::strcmp(value, "1") == 0;
    }();
    return wanted;
}

inline void markStartupPhase(const char *name)
{
    if (!startupPhasesWanted())
        return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("phase name=%s monotonic_ns=%lld\n", name,
                static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stdout);
}

} // namespace merlon::bench
