#pragma once
// The send budget of one session's punching: batches of punch datagrams and replies on candidate
// sockets, all inside a 2.4 s window after the budget starts.
#include <cstdint>
#include <mutex>
#include <optional>

namespace corvessa {

struct ZVCandidateSendBudget {
    std::optional<uint64_t> startedAt;  // ns of the transport's candidate clock
    int spent = 0;
    bool stopped = false;
    std::optional<uint64_t> lastBatch;
    int replies = 0;

    static constexpr int kMaxDatagrams = 192;
    static constexpr int kMaxReplies = 16;
    static constexpr uint64_t kWindowNs = 2'399'999'999;
    static constexpr uint64_t kBatchSpacingNs = 100'000'000;

    bool reserveBatch(int count, uint64_t now);
    bool reserveReplies(int count, uint64_t now);
    // Started, not stopped, and now inside the window.
    bool windowOpen(uint64_t now) const;

    bool operator==(const ZVCandidateSendBudget&) const = default;
};

// The budget object a transport owns; its lock is a leaf, taken inside the transport's locks.
struct ZVCandidateBudgetContext {
    mutable std::mutex lock;
    ZVCandidateSendBudget value;
    bool pending = false;  // a batch is reserved and not yet finished

    // Whether the receive path still polls candidate sockets.
    bool allowsCandidatePolling(uint64_t now, std::optional<uint64_t> candidatePreparedAt) const;
    // Stops every further charge.
    void stop();
    bool isStopped() const;
};

}  // namespace corvessa
