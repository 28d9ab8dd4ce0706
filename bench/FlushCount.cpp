#include "FlushCount.h"

#include <atomic>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<uint64_t> flushes{0};

}  // namespace

extern "C" int fsync(int fd) {
    flushes.fetch_add(1, std::memory_order_relaxed);
    return int(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
    flushes.fetch_add(1, std::memory_order_relaxed);
    return int(::syscall(SYS_fdatasync, fd));
}

uint64_t corvessa::bench::flushCount() { return flushes.load(); }
