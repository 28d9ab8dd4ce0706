#pragma once
// Every fsync and fdatasync this benchmark program makes passes through one counter, so that runs can report
// the flushes they really made.
#include <cstdint>

namespace corvessa::bench {

uint64_t flushCount();

}  // namespace corvessa::bench
