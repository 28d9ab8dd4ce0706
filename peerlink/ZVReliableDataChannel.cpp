#include "peerlink/ZVReliableDataChannel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "common/ZVBufferPool.h"
#include "peerlink/ZVDatagramBatch.h"
#include "platform/Clock.h"

namespace corvessa {

using namespace reliabledata;

namespace {
constexpr uint64_t retryFloorMilliseconds = 40;
constexpr uint64_t maximumRetryMilliseconds = 4000;
constexpr uint64_t initialRetryMilliseconds = 1000;
constexpr uint64_t hintedRetryMilliseconds = 200;
constexpr uint64_t maximumRetryBackoff = 4;
constexpr uint64_t controlStallMilliseconds = 60000;
constexpr size_t acknowledgementSpan = 64;
constexpr size_t controlFragmentsPerPump = 16;
// A step's fragments are chosen under one hold of the lock and leave in one call of the send
// operation. The owner's pumps take as many as one send of the link carries, so a window refilled
// by a batch of acknowledgements leaves in few system calls; a worker's single step stays short so
// that the worker goes back to its own work.
constexpr size_t fragmentsPerBatch = kMaxDatagramBatch;
constexpr size_t fragmentsPerWorkerStep = 16;
constexpr uint64_t maximumBulkBurstBytes = 144512;
constexpr uint64_t deliveryValidityMilliseconds = 15000;
constexpr uint64_t minimumDeliveryWindowBytes = 65536;

uint32_t clampAge(uint64_t age) { return age > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(age); }
}  // namespace

size_t ZVReliableDataChannel::Outbound::fragmentLength(size_t index) const {
    size_t start = index * fragmentBytes;
    return std::min(data.size(), start + fragmentBytes) - start;
}

ZVReliableDataChannel::ZVReliableDataChannel(uint8_t outboundChannel, size_t completedLimit,
                                             std::optional<uint32_t> controlAttemptLimit, Clock clock)
    : outboundChannel_(outboundChannel),
      completedLimit_(completedLimit),
      controlAttemptLimit_(controlAttemptLimit),
      clock_(clock ? std::move(clock) : Clock(platform::uptimeMilliseconds)) {
    if (outboundChannel != controllerChannel && outboundChannel != hostChannel)
        throw std::invalid_argument("reliable data channel must be 17 or 18");
    if (completedLimit == 0) throw std::invalid_argument("completed limit must be positive");
}

bool ZVReliableDataChannel::send(uint32_t tag, std::vector<Part> parts, Completion completion) {
    if (tag == 0 || parts.empty()) return false;
    uint64_t total = 0;
    bool bulk = false;
    for (const auto& part : parts) {
        if (part.bytes.empty() || part.bytes.size() > maximumMessageBytes) return false;
        total += part.bytes.size();
        bulk = bulk || part.priority == ZVReliablePriority::bulk;
    }
    // Room is counted as what must stay free after the send: bulk leaves the control reserve.
    const uint64_t needed = total + (bulk ? controlReserveBytes : 0);
    if (needed > maximumQueuedBytes) return false;

    std::unique_lock<std::mutex> guard(lock_);
    if (queuedBytes_ + needed > maximumQueuedBytes) {
        roomWanted_ = roomWanted_ == 0 ? needed : std::min(roomWanted_, needed);
        return false;
    }
    uint64_t at = now();
    for (size_t i = 0; i < parts.size(); ++i) {
        auto message = std::make_shared<Outbound>();
        message->messageID = nextMessageID_;
        nextMessageID_ = nextMessageID_ == UINT64_MAX ? 1 : nextMessageID_ + 1;
        message->tag = tag;
        message->data = std::move(parts[i].bytes);
        message->priority = parts[i].priority;
        size_t count = fragmentCount(message->data.size());
        message->acknowledged.assign(count, 0);
        message->sentAt.assign(count, 0);
        message->sending.assign(count, 0);
        message->attempts.assign(count, 0);
        message->firstSentAt.assign(count, 0);
        message->answersAtSend.assign(count, 0);
        message->unacknowledged = count;
        message->enqueuedAt = at;
        if (i + 1 == parts.size()) message->completion = std::move(completion);
        queuedBytes_ += message->data.size();
        (message->priority == ZVReliablePriority::control ? control_ : bulk_).push_back(std::move(message));
    }
    guard.unlock();
    Queued listener;
    {
        std::lock_guard<std::mutex> listening(listenerLock_);
        listener = queued_;
    }
    if (listener) listener();
    return true;
}

bool ZVReliableDataChannel::hasRoomFor(uint64_t bytes, ZVReliablePriority priority) {
    const uint64_t needed = bytes + (priority == ZVReliablePriority::bulk ? controlReserveBytes : 0);
    std::lock_guard<std::mutex> guard(lock_);
    if (queuedBytes_ + needed <= maximumQueuedBytes) return true;
    roomWanted_ = roomWanted_ == 0 ? needed : std::min(roomWanted_, needed);
    return false;
}

void ZVReliableDataChannel::setQueuedListener(Queued listener) {
    std::lock_guard<std::mutex> listening(listenerLock_);
    queued_ = std::move(listener);
}

void ZVReliableDataChannel::setRoomListener(Room listener) {
    std::lock_guard<std::mutex> listening(listenerLock_);
    room_ = std::move(listener);
}

uint64_t ZVReliableDataChannel::retryTimeoutLocked() const {
    uint64_t base;
    if (rttMeasured_) {
        double spread = std::max(double(retryFloorMilliseconds), 4 * rttDeviationMilliseconds_);
        base = std::max<uint64_t>(retryFloorMilliseconds, uint64_t(std::ceil(measuredRTTMilliseconds_ + spread)));
    } else if (roundTripHintMilliseconds_ > 0) {
        base = std::max<uint64_t>(hintedRetryMilliseconds, uint64_t(std::ceil(1.5 * roundTripHintMilliseconds_)));
    } else {
        base = initialRetryMilliseconds;
    }
    // Saturate before shifting: a huge hint must not wrap around.
    base = std::min(base, maximumRetryMilliseconds);
    return std::min(base << retryBackoff_, maximumRetryMilliseconds);
}

uint64_t ZVReliableDataChannel::retryTimeoutMilliseconds() {
    std::lock_guard<std::mutex> guard(lock_);
    return retryTimeoutLocked();
}

void ZVReliableDataChannel::dropAcknowledgedLocked() {
    for (auto* queue : {&control_, &bulk_}) {
        for (auto it = queue->begin(); it != queue->end();) {
            if ((*it)->unacknowledged == 0) {
                queuedBytes_ -= (*it)->data.size();
                (*it)->queued = false;
                // Nothing reads a message's bytes once it is acknowledged whole: pumps encode
                // only under the lease, which the caller holds.
                ZVBufferPool::shared().give(std::move((*it)->data));
                it = queue->erase(it);
            } else {
                ++it;
            }
        }
    }
}

void ZVReliableDataChannel::applyControlAttemptLimitLocked(uint64_t at, std::vector<Completion>& dropped) {
    if (!controlAttemptLimit_) return;
    uint64_t timeout = retryTimeoutLocked();
    for (auto it = control_.begin(); it != control_.end();) {
        auto& message = **it;
        bool stalled = message.progressAt != 0 && message.progressAt <= at &&
                       at - message.progressAt >= controlStallMilliseconds;
        bool exhausted = false;
        for (size_t i = 0; stalled && !exhausted && i < message.fragments(); ++i) {
            exhausted = !message.acknowledged[i] && message.attempts[i] >= *controlAttemptLimit_ &&
                        message.sentAt[i] != 0 && message.sentAt[i] <= at && at - message.sentAt[i] >= timeout;
        }
        if (stalled && exhausted) {
            queuedBytes_ -= message.data.size();
            message.queued = false;
            if (message.completion) dropped.push_back(std::move(message.completion));
            it = control_.erase(it);
        } else {
            ++it;
        }
    }
}

size_t ZVReliableDataChannel::fragmentPayload(const Outbound& message, size_t index, uint8_t* out) const {
    size_t start = index * fragmentBytes;
    size_t length = message.fragmentLength(index);
    FragmentHeader header{message.messageID, message.tag, uint32_t(message.data.size()), uint32_t(start),
                          uint16_t(length), outboundChannel_};
    return encodeFragmentInto(header, ZVByteView(message.data.data() + start, length), out);
}

std::optional<ZVReliableDataChannel::Choice> ZVReliableDataChannel::nextFragmentLocked(
    const std::deque<std::shared_ptr<Outbound>>& list, size_t count, bool newData, uint64_t at) {
    count = std::min(count, list.size());
    // New data first: the peer learns more from a fresh fragment than from a repeat.
    for (size_t m = 0; newData && m < count; ++m) {
        auto& message = *list[m];
        while (message.nextUnsent < message.fragments()) {
            size_t i = message.nextUnsent++;
            if (!message.acknowledged[i] && message.sentAt[i] == 0 && !message.sending[i]) {
                message.sending[i] = 1;
                return Choice{list[m], i, false};
            }
        }
    }
    uint64_t timeout = retryTimeoutLocked();
    for (size_t m = 0; m < count; ++m) {
        auto& message = *list[m];
        size_t spanEnd = message.acknowledgedPrefix + acknowledgementSpan;
        // Below the acknowledged prefix everything is acknowledged; from sentEnd on nothing was sent.
        for (size_t i = message.acknowledgedPrefix; i < message.sentEnd; ++i) {
            if (message.acknowledged[i] || message.sending[i]) continue;
            uint64_t sentAt = message.sentAt[i];
            if (sentAt == 0 || sentAt > at) continue;
            // Past the span the peer's mask cannot report it: wait longer and repeat only once.
            bool beyondSpan = i >= spanEnd;
            if (beyondSpan && message.attempts[i] > 1) continue;
            uint64_t due = beyondSpan ? 3 * timeout : timeout;
            if (at - sentAt < due) continue;
            message.sending[i] = 1;
            // The peer answered since this fragment left, and it is all the message still
            // lacks: the peer holds the message but has not taken it yet (its consumer is busy).
            // Repeating it is how delivery is asked again, not a sign of loss; only silence
            // since the send backs the time-out off.
            bool answered = message.answers != message.answersAtSend[i];
            bool refused = answered && message.unacknowledged == 1;
            if (!refused) retriedFragments_ += 1;
            if (!answered) retryFired_ = true;
            return Choice{list[m], i, true, !refused};
        }
    }
    return std::nullopt;
}

void ZVReliableDataChannel::pump(const SendOperation& sendOperation) {
    // One datagram at a time, stopping at the first refusal.
    pump(BatchSendOperation([&sendOperation](uint8_t type, std::span<const ZVByteView> payloads) {
        size_t sent = 0;
        while (sent < payloads.size() && sendOperation && sendOperation(type, payloads[sent])) ++sent;
        return sent;
    }));
}

void ZVReliableDataChannel::pump(const BatchSendOperation& sendOperation) { pumpSteps(sendOperation, false); }

void ZVReliableDataChannel::pumpIfIdle(const BatchSendOperation& sendOperation) { pumpSteps(sendOperation, true); }

void ZVReliableDataChannel::pumpSteps(const BatchSendOperation& sendOperation, bool onlyIfIdle) {
    // A pump that finds another one sending leaves a wish behind instead of waiting. Whoever
    // holds the lease looks at the wishes after letting go and pumps once more, so a message
    // queued during another pump's sends leaves now, not at its owner's next round.
    if (onlyIfIdle) {
        // One step per wish: what was just queued starts at once, and the owner's pumps, clocked
        // by the acknowledgements, send the rest. A worker that queued a large message goes
        // back to its work instead of becoming the link's sender.
        pumpWanted_.store(true);
        while (pumpWanted_.load()) {
            // The holder looks again when it lets go.
            if (!pumpPass(sendOperation, true, 1, fragmentsPerWorkerStep)) return;
        }
        return;
    }
    pumpPass(sendOperation, false, SIZE_MAX, fragmentsPerBatch);
    while (pumpWanted_.load()) {
        if (!pumpPass(sendOperation, true, SIZE_MAX, fragmentsPerBatch)) return;
    }
}

bool ZVReliableDataChannel::pumpPass(const BatchSendOperation& sendOperation, bool onlyIfIdle, size_t steps,
                                     size_t stepFragments) {
    stepFragments = std::min(stepFragments, fragmentsPerBatch);
    std::vector<Completion> dropped;
    bool roomMade = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        uint64_t at = now();
        if (retryFired_) {
            retryFired_ = false;
            uint64_t timeout = retryTimeoutLocked();
            if (retryBackoffAt_ == 0 || retryBackoffAt_ > at || at - retryBackoffAt_ >= timeout) {
                retryBackoff_ = std::min(retryBackoff_ + 1, maximumRetryBackoff);
                retryBackoffAt_ = std::max<uint64_t>(at, 1);
            }
        }
    }
    size_t controlChosen = 0;
    int bulkChosen = 0;
    bool leaseTaken = false;
    std::array<Choice, fragmentsPerBatch> choices;
    std::array<std::array<uint8_t, fragmentHeaderBytes + fragmentBytes>, fragmentsPerBatch> payloads;
    std::array<ZVByteView, fragmentsPerBatch> views;
    for (size_t step = 0; step < steps; ++step) {
        std::unique_lock<std::mutex> lease(sendLease_, std::defer_lock);
        if (!onlyIfIdle) {
            lease.lock();
        } else if (!lease.try_lock()) {
            leaseTaken = true;
            break;
        }
        // Everything queued so far is seen by the steps of this pass.
        pumpWanted_.store(false);
        std::unique_lock<std::mutex> guard(lock_);
        uint64_t at = now();
        dropAcknowledgedLocked();
        if (bulk_.empty()) {
            closeDeliveryWindowLocked();
            deliveryStartedAt_ = 0;
            deliveryWindowBytes_ = 0;
        }
        applyControlAttemptLimitLocked(at, dropped);
        if (roomWanted_ != 0 && queuedBytes_ + roomWanted_ <= maximumQueuedBytes) {
            roomWanted_ = 0;
            roomMade = true;
        }

        // Up to a batch of fragments under this one hold of the lock, by the same rules as one
        // at a time: control first, then bulk within its settings. Bulk fragments chosen for
        // their first send count against the in-flight limit before they leave.
        size_t chosen = 0;
        uint64_t newBulk = 0;
        while (chosen < stepFragments) {
            std::optional<Choice> choice;
            if (!control_.empty() && controlChosen < controlFragmentsPerPump) {
                // Only the head control message: later ones wait until it is fully acknowledged.
                // When all of its fragments are in flight, bulk may use this pump.
                choice = nextFragmentLocked(control_, 1, true, at);
                if (choice) ++controlChosen;
            }
            if (!choice && !bulk_.empty()) {
                bool limited = bulkBytesPerSecond_ > 0;
                if (limited) {
                    if (bulkTokensAt_ != 0 && bulkTokensAt_ < at) {
                        double ceiling = std::min(double(bulkBytesPerSecond_) / 100 + double(fragmentBytes),
                                                  double(maximumBulkBurstBytes));
                        double refill = double(bulkBytesPerSecond_) * double(at - bulkTokensAt_) / 1000;
                        bulkTokens_ = std::min(ceiling, bulkTokens_ + refill);
                    }
                    bulkTokensAt_ = at;
                }
                bool allowed = !bulkPaused_ && (!limited || bulkTokens_ >= double(fragmentBytes)) &&
                               bulkChosen < bulkFragmentWindow_;
                if (allowed) {
                    bool room = bulkFragmentsInFlight_ + newBulk < bulkFragmentsInFlightLimit;
                    choice = nextFragmentLocked(bulk_, bulk_.size(), room, at);
                    if (choice) {
                        ++bulkChosen;
                        if (!choice->retransmission) ++newBulk;
                        if (limited)
                            bulkTokens_ -= double(fragmentHeaderBytes + choice->message->fragmentLength(choice->index));
                    }
                }
            }
            if (!choice) break;
            choices[chosen++] = std::move(*choice);
        }
        if (chosen == 0) break;

        guard.unlock();
        size_t sent = 0;
        try {
            for (size_t k = 0; k < chosen; ++k) {
                size_t length = fragmentPayload(*choices[k].message, choices[k].index, payloads[k].data());
                views[k] = ZVByteView(payloads[k].data(), length);
            }
            if (sendOperation) sent = std::min(chosen, sendOperation(fragmentPacketType, std::span(views.data(), chosen)));
        } catch (...) {
            // A throwing send is a refusal; the fragments must not stay marked as being sent.
            sent = 0;
        }
        guard.lock();
        at = now();
        for (size_t k = 0; k < chosen; ++k) {
            Choice& choice = choices[k];
            auto& message = *choice.message;
            size_t i = choice.index;
            bool ok = k < sent;
            if (message.queued) {
                message.sending[i] = 0;
                if (ok && !message.acknowledged[i]) {
                    uint64_t stamp = std::max<uint64_t>(at, 1);
                    message.sentAt[i] = stamp;
                    message.sentEnd = std::max(message.sentEnd, i + 1);
                    if (message.firstSentAt[i] == 0) {
                        message.firstSentAt[i] = stamp;
                        if (message.priority == ZVReliablePriority::bulk) bulkFragmentsInFlight_ += 1;
                    }
                    if (message.progressAt == 0) message.progressAt = stamp;
                    message.attempts[i] += 1;
                    message.answersAtSend[i] = message.answers;
                    sentFragments_ += 1;
                    if (message.priority == ZVReliablePriority::bulk && deliveryEligible_ && deliveryStartedAt_ == 0)
                        deliveryStartedAt_ = stamp;
                    if (choice.lossRetry) retransmittedFragments_ += 1;
                }
                if (!ok) message.nextUnsent = std::min(message.nextUnsent, i);
            }
            choice.message.reset();
        }
        if (sent < chosen) break;
    }
    for (auto& completion : dropped) completion(false);
    if (roomMade) {
        Room listener;
        {
            std::lock_guard<std::mutex> listening(listenerLock_);
            listener = room_;
        }
        if (listener) listener();
    }
    return !leaseTaken;
}

