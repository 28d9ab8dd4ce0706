#pragma once
// Carries whole messages of up to 1 MiB reliably over the lossy link. A message is cut into
// fragments of at most 1129 bytes (type-24 datagrams); the receiver answers with selective
// acknowledgements (type 25: received prefix plus a mask of the next 64 fragments); what stays
// unacknowledged is sent again after a time-out derived from the measured round trip.
//
// A receiver that is busy is not a lossy path. When the consumer refuses a completed message
// (its work is still queued) the peer answers without naming the last fragment; a repeat that
// follows such an answer is neither loss nor silence, so it grows no back-off, counts as no
// retry and its late acknowledgement gives no round-trip sample. Only repeats of fragments the
// peer has said nothing about since they left back the time-out off. On the receiving side, the
// consumer tells the channel when the work of a refused message has finished (`deliverHeld`),
// and the message is delivered and acknowledged at once instead of when the peer repeats it.
//
// Control messages go out one at a time and before everything else; bulk messages are pipelined
// and obey the bulk settings media pressure writes (fragment window, pause, byte rate), so that
// file transfers do not crowd out video, sound and input.
//
// The channel has no thread or timer: the application pumps it and feeds it the type-24 and
// type-25 payloads it receives. Locks: `sendLease` (one pump at a time, held across its sends)
// before `lock` (all state); the send and delivery operations run with `lock` released so they
// may use the channel again.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/Bytes.h"
#include "peerlink/ZVPathRoundTrip.h"
#include "peerlink/ZVReliableDataWire.h"
#include "peerlink/ZVReliablePressureSnapshot.h"

namespace corvessa {

enum class ZVReliablePriority { control, bulk };

class ZVReliableDataChannel {
public:
    // Whole milliseconds of system uptime.
    using Clock = std::function<uint64_t()>;
    // Puts one datagram on the link; false when it was refused (gate closed, send error).
    using SendOperation = std::function<bool(uint8_t type, ZVByteView payload)>;
    // Puts a run of datagrams of one type on the link in order; gives how many leading ones it
    // took (fewer than given: the next one was refused).
    using BatchSendOperation = std::function<size_t(uint8_t type, std::span<const ZVByteView> payloads)>;
    // Takes one completed message; false leaves it incomplete until the sender repeats its last
    // fragment. The bytes are only valid during the call.
    using DeliveryOperation = std::function<bool(uint32_t tag, ZVByteView message)>;
    using Completion = std::function<void(bool acknowledged)>;
    // Told after each successful send, with no lock of the channel held, on the sending thread.
    using Queued = std::function<void()>;
    // Told once a send refused for want of room would fit (a pump let go of acknowledged bytes),
    // with no lock of the channel held, on the pumping thread.
    using Room = std::function<void()>;

    struct Part {
        ZVBytes bytes;
        ZVReliablePriority priority = ZVReliablePriority::bulk;
    };

    struct Statistics {
        size_t queuedMessages = 0;
        size_t incomingMessages = 0;
        uint64_t queuedBytes = 0;
        size_t fragmentsInFlight = 0;  // unacknowledged, last sent within the current time-out
    };

    struct BulkSettings {
        int fragmentWindow = 256;
        bool mediaActive = false;
        bool paused = false;
        std::string reason = "automatic";
        uint64_t bytesPerSecond = 0;
    };

    static constexpr uint64_t maximumQueuedBytes = 8388608;
    // Bulk data fills the queue only up to this much short of its limit. A download refills
    // whatever room its acknowledgements free, so without it an answer to the peer's request (a
    // long listing's pages) would find no room for as long as the download runs.
    static constexpr uint64_t controlReserveBytes = 1048576;
    static constexpr uint64_t maximumIncomingBytes = 8388608;
    static constexpr int normalFragmentWindow = 256;
    // Bulk fragments sent but not yet acknowledged, at most: about half of what the peer's
    // 256 KiB socket buffer holds, so a burst never overflows it while the peer's receive loop
    // is waking up. New bulk data waits; repeats of lost fragments do not.
    static constexpr uint64_t bulkFragmentsInFlightLimit = 128;

    // outboundChannel is 17 (controller) or 18 (host); completedLimit is how many delivered
    // messages are remembered (positive). Without a control attempt limit control messages are
    // repeated until acknowledged or reset.
    ZVReliableDataChannel(uint8_t outboundChannel, size_t completedLimit,
                          std::optional<uint32_t> controlAttemptLimit, Clock clock = {});

    ZVReliableDataChannel(const ZVReliableDataChannel&) = delete;
    ZVReliableDataChannel& operator=(const ZVReliableDataChannel&) = delete;

