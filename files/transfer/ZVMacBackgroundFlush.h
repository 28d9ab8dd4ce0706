#pragma once
// Flushes a file that is still being written, now and then and off the writer's thread, so that
// the flush it gets once complete waits only for what was written since the last one, not for
// the whole file at once. Nothing waits for these flushes; the file's final flush still decides.
// An error one of them met is kept: the final flush may no longer report it.
#include <atomic>
#include <cstdint>
#include <memory>

namespace corvessa {

class ZVMacBackgroundFlush {
public:
    explicit ZVMacBackgroundFlush(uint64_t everyBytes = kDefaultEveryBytes) : everyBytes_(everyBytes) {}

    // Counts `bytes` just written to `fd`. Once `everyBytes` were written since the last flush
    // began, and none runs, flushes a duplicate of `fd` (so the caller may close its own at
    // any time) on a shared background thread.
    void wrote(int fd, uint64_t bytes);
    // The error number the first failed flush met, or 0.
    int error() const { return state_->error.load(); }
    // Whether a flush started here still runs.
    bool flushing() const { return state_->running.load(); }

    static constexpr uint64_t kDefaultEveryBytes = 32ULL << 20;

private:
    struct State {
        std::atomic<bool> running{false};
        std::atomic<int> error{0};
    };
    uint64_t everyBytes_;
    uint64_t unflushed_ = 0;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace corvessa
