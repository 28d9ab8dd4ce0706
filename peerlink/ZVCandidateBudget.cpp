#include "peerlink/ZVCandidateBudget.h"

namespace corvessa {

namespace {
bool admits(ZVCandidateSendBudget& budget, int count, uint64_t now) {
    if (!budget.startedAt) budget.startedAt = now;
    if (budget.stopped || now < *budget.startedAt || now - *budget.startedAt > ZVCandidateSendBudget::kWindowNs)
        return false;
    return count >= 1 && count <= 8;
}
}  // namespace

bool ZVCandidateSendBudget::reserveBatch(int count, uint64_t now) {
    if (!admits(*this, count, now)) return false;
    if (kMaxDatagrams - spent < count) return false;
    if (lastBatch && (now < *lastBatch || now - *lastBatch < kBatchSpacingNs)) return false;
    spent += count;
    lastBatch = now;
    return true;
}

bool ZVCandidateSendBudget::reserveReplies(int count, uint64_t now) {
    if (!admits(*this, count, now)) return false;
    if (kMaxDatagrams - spent < count || kMaxReplies - replies < count) return false;
    spent += count;
    replies += count;
    return true;
}

bool ZVCandidateSendBudget::windowOpen(uint64_t now) const {
    return !stopped && startedAt && now >= *startedAt && now - *startedAt <= kWindowNs;
}

bool ZVCandidateBudgetContext::allowsCandidatePolling(uint64_t now, std::optional<uint64_t> preparedAt) const {
    std::lock_guard<std::mutex> guard(lock);
    if (value.stopped) return false;
    uint64_t base;
    uint64_t limit;
    if (value.startedAt) {
        base = *value.startedAt;
        limit = 3'900'000'000;
    } else if (preparedAt) {
        base = *preparedAt;
        limit = 4'900'000'000;
    } else {
        return false;
    }
    return now < base || now - base < limit;
}

void ZVCandidateBudgetContext::stop() {
    std::lock_guard<std::mutex> guard(lock);
    value.stopped = true;
    pending = false;
}

bool ZVCandidateBudgetContext::isStopped() const {
    std::lock_guard<std::mutex> guard(lock);
    return value.stopped;
}

}  // namespace corvessa