    // Queues one message per part; the completion (optional) belongs to the last part. Refused
    // (nothing queued) for tag 0, no parts, an empty or oversized part, or too many bytes queued
    // (a send with a bulk part must leave the control reserve free).
    bool send(uint32_t tag, std::vector<Part> parts, Completion completion = {});
    // Whether a send of that many bytes at that priority would be taken now. When it would not,
    // the room listener is told once it would, as after a refused send: a sender that keeps what
    // it could not send asks first rather than copying it into a send that is refused.
    bool hasRoomFor(uint64_t bytes, ZVReliablePriority priority);
    // The owner's listener for queued data: it pumps at once, so a message queued by a worker
    // leaves now rather than at the owner's next loop round.
    void setQueuedListener(Queued listener);
    // The owner's listener for room: a sender refused because the queue was full may try again
    // now rather than at its next round.
    void setRoomListener(Room listener);
    // Sends what is due: control first (one message at a time, at most 16 fragments), then bulk
    // within the bulk settings; new data before retransmissions. Stops at the first refusal.
    // The fragments of one step (up to 48, chosen under one hold of the lock) go to the send
    // operation together.
    void pump(const SendOperation& sendOperation);
    void pump(const BatchSendOperation& sendOperation);
    // One step of the same (up to 16 fragments), and only while no other pump is under way: for
    // threads that queue data and may hold locks a pump's send operation takes. What was queued
    // starts at once; the owner's pumps send the rest as acknowledgements come in. When another
    // pump is under way, that one pumps once more as it ends, so what was queued meanwhile never
    // waits for the owner's next round.
    void pumpIfIdle(const BatchSendOperation& sendOperation);
    // Stores one fragment, acknowledges it, delivers a completed message once.
    void receiveFragment(ZVByteView payload, const DeliveryOperation& deliver, const SendOperation& sendOperation);
    // The consumer's work for a message it refused has finished: the held message with this tag
    // and these bytes is offered again now, and acknowledged whole when it is taken. A message
    // being offered meanwhile is offered once more after that offer. True when it was delivered.
    bool deliverHeld(uint32_t tag, ZVByteView message, const DeliveryOperation& deliver,
                     const SendOperation& sendOperation);
    // Applies one acknowledgement from the peer; anything malformed or unknown is ignored.
    void receiveAcknowledgement(ZVByteView payload);
    // Forgets everything queued, received and measured; message IDs continue.
    void reset();

    Statistics statistics();
    ZVReliablePressureSnapshot pressureSnapshot();
    BulkSettings bulkSettings();
    uint64_t retryTimeoutMilliseconds();

    // The "reliable-data-qos" event object.
    static std::string qosEventLine(int fragmentWindow, bool mediaActive, bool paused, std::string_view reason,
                                    uint64_t queuedBytes);
    static void sendAcknowledgement(uint64_t messageID, uint32_t prefix, uint64_t mask, uint8_t channel,
                                    const SendOperation& sendOperation);

    // Written by media pressure control.
    void setRoundTripHint(double milliseconds);
    void applyBulkDecision(int fragmentWindow, bool mediaActive, bool paused, std::string_view reason,
                           uint64_t bytesPerSecond);
    void resetBulkSettings();

private:
    struct Outbound {
        uint64_t messageID = 0;
        uint32_t tag = 0;
        ZVBytes data;
        ZVReliablePriority priority = ZVReliablePriority::bulk;
        std::vector<uint8_t> acknowledged;
        std::vector<uint64_t> sentAt;
        std::vector<uint8_t> sending;
        std::vector<uint32_t> attempts;
        std::vector<uint64_t> firstSentAt;
        // How many answers the peer had given about this message when each fragment last left:
        // a fragment later answers passed over was refused or lost, not met by silence.
        std::vector<uint32_t> answersAtSend;
        uint32_t answers = 0;
        size_t unacknowledged = 0;
        uint64_t progressAt = 0;
        size_t acknowledgedPrefix = 0;
        size_t nextUnsent = 0;
        size_t sentEnd = 0;  // one past the highest fragment ever sent: repeats are looked for below it
        uint64_t enqueuedAt = 0;
        Completion completion;
        bool queued = true;
        bool refusalSampled = false;  // a refused delivery of a one-fragment message gave its sample

        size_t fragments() const { return acknowledged.size(); }
        size_t fragmentLength(size_t index) const;
    };

    struct IncomingKey {
        uint64_t messageID = 0;
        uint8_t channel = 0;
        bool operator==(const IncomingKey&) const = default;
    };
    struct IncomingKeyHash {
        size_t operator()(const IncomingKey& key) const noexcept {
            return std::hash<uint64_t>()(key.messageID * 0x9E3779B97F4A7C15ull ^ key.channel);
        }
    };

