#include "files/transfer/ZVMacBackgroundFlush.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "platform/DispatchQueue.h"

namespace corvessa {

namespace {

// One thread for every file's background flushes: they go to the same disk, and more at once
// would only make each of them slower.
const std::shared_ptr<platform::DispatchQueue>& flushQueue() {
    // Never destroyed: work may still be queued while the process exits.
    static const auto* queue =
        new std::shared_ptr<platform::DispatchQueue>(platform::DispatchQueue::serial("com.corvessa.file-flush"));
    return *queue;
}

}  // namespace

void ZVMacBackgroundFlush::wrote(int fd, uint64_t bytes) {
    unflushed_ += bytes;
    if (unflushed_ < everyBytes_ || state_->running.load()) return;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;  // the final flush still covers everything
    unflushed_ = 0;
    state_->running = true;
    flushQueue()->async([copy, state = state_] {
        if (::fdatasync(copy) != 0) {
            int expected = 0;
            state->error.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
        }
        ::close(copy);
        state->running = false;
    });
}

}  // namespace corvessa
