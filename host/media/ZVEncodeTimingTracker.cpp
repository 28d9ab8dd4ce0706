#include "host/media/ZVEncodeTimingTracker.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace corvessa {

uint64_t ZVEncodeTimingTracker::begin(uint64_t submissionNanoseconds, ZVVideoDeliveryStamp stamp, bool discard) {
    std::lock_guard<std::mutex> guard(lock_);
    if (pendingOrder_.size() >= kMaximumPending) {
        pending_.erase(pendingOrder_.front());
        pendingOrder_.pop_front();
    }
    uint64_t token = nextToken_;
    while (token == 0 || pending_.count(token) != 0) ++token;
    nextToken_ = token + 1;
    pending_[token] = Entry{submissionNanoseconds, generation_, stamp, discard};
    pendingOrder_.push_back(token);
    return token;
}

void ZVEncodeTimingTracker::removeLocked(uint64_t token) {
    pending_.erase(token);
    auto found = std::find(pendingOrder_.begin(), pendingOrder_.end(), token);
    if (found != pendingOrder_.end()) pendingOrder_.erase(found);
}

void ZVEncodeTimingTracker::cancel(uint64_t token) {
    std::lock_guard<std::mutex> guard(lock_);
    removeLocked(token);
}

std::optional<ZVEncodeTimingTracker::Completion> ZVEncodeTimingTracker::complete(uint64_t token, uint64_t now) {
    std::lock_guard<std::mutex> guard(lock_);
    if (token == 0) return std::nullopt;
    auto found = pending_.find(token);
    if (found == pending_.end()) return std::nullopt;
    Entry entry = found->second;
    removeLocked(token);
    if (entry.generation != generation_) return std::nullopt;
    Completion completion;
    completion.stamp = entry.stamp;
    completion.discard = entry.discard;
    if (now < entry.submission) return completion;
    double ms = double(now - entry.submission) / 1e6;
    if (!std::isfinite(ms) || ms > 60000) return completion;
    if (lastReportNanoseconds_ &&
        (now < *lastReportNanoseconds_ || now - *lastReportNanoseconds_ < kMinimumReportIntervalNanoseconds)) {
        return completion;
    }
    lastReportNanoseconds_ = now;
    completion.report = Report{ms, generation_};
    return completion;
}

void ZVEncodeTimingTracker::reset() {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> guard(lock_);
        pending_.clear();
        pendingOrder_.clear();
        generation_ = generation_ == std::numeric_limits<uint64_t>::max() ? 1 : generation_ + 1;
        lastReportNanoseconds_.reset();
        generation = generation_;
    }
    std::lock_guard<std::mutex> guard(deliveryLock_);
    deliveryGeneration_ = generation;
}

void ZVEncodeTimingTracker::deliverEncodeTime(double milliseconds, uint64_t generation,
                                              const std::function<bool()>& stillCurrent,
                                              const std::function<void(const std::array<uint8_t, 4>&)>& send) {
    std::lock_guard<std::mutex> guard(deliveryLock_);
    if (generation != deliveryGeneration_) return;
    if (!stillCurrent()) return;
    auto payload = encodeTimePayload(milliseconds);
    if (!payload) return;
    send(*payload);
}

size_t ZVEncodeTimingTracker::pendingCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pending_.size();
}

std::optional<std::array<uint8_t, 4>> encodeTimePayload(double milliseconds) {
    if (!std::isfinite(milliseconds) || milliseconds < 0 || milliseconds > 60000) return std::nullopt;
    uint32_t bits = std::bit_cast<uint32_t>(float(milliseconds));
    return std::array<uint8_t, 4>{uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)};
}

platform::MediaTime resumePresentationTime(const std::optional<platform::MediaTime>& last,
                                           std::optional<uint64_t> lastSubmission, uint64_t now) {
    if (!last || !last->isNumeric()) return platform::MediaTime::zero();
    uint64_t elapsed = 1;
    if (lastSubmission && *lastSubmission < now) {
        elapsed = std::min<uint64_t>(now - *lastSubmission, uint64_t(std::numeric_limits<int64_t>::max()));
    }
    return *last + platform::MediaTime::make(int64_t(elapsed), 1000000000);
}

}  // namespace corvessa