    struct Incoming {
        uint32_t tag = 0;
        size_t totalBytes = 0;
        ZVBytes data;
        std::vector<uint8_t> received;
        size_t receivedBytes = 0;
        size_t receivedFragments = 0;
        size_t receivedPrefix = 0;  // leading fragments all received
        size_t acknowledgedFragments = 0;
        uint64_t lastAckAt = 0;
        bool held = false;        // complete but refused: its last slot is unmarked, its bytes kept
        bool delivering = false;  // offered right now, with the lock released
        bool offerAgain = false;  // its work finished while it was being offered
    };

    struct Choice {
        std::shared_ptr<Outbound> message;
        size_t index = 0;
        bool retransmission = false;
        bool lossRetry = false;  // a repeat of a fragment lost or met by silence, not one refused
    };

    uint64_t now() const { return clock_(); }
    uint64_t retryTimeoutLocked() const;
    void dropAcknowledgedLocked();
    void applyControlAttemptLimitLocked(uint64_t now, std::vector<Completion>& dropped);
    std::optional<Choice> nextFragmentLocked(const std::deque<std::shared_ptr<Outbound>>& list, size_t count,
                                             bool newData, uint64_t now);
    // The type-24 payload of one fragment into out (room for a whole fragment); gives its size.
    // A message's bytes never change once queued, so this needs no lock.
    size_t fragmentPayload(const Outbound& message, size_t index, uint8_t* out) const;
    // Offers a complete incoming message with the lock released, again while its work finished
    // during the offer. False with gone set when the entry was reset or replaced meanwhile.
    bool offerLocked(std::unique_lock<std::mutex>& guard, const IncomingKey& key,
                     const std::shared_ptr<Incoming>& entry, const DeliveryOperation& deliver, bool& gone);
    void rememberDeliveredLocked(const IncomingKey& key, const Incoming& entry);
    void closeDeliveryWindowLocked();
    void pumpSteps(const BatchSendOperation& sendOperation, bool onlyIfIdle);
    // Up to `steps` pump steps of at most `stepFragments` (at most 48) fragments each; false when
    // it found the lease taken by another pump.
    bool pumpPass(const BatchSendOperation& sendOperation, bool onlyIfIdle, size_t steps, size_t stepFragments);
    void takeRoundTripSampleLocked(uint64_t sentAt, uint64_t now);
    void clearBulkSettingsLocked();

    const uint8_t outboundChannel_;
    const size_t completedLimit_;
    const std::optional<uint32_t> controlAttemptLimit_;
    Clock clock_;

    std::mutex listenerLock_;
    Queued queued_;
    Room room_;

    std::mutex sendLease_;
    std::mutex lock_;
    // Set by a pump that found the lease taken; cleared by the pass that next holds it.
    std::atomic<bool> pumpWanted_{false};

    std::deque<std::shared_ptr<Outbound>> control_, bulk_;
    std::unordered_map<IncomingKey, std::shared_ptr<Incoming>, IncomingKeyHash> incoming_;
    uint64_t incomingBytes_ = 0;
    std::unordered_set<IncomingKey, IncomingKeyHash> completed_;
    std::deque<IncomingKey> completedOrder_;
    uint64_t nextMessageID_ = 1;
    uint64_t queuedBytes_ = 0;
    uint64_t roomWanted_ = 0;  // the smallest send refused for want of room since the last room told; 0: none

    double roundTripHintMilliseconds_ = 0;
    bool rttMeasured_ = false;
    double rttDeviationMilliseconds_ = 0;
    double measuredRTTMilliseconds_ = 0;
    double minimumRTTMilliseconds_ = 0;
    uint64_t retryBackoff_ = 0;
    bool retryFired_ = false;
    uint64_t retryBackoffAt_ = 0;
    ZVPathRoundTrip path_;

    int bulkFragmentWindow_ = normalFragmentWindow;
    bool bulkMediaActive_ = false;
    bool bulkPaused_ = false;
    std::string bulkReason_ = "automatic";
    uint64_t bulkBytesPerSecond_ = 0;
    double bulkTokens_ = 0;
    uint64_t bulkTokensAt_ = 0;

    uint64_t acknowledgedBulkBytes_ = 0;
    uint64_t measuredBulkBytesPerSecond_ = 0;
    uint64_t deliveryStartedAt_ = 0;
    uint64_t deliveryWindowBytes_ = 0;
    uint64_t deliveryObservedAt_ = 0;
    uint64_t deliveryValidatedAt_ = 0;
    bool deliveryEligible_ = true;

    uint64_t bulkFragmentsInFlight_ = 0;  // bulk fragments sent and not acknowledged
    uint64_t sentFragments_ = 0;
    uint64_t acknowledgedFragments_ = 0;
    uint64_t retriedFragments_ = 0;
    uint64_t retransmittedFragments_ = 0;
};

}  // namespace corvessa