void ZVReliableDataChannel::takeRoundTripSampleLocked(uint64_t sentAt, uint64_t at) {
    retryBackoff_ = 0;
    retryBackoffAt_ = 0;
    double rtt = double(at - sentAt);
    path_.update(rtt, at);
    if (rtt != 0 && (minimumRTTMilliseconds_ == 0 || minimumRTTMilliseconds_ > rtt)) minimumRTTMilliseconds_ = rtt;
    if (!rttMeasured_) {
        measuredRTTMilliseconds_ = rtt;
        rttDeviationMilliseconds_ = rtt / 2;
        rttMeasured_ = true;
    } else {
        rttDeviationMilliseconds_ = 0.75 * rttDeviationMilliseconds_ + 0.25 * std::fabs(measuredRTTMilliseconds_ - rtt);
        measuredRTTMilliseconds_ = 0.875 * measuredRTTMilliseconds_ + 0.125 * rtt;
    }
}

void ZVReliableDataChannel::receiveAcknowledgement(ZVByteView payload) {
    auto acknowledgement = decodeAcknowledgement(payload);
    if (!acknowledgement || acknowledgement->messageID == 0 || acknowledgement->channel != outboundChannel_) return;

    Completion completion;
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::shared_ptr<Outbound> found;
        for (auto* queue : {&control_, &bulk_}) {
            for (auto& message : *queue) {
                if (message->messageID == acknowledgement->messageID) {
                    found = message;
                    break;
                }
            }
            if (found) break;
        }
        if (!found) return;
        auto& message = *found;
        uint64_t at = now();
        size_t count = message.fragments();
        size_t spanEnd = message.acknowledgedPrefix + acknowledgementSpan;
        size_t n = std::min<size_t>(acknowledgement->prefix, count);
        uint64_t latestFirstSend = 0, latestUnambiguous = 0, latestUnheld = 0;
        uint64_t bulkBytesBefore = acknowledgedBulkBytes_;
        const uint32_t answersBefore = message.answers;
        bool passedOver = false;
        message.answers += 1;

        auto acknowledge = [&](size_t i) {
            if (message.acknowledged[i]) return;
            message.acknowledged[i] = 1;
            message.unacknowledged -= 1;
            acknowledgedFragments_ += 1;
            message.progressAt = std::max<uint64_t>(at, 1);
            uint64_t first = message.firstSentAt[i];
            if (first != 0 && message.priority == ZVReliablePriority::bulk) bulkFragmentsInFlight_ -= 1;
            if (first == 0 || first > at) return;
            if (message.priority == ZVReliablePriority::bulk) acknowledgedBulkBytes_ += message.fragmentLength(i);
            latestFirstSend = std::max(latestFirstSend, first);
            if (answersBefore != message.answersAtSend[i]) passedOver = true;
            // A fragment sent once gives an honest sample; after a repeat we cannot tell which
            // copy the peer saw.
            if (i < spanEnd && message.attempts[i] == 1) {
                latestUnambiguous = std::max(latestUnambiguous, first);
                if (answersBefore == message.answersAtSend[i]) latestUnheld = std::max(latestUnheld, first);
            }
        };
        // Below the prefix acknowledged before everything is acknowledged already.
        for (size_t i = message.acknowledgedPrefix; i < n; ++i) acknowledge(i);
        for (size_t j = 0; j < 64; ++j) {
            // Bits naming fragments past the end of the message are the peer's mistake or
            // malice; they must not index past the per-fragment state.
            if (!(acknowledgement->mask & (uint64_t(1) << j)) || n + j >= count) continue;
            acknowledge(n + j);
        }
        message.acknowledgedPrefix = std::max(message.acknowledgedPrefix, n);

        // The answer that completes a message comes after the peer's consumer took it. A
        // fragment an earlier answer passed over was held there until the consumer's work
        // finished: its acknowledgement measures that work, not the path.
        if (message.unacknowledged == 0 && passedOver) {
            latestUnambiguous = latestUnheld;
            latestFirstSend = 0;
        }
        uint64_t sampleAt = latestUnambiguous != 0 ? latestUnambiguous : (!rttMeasured_ ? latestFirstSend : 0);
        // A one-fragment message whose delivery the peer refused is answered with an
        // acknowledgement that names nothing; sent once, its fragment is what that answer
        // replies to, so it is as honest a sample as any acknowledged fragment. Without it such
        // messages never measure the path and their repeats back off to the longest time-out.
        if (sampleAt == 0 && count == 1 && !message.acknowledged[0] && message.attempts[0] == 1 &&
            !message.refusalSampled && message.firstSentAt[0] != 0 && message.firstSentAt[0] <= at) {
            sampleAt = message.firstSentAt[0];
            message.refusalSampled = true;
        }
        if (sampleAt != 0) takeRoundTripSampleLocked(sampleAt, at);

        if (acknowledgedBulkBytes_ > bulkBytesBefore) {
            deliveryObservedAt_ = at;
            if (deliveryEligible_ && deliveryStartedAt_ != 0 && deliveryStartedAt_ <= at)
                deliveryWindowBytes_ += acknowledgedBulkBytes_ - bulkBytesBefore;
        }
        if (message.unacknowledged == 0) {
            closeDeliveryWindowLocked();
            completion = std::move(message.completion);
            message.completion = nullptr;
        }
    }
    if (completion) completion(true);
}

