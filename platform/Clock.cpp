#include "platform/Clock.h"

#include <time.h>

namespace corvessa::platform {

namespace {
uint64_t readNanoseconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}
}  // namespace

uint64_t uptimeNanoseconds() { return readNanoseconds(CLOCK_MONOTONIC); }
uint64_t uptimeMilliseconds() { return uptimeNanoseconds() / 1000000ull; }
double systemUptimeSeconds() { return double(uptimeNanoseconds()) / 1e9; }
uint64_t continuousMilliseconds() { return readNanoseconds(CLOCK_BOOTTIME) / 1000000ull; }
int64_t wallClockMilliseconds() { return int64_t(readNanoseconds(CLOCK_REALTIME) / 1000000ull); }

}  // namespace corvessa::platform
