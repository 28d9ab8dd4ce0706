#pragma once
// When to switch the default input to the cable and when to give it back: a played block
// activates the lease; the release comes when the microphone is no longer wanted, the default is
// no longer the cable (the user's choice wins until the guest leaves), the bridge is not ready,
// or no block came for two seconds. Times are milliseconds of the monotonic uptime clock, given
// by the caller.
//
// A release the system refuses, and a journal that exists but cannot be read, keep the lease
// outstanding: the release is tried again after 1 s, then after twice as long each time up to
// 60 s, and the failure is reported once, when the status changes to it, not at every attempt.
//
// Lock order: the controller's lock, then the lease's.
#include <cstdint>
#include <memory>
#include <mutex>

#include "host/media/ZVDefaultMicrophoneLease.h"

namespace corvessa {

struct ZVDefaultMicrophoneLifecycle {
    bool active = false;                 // a lease is held (or an outstanding one must still be given back)
    bool activationPending = false;
    bool completionPending = false;
    bool retryBlocked = false;           // the last activation failed; no new one before 2000 ms
    bool manualOverrideBlocked = false;  // the user overrode the switch; no activation until cleared
    uint64_t lastActivityMilliseconds = 0;
    uint64_t failedAtMilliseconds = 0;
    friend bool operator==(const ZVDefaultMicrophoneLifecycle&, const ZVDefaultMicrophoneLifecycle&) = default;
};

class ZVDefaultMicrophoneSessionController {
public:
    static constexpr uint64_t kRetryMilliseconds = 2000;
    static constexpr uint64_t kIdleMilliseconds = 2000;
    static constexpr uint64_t kFirstRestoreRetryMilliseconds = 1000;
    static constexpr uint64_t kLongestRestoreRetryMilliseconds = 60000;

    explicit ZVDefaultMicrophoneSessionController(std::shared_ptr<ZVDefaultMicrophoneLeasing> lease);

    // A block was played into the cable.
    ZVDefaultMicrophoneStatus noteMicrophoneActivity(uint64_t now, bool wanted);
    // The periodic check and the guest's end: gives the default back when it should.
    ZVDefaultMicrophoneStatus update(uint64_t now, bool wanted, bool bridgeReady);
    // Start-up found a lease it could not give back: the lifecycle holds it so a later release
    // does; `reported` says the failure was already reported.
    void adoptOutstandingLease(bool reported);
    // A guest left: unless something is held or running, everything starts over.
    void clearIfIdle();

    ZVDefaultMicrophoneLifecycle lifecycle() const;
    const std::shared_ptr<ZVDefaultMicrophoneLeasing>& lease() const { return lease_; }

private:
    void resetRestoreRetryLocked();

    mutable std::mutex lock_;
    const std::shared_ptr<ZVDefaultMicrophoneLeasing> lease_;
    ZVDefaultMicrophoneLifecycle lifecycle_;
    uint64_t restoreRetryDelay_ = 0;  // 0: the next release check may try at once
    uint64_t restoreRetryAt_ = 0;
    bool restoreFailureReported_ = false;
};

}  // namespace corvessa