void ZVReliableDataChannel::closeDeliveryWindowLocked() {
    if (!deliveryEligible_ || deliveryStartedAt_ == 0 || deliveryObservedAt_ < deliveryStartedAt_) return;
    if (deliveryWindowBytes_ < minimumDeliveryWindowBytes) return;
    uint64_t duration = deliveryObservedAt_ - deliveryStartedAt_;
    // A window shorter than the path's round trip measures the burst, not the path.
    if (double(duration) < std::ceil(std::max(path_.floorMilliseconds, 250.0))) return;
    uint64_t rate = deliveryWindowBytes_ * 1000 / duration;
    bool recent = deliveryValidatedAt_ != 0 && deliveryValidatedAt_ <= deliveryObservedAt_ &&
                  deliveryObservedAt_ - deliveryValidatedAt_ <= deliveryValidityMilliseconds;
    if (recent) {
        uint64_t old = measuredBulkBytesPerSecond_;
        if (rate >= old - old / 5) deliveryValidatedAt_ = deliveryObservedAt_;
        measuredBulkBytesPerSecond_ = std::max(old, rate);
    } else {
        measuredBulkBytesPerSecond_ = rate;
        deliveryValidatedAt_ = deliveryObservedAt_;
    }
    deliveryStartedAt_ = deliveryObservedAt_;
    deliveryWindowBytes_ = 0;
}

