#pragma once
// The CPU time another thread of this process has used, for the benchmarks that charge a worker
// thread's own cost.
#include <sys/types.h>
#include <time.h>

// Milliseconds of CPU time thread `tid` has used so far; 0 when its clock cannot be read.
inline double threadCpuMilliseconds(pid_t tid) {
    // The kernel's per-thread CPU clock of another thread of this process.
    clockid_t clock = clockid_t((~clockid_t(tid) << 3) | 6);
    timespec t{};
    if (::clock_gettime(clock, &t) != 0) return 0;
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}
