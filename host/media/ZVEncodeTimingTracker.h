#pragma once
// Remembers each frame given to the compression session under a token, turns its completion
// into an encode time, limits the encode-time report (type-34 datagram) to one a second and
// forgets everything across a teardown. Also the two timing helpers of the encoder: the 4-byte
// encode-time payload and the presentation time given to a resume frame.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "platform/MediaTime.h"

namespace corvessa {

struct ZVVideoDeliveryStamp {
    uint64_t generation = 0;
    uint64_t revision = 0;
    bool operator==(const ZVVideoDeliveryStamp&) const = default;
};

class ZVEncodeTimingTracker {
public:
    static constexpr size_t kMaximumPending = 128;
    static constexpr uint64_t kMinimumReportIntervalNanoseconds = 1'000'000'000;

    struct Report {
        double milliseconds = 0;
        uint64_t generation = 0;
    };
    struct Completion {
        std::optional<Report> report;
        ZVVideoDeliveryStamp stamp;
        bool discard = false;
    };

    uint64_t begin(uint64_t submissionNanoseconds, ZVVideoDeliveryStamp stamp, bool discard = false);
    void cancel(uint64_t token);
    std::optional<Completion> complete(uint64_t token, uint64_t nowNanoseconds);
    void reset();

    // Sends the report (under the delivery lock) when its generation is still the delivery
    // generation and stillCurrent() agrees; send gets the 4-byte payload.
    void deliverEncodeTime(double milliseconds, uint64_t generation, const std::function<bool()>& stillCurrent,
                           const std::function<void(const std::array<uint8_t, 4>&)>& send);

    size_t pendingCount() const;

private:
    struct Entry {
        uint64_t submission = 0;
        uint64_t generation = 0;
        ZVVideoDeliveryStamp stamp;
        bool discard = false;
    };
    void removeLocked(uint64_t token);

    mutable std::mutex lock_;
    std::mutex deliveryLock_;
    uint64_t generation_ = 1;
    uint64_t deliveryGeneration_ = 1;
    uint64_t nextToken_ = 1;
    std::map<uint64_t, Entry> pending_;
    std::deque<uint64_t> pendingOrder_;
    std::optional<uint64_t> lastReportNanoseconds_;
};

// The type-34 payload: the time as little-endian binary32; none unless 0 <= ms <= 60000.
std::optional<std::array<uint8_t, 4>> encodeTimePayload(double milliseconds);

// The presentation time of a resume frame: after the last submitted one by the time elapsed
// since that submission (at least 1 ns); time zero without a last presentation.
platform::MediaTime resumePresentationTime(const std::optional<platform::MediaTime>& lastSubmittedPresentation,
                                           std::optional<uint64_t> lastSubmissionNanoseconds, uint64_t nowNanoseconds);

}  // namespace corvessa
