#pragma once
// A loopback UDP port that was free a moment ago, for a program that must be told its peer's port
// before that peer binds it.
#include <cstdint>

namespace corvessa::testing {

uint16_t freeUdpPort();

}  // namespace corvessa::testing