void ZVReliableDataChannel::reset() {
    std::lock_guard<std::mutex> lease(sendLease_);
    std::lock_guard<std::mutex> guard(lock_);
    for (auto* queue : {&control_, &bulk_}) {
        for (auto& message : *queue) message->queued = false;
        queue->clear();
    }
    incoming_.clear();
    incomingBytes_ = 0;
    completed_.clear();
    completedOrder_.clear();
    queuedBytes_ = 0;
    roomWanted_ = 0;  // the owner's reset starts its senders over anyway
    clearBulkSettingsLocked();
    bulkTokens_ = 0;
    bulkTokensAt_ = 0;
    rttMeasured_ = false;
    rttDeviationMilliseconds_ = 0;
    measuredRTTMilliseconds_ = 0;
    minimumRTTMilliseconds_ = 0;
    retryBackoff_ = 0;
    retryFired_ = false;
    retryBackoffAt_ = 0;
    sentFragments_ = acknowledgedFragments_ = retriedFragments_ = retransmittedFragments_ = 0;
    bulkFragmentsInFlight_ = 0;
    acknowledgedBulkBytes_ = 0;
    measuredBulkBytesPerSecond_ = 0;
    deliveryStartedAt_ = deliveryWindowBytes_ = deliveryObservedAt_ = deliveryValidatedAt_ = 0;
    path_ = ZVPathRoundTrip{};
}

