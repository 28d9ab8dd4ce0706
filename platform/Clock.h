#pragma once
// The two clocks of the link: system uptime (CLOCK_MONOTONIC, stops in sleep) and continuous
// time (CLOCK_BOOTTIME, counts sleep).
#include <cstdint>

namespace corvessa::platform {

uint64_t uptimeNanoseconds();
uint64_t uptimeMilliseconds();
double systemUptimeSeconds();
uint64_t continuousMilliseconds();
// Wall-clock milliseconds since 1970, for stamps the parent compares with its own clock.
int64_t wallClockMilliseconds();

}  // namespace corvessa::platform
