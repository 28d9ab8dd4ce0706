#include "host/files/ZVMacDragSelectionMonitor.h"

#include <algorithm>
#include <cmath>

#include "common/LittleEndian.h"

namespace corvessa {

namespace {

constexpr double kGiveUpSeconds = 30;
constexpr double kFirstDelaySeconds = 0.25;
constexpr double kLongestDelaySeconds = 8;

}  // namespace

ZVMacDragSelectionMonitor::ZVMacDragSelectionMonitor(Read read, Mark mark, Now now, Publish publish,
                                                     Withdraw withdraw)
    : read_(std::move(read)),
      mark_(std::move(mark)),
      now_(std::move(now)),
      publish_(std::move(publish)),
      withdraw_(std::move(withdraw)) {}

bool ZVMacDragSelectionMonitor::poll() {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> guard(lock_);
        generation = generation_;
    }
    auto [changeCount, paths] = read_();
    double t = now_();
    bool withdrawn = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (generation != generation_) return false;  // read before a reset: stale
        // Offered before the press and not taken since: a finished drag's leftover.
        if (changeCount == markedChangeCount_) paths.clear();
        if (paths.empty()) {
            // The owner of what was published gave it up, and nobody offers files now.
            withdrawn = lastChangeCount_ != std::numeric_limits<int64_t>::min() && changeCount != lastChangeCount_;
            if (withdrawn) {
                lastChangeCount_ = std::numeric_limits<int64_t>::min();
                lastPaths_.clear();
            }
        } else if (changeCount == lastChangeCount_ && paths == lastPaths_) {
            return false;
        } else if (changeCount != failedChangeCount_ || paths != failedPaths_) {
            failedChangeCount_ = changeCount;
            failedPaths_ = paths;
            failedAttempts_ = 0;
            failedSince_ = t;
        } else if (t < nextRetryAt_ || t - failedSince_ >= kGiveUpSeconds) {
            return false;
        }
    }
    if (paths.empty()) {
        if (withdrawn && withdraw_) withdraw_();
        return false;
    }
    auto stillCurrent = [this, generation] {
        std::lock_guard<std::mutex> guard(lock_);
        return generation == generation_;
    };
    bool published = publish_(paths, stillCurrent);
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != generation_) return false;  // the reset forgot it already
    if (published) {
        clearFailureLocked();
        lastChangeCount_ = changeCount;
        lastPaths_ = std::move(paths);
        return true;
    }
    // Only the candidate this poll tried: another poll may have moved on meanwhile.
    if (changeCount == failedChangeCount_ && paths == failedPaths_) {
        int attempts = ++failedAttempts_;
        double delay = std::min(kLongestDelaySeconds, kFirstDelaySeconds * std::pow(2.0, std::min(attempts, 6)));
        nextRetryAt_ = t + delay;
    }
    return false;
}

void ZVMacDragSelectionMonitor::reset() {
    int64_t marked = mark_();
    std::lock_guard<std::mutex> guard(lock_);
    ++generation_;
    markedChangeCount_ = marked;
    lastChangeCount_ = std::numeric_limits<int64_t>::min();
    lastPaths_.clear();
    clearFailureLocked();
}

double ZVMacDragSelectionMonitor::nextRetryAt() const {
    std::lock_guard<std::mutex> guard(lock_);
    return nextRetryAt_;
}

void ZVMacDragSelectionMonitor::clearFailureLocked() {
    failedChangeCount_ = std::numeric_limits<int64_t>::min();
    failedPaths_.clear();
    failedAttempts_ = 0;
}

bool isPrimaryButtonPress(const uint8_t* record, size_t size) {
    return size >= 9 && loadLE32(record) == 2 && loadLE32(record + 4) == 1 && record[8] != 0;
}

bool isPrimaryButtonRelease(const uint8_t* record, size_t size) {
    return size >= 9 && loadLE32(record) == 2 && loadLE32(record + 4) == 1 && record[8] == 0;
}

}  // namespace corvessa