ZVReliableDataChannel::Statistics ZVReliableDataChannel::statistics() {
    std::lock_guard<std::mutex> guard(lock_);
    uint64_t at = now();
    uint64_t timeout = retryTimeoutLocked();
    Statistics result;
    result.queuedMessages = control_.size() + bulk_.size();
    result.incomingMessages = incoming_.size();
    result.queuedBytes = queuedBytes_;
    for (auto* queue : {&control_, &bulk_}) {
        for (auto& message : *queue) {
            for (size_t i = 0; i < message->fragments(); ++i) {
                uint64_t sentAt = message->sentAt[i];
                if (!message->acknowledged[i] && sentAt != 0 && (sentAt > at || at - sentAt <= timeout))
                    result.fragmentsInFlight += 1;
            }
        }
    }
    return result;
}

ZVReliablePressureSnapshot ZVReliableDataChannel::pressureSnapshot() {
    std::lock_guard<std::mutex> guard(lock_);
    uint64_t at = now();
    closeDeliveryWindowLocked();
    ZVReliablePressureSnapshot snapshot;
    snapshot.sentFragments = sentFragments_;
    snapshot.acknowledgedFragments = acknowledgedFragments_;
    snapshot.retriedFragments = retriedFragments_;
    snapshot.retransmittedFragments = retransmittedFragments_;
    snapshot.measuredRTTMilliseconds = measuredRTTMilliseconds_;
    snapshot.minimumRTTMilliseconds = minimumRTTMilliseconds_;
    snapshot.rttDeviationMilliseconds = rttDeviationMilliseconds_;
    snapshot.reliableQueueDepth = control_.size() + bulk_.size();
    uint64_t oldestEnqueue = 0, oldestControlSend = 0;
    for (auto* queue : {&control_, &bulk_}) {
        for (auto& message : *queue) {
            if (oldestEnqueue == 0 || message->enqueuedAt < oldestEnqueue) oldestEnqueue = message->enqueuedAt;
        }
    }
    for (auto& message : control_) {
        for (uint64_t first : message->firstSentAt) {
            if (first != 0 && (oldestControlSend == 0 || first < oldestControlSend)) oldestControlSend = first;
        }
    }
    bool anyQueued = snapshot.reliableQueueDepth > 0;
    snapshot.oldestReliableItemMilliseconds = anyQueued && oldestEnqueue <= at ? clampAge(at - oldestEnqueue) : 0;
    snapshot.oldestControlItemMilliseconds =
        oldestControlSend != 0 && oldestControlSend <= at ? clampAge(at - oldestControlSend) : 0;
    snapshot.queuedBytes = queuedBytes_;
    snapshot.bulkActive = !bulk_.empty();
    snapshot.path = path_;
    snapshot.pathSampleAgeMilliseconds =
        path_.samples > 0 && path_.lastSampleAt <= at ? clampAge(at - path_.lastSampleAt) : 0;
    snapshot.acknowledgedBulkBytes = acknowledgedBulkBytes_;
    bool validated = deliveryValidatedAt_ != 0 && deliveryValidatedAt_ <= at &&
                     at - deliveryValidatedAt_ <= deliveryValidityMilliseconds;
    snapshot.measuredBulkBytesPerSecond = validated ? measuredBulkBytesPerSecond_ : 0;
    return snapshot;
}

