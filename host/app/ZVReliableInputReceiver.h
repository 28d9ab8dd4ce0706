#pragma once
// The host's end of numbered input: takes type-21 payloads (u32 sequence + 16-byte record),
// answers each one within the window with a type-22 acknowledgement of the same sequence, and
// hands the records on from `expected` in sequence order, each exactly once. Sequences run 1 to
// 0xFFFFFFFF and then 1 again. The host application calls `accept` only while a guest is
// connected, injects what it returns, and calls `reset` when the session ends.
//
// A controller that reconnects starts numbering at 1 again while the host keeps its `expected`;
// a record 1 that would count as already delivered therefore starts the numbering afresh,
// unless it is the same record as the record 1 delivered moments ago (a resend that crossed
// its acknowledgement).
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "common/Bytes.h"
#include "peerlink/ZVDatagramSender.h"

namespace corvessa {

class ZVReliableInputReceiver {
public:
    using Record = std::array<uint8_t, 16>;
    using Clock = std::function<uint64_t()>;  // continuous milliseconds

    static constexpr size_t kPayloadBytes = 20;
    static constexpr uint32_t kWindow = 255;  // how far ahead of `expected` a record may be
    static constexpr uint8_t kAcknowledgementType = 22;
    // How long after record 1 was delivered another copy of it counts as a resend.
    static constexpr uint64_t kResendHorizonMilliseconds = 2000;

    explicit ZVReliableInputReceiver(ZVDatagramSender& transport, Clock clock = {});

    // One type-21 payload; gives the records now deliverable, in order (often none).
    std::vector<Record> accept(ZVByteView payload);
    // Session end: `expected` back to 1, nothing held.
    void reset();
    uint32_t expected() const;

    // For tests of the numbering around its end.
    void setExpectedForTesting(uint32_t expected);

private:
    bool isResendOfFirst(const Record& record, uint64_t now) const;
    void resetLocked();

    ZVDatagramSender& transport_;
    Clock clock_;
    mutable std::mutex lock_;
    uint32_t expected_ = 1;
    std::map<uint32_t, Record> pending_;
    std::optional<Record> firstRecord_;  // the record 1 of the current numbering
    uint64_t firstDeliveredAt_ = 0;
};

}  // namespace corvessa
