#pragma once
// Carries the controller's 16-byte input records to the host. Key, button and scroll records are
// numbered (type 21), kept until the host acknowledges them (type 22) and resent every 20 ms for
// their first eight sends, then every 100 ms, for as long as the session lasts. Pointer motion
// goes out once, unnumbered (type 16). No thread or timer of its own: the controller pumps it.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "common/Bytes.h"
#include "peerlink/ZVDatagramSender.h"

namespace corvessa {

class ZVReliableInputSender {
public:
    using Clock = std::function<uint64_t()>;  // continuous milliseconds

    static constexpr size_t kRecordBytes = 16;
    static constexpr size_t kCapacity = 256;  // numbered records held at most
    static constexpr size_t kWindow = 64;     // head entries of the order one pump looks at
    static constexpr uint8_t kUnnumberedType = 16;
    static constexpr uint8_t kNumberedType = 21;
    static constexpr uint8_t kAcknowledgementType = 22;

    struct Snapshot {
        size_t pending = 0;
        uint32_t oldestAgeMilliseconds = 0;
        uint64_t sentAttempts = 0;
        uint64_t retryAttempts = 0;
    };

    // The clock defaults to the continuous millisecond clock (it counts sleep).
    explicit ZVReliableInputSender(ZVDatagramSender& transport, Clock clock = {});

    // Offers one record: true when it was sent unnumbered or queued; false when it was refused
    // (not 16 bytes, suspended, 256 waiting) or its unnumbered send failed.
    bool submit(ZVByteView record);
    // Sends what is due (at most 64 datagrams). Every 10 ms from the pump timer.
    void pump();
    // Applies one type-22 payload (u32 sequence number).
    void receiveAcknowledgement(ZVByteView payload);
    // Forgets all numbered records; numbering starts again at 1 and the counters at 0. Until
    // the new record 1 is acknowledged, the records behind it wait.
    void reset();
    // While suspended nothing is accepted; the media reconnect suspends and resets in one step.
    void setSuspended(bool suspended);
    void suspendAndReset();
    Snapshot snapshot();

    // Whether a record is numbered: kinds 1, 2, 3, 5, 7, and kind 4 with bit 0 of byte 13 set.
    static bool requiresReliability(ZVByteView record);

    // For tests of the numbering around its end.
    void setNextSequenceForTesting(uint32_t next);

private:
    struct Item {
        uint32_t sequence = 0;
        uint8_t message[kRecordBytes] = {};
        uint64_t enqueuedAt = 0;
        bool sent = false;
        uint64_t lastSent = 0;
        uint32_t attempts = 0;
    };

    void resetLocked();
    void send(uint8_t type, ZVByteView payload, bool& failed);

    ZVDatagramSender& transport_;
    Clock clock_;
    std::mutex lock_;
    uint32_t nextSequence_ = 1;
    std::map<uint32_t, Item> pending_;
    std::deque<uint32_t> order_;
    uint64_t sentAttempts_ = 0;
    uint64_t retryAttempts_ = 0;
    bool suspended_ = false;
    // After a reset only record 1 goes out until it is acknowledged: the host may still expect
    // the old numbering, and only record 1 tells it to start again.
    bool restarting_ = false;
};

}  // namespace corvessa