ZVReliableDataChannel::BulkSettings ZVReliableDataChannel::bulkSettings() {
    std::lock_guard<std::mutex> guard(lock_);
    return BulkSettings{bulkFragmentWindow_, bulkMediaActive_, bulkPaused_, bulkReason_, bulkBytesPerSecond_};
}

std::string ZVReliableDataChannel::qosEventLine(int fragmentWindow, bool mediaActive, bool paused,
                                                std::string_view reason, uint64_t queuedBytes) {
    // The reason is one of media pressure's fixed words, so it needs no escaping.
    std::string line = "{\"type\":\"reliable-data-qos\",\"queuedBytes\":" + std::to_string(queuedBytes) +
                       ",\"fragmentWindow\":" + std::to_string(fragmentWindow) +
                       ",\"mediaActive\":" + (mediaActive ? "true" : "false") +
                       ",\"paused\":" + (paused ? "true" : "false") + ",\"reason\":\"";
    line += reason;
    line += "\"}";
    return line;
}

void ZVReliableDataChannel::setRoundTripHint(double milliseconds) {
    std::lock_guard<std::mutex> guard(lock_);
    roundTripHintMilliseconds_ = std::isfinite(milliseconds) ? std::max(milliseconds, 0.0) : 0.0;
}

void ZVReliableDataChannel::applyBulkDecision(int fragmentWindow, bool mediaActive, bool paused,
                                              std::string_view reason, uint64_t bytesPerSecond) {
    std::lock_guard<std::mutex> guard(lock_);
    bulkMediaActive_ = mediaActive;
    bulkPaused_ = paused;
    bulkFragmentWindow_ = std::clamp(fragmentWindow, 1, 4096);
    bulkReason_ = std::string(reason);
    if (paused || bytesPerSecond != 0) {
        // A throttled transfer says nothing about what the path could carry.
        deliveryEligible_ = false;
        deliveryStartedAt_ = 0;
        deliveryWindowBytes_ = 0;
        if (bytesPerSecond != 0 && bulkBytesPerSecond_ == 0) {
            bulkTokens_ = double(fragmentBytes);
            bulkTokensAt_ = std::max<uint64_t>(now(), 1);
        }
    } else {
        deliveryEligible_ = reason == "automatic";
        if (!deliveryEligible_) {
            deliveryStartedAt_ = 0;
            deliveryWindowBytes_ = 0;
        }
    }
    bulkBytesPerSecond_ = bytesPerSecond;
}

void ZVReliableDataChannel::clearBulkSettingsLocked() {
    bulkFragmentWindow_ = normalFragmentWindow;
    bulkMediaActive_ = false;
    bulkPaused_ = false;
    bulkReason_ = "automatic";
    bulkBytesPerSecond_ = 0;
    deliveryEligible_ = true;
}

void ZVReliableDataChannel::resetBulkSettings() {
    std::lock_guard<std::mutex> guard(lock_);
    clearBulkSettingsLocked();
}

}  // namespace corvessa
