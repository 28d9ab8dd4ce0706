// The receiving half of the reliable data channel: reassembly, acknowledgements and delivery.
#include <algorithm>
#include <cstring>
#include <optional>

#include "common/ZVBufferPool.h"
#include "peerlink/ZVReliableDataChannel.h"

namespace corvessa {

using namespace reliabledata;

namespace {
constexpr size_t acknowledgedBatch = 8;
constexpr uint64_t acknowledgementDelayMilliseconds = 10;
}  // namespace

void ZVReliableDataChannel::sendAcknowledgement(uint64_t messageID, uint32_t prefix, uint64_t mask, uint8_t channel,
                                                const SendOperation& sendOperation) {
    if (!sendOperation) return;
    ZVBytes payload = encodeAcknowledgement(Acknowledgement{messageID, prefix, mask, channel});
    try {
        (void)sendOperation(acknowledgementPacketType, payload);
    } catch (...) {
        // A lost acknowledgement is repaired by the next one.
    }
}

void ZVReliableDataChannel::receiveFragment(ZVByteView payload, const DeliveryOperation& deliver,
                                            const SendOperation& sendOperation) {
    auto header = decodeFragment(payload);
    if (!header) return;
    const IncomingKey key{header->messageID, header->channel};
    const size_t slots = fragmentCount(header->totalBytes);
    const size_t slot = header->offset / fragmentBytes;
    const ZVByteView bytes = payload.subspan(fragmentHeaderBytes);

    std::unique_lock<std::mutex> guard(lock_);
    if (completed_.count(key)) {
        // Our acknowledgement was lost: say again that everything arrived.
        guard.unlock();
        sendAcknowledgement(key.messageID, uint32_t(slots), 0, key.channel, sendOperation);
        return;
    }
    auto found = incoming_.find(key);
    std::shared_ptr<Incoming> entry;
    if (found == incoming_.end()) {
        if (incomingBytes_ + header->totalBytes > maximumIncomingBytes) return;
        entry = std::make_shared<Incoming>();
        entry->tag = header->tag;
        entry->totalBytes = header->totalBytes;
        // Every byte is written by a fragment before the message is complete: each slot's
        // length is checked against the slot, and only whole messages are offered.
        entry->data = ZVBufferPool::shared().take(header->totalBytes);
        entry->received.assign(slots, 0);
        incoming_.emplace(key, entry);
        incomingBytes_ += header->totalBytes;
    } else {
        entry = found->second;
    }
    if (entry->tag != header->tag || entry->totalBytes != header->totalBytes || entry->received.size() != slots) return;
    // Complete and being offered on another thread: that offer answers the peer.
    if (entry->delivering) return;

    bool fresh = !entry->received[slot];
    if (fresh) {
        std::memcpy(entry->data.data() + header->offset, bytes.data(), bytes.size());
        entry->received[slot] = 1;
        entry->receivedBytes += bytes.size();
        entry->receivedFragments += 1;
        entry->held = false;
        while (entry->receivedPrefix < slots && entry->received[entry->receivedPrefix]) ++entry->receivedPrefix;
    }

    bool triedDelivery = false, delivered = false;
    if (entry->receivedBytes == entry->totalBytes) {
        triedDelivery = true;
        bool gone = false;
        delivered = offerLocked(guard, key, entry, deliver, gone);
        if (gone) return;  // reset or replaced meanwhile
        if (fresh && !delivered) {
            // Not taken: the message counts as incomplete until this fragment comes again, or
            // until the consumer says its work finished. The bytes stay where they are.
            entry->received[slot] = 0;
            entry->receivedBytes -= bytes.size();
            entry->receivedFragments -= 1;
            entry->receivedPrefix = std::min(entry->receivedPrefix, slot);
            entry->held = true;
        }
    }

    const uint32_t prefix = uint32_t(entry->receivedPrefix);
    uint64_t mask = 0;
    for (size_t j = 1; j < 64 && prefix + j < slots; ++j) {
        if (entry->received[prefix + j]) mask |= uint64_t(1) << j;
    }

    uint64_t at = now();
    if (fresh && !triedDelivery) {
        // Fragments in quick succession share one acknowledgement per batch.
        bool fewNew = entry->acknowledgedFragments + acknowledgedBatch > entry->receivedFragments;
        bool recent = entry->lastAckAt != 0 && entry->lastAckAt <= at &&
                      at - entry->lastAckAt < acknowledgementDelayMilliseconds;
        if (fewNew && recent) return;
    }
    entry->acknowledgedFragments = entry->receivedFragments;
    entry->lastAckAt = std::max<uint64_t>(at, 1);

    if (delivered) {
        rememberDeliveredLocked(key, *entry);
        ZVBufferPool::shared().give(std::move(entry->data));
    }
    guard.unlock();
    sendAcknowledgement(key.messageID, prefix, mask, key.channel, sendOperation);
}

bool ZVReliableDataChannel::offerLocked(std::unique_lock<std::mutex>& guard, const IncomingKey& key,
                                        const std::shared_ptr<Incoming>& entry, const DeliveryOperation& deliver,
                                        bool& gone) {
    // While delivering, the entry's bytes are not written: its fragments are dropped.
    entry->delivering = true;
    bool delivered = false;
    do {
        entry->offerAgain = false;
        guard.unlock();
        try {
            delivered = deliver && deliver(entry->tag, entry->data);
        } catch (...) {
            delivered = false;
        }
        guard.lock();
        auto again = incoming_.find(key);
        if (again == incoming_.end() || again->second != entry) {
            gone = true;
            return false;
        }
    } while (!delivered && entry->offerAgain);
    entry->delivering = false;
    return delivered;
}

void ZVReliableDataChannel::rememberDeliveredLocked(const IncomingKey& key, const Incoming& entry) {
    completed_.insert(key);
    completedOrder_.push_back(key);
    while (completedOrder_.size() > completedLimit_) {
        completed_.erase(completedOrder_.front());
        completedOrder_.pop_front();
    }
    incomingBytes_ -= entry.totalBytes;
    incoming_.erase(key);
}

bool ZVReliableDataChannel::deliverHeld(uint32_t tag, ZVByteView message, const DeliveryOperation& deliver,
                                        const SendOperation& sendOperation) {
    std::unique_lock<std::mutex> guard(lock_);
    std::optional<IncomingKey> key;
    std::shared_ptr<Incoming> entry;
    for (auto& [candidateKey, candidate] : incoming_) {
        if (candidate->tag != tag || candidate->totalBytes != message.size()) continue;
        if (!candidate->held && !candidate->delivering) continue;
        if (std::memcmp(candidate->data.data(), message.data(), message.size()) != 0) continue;
        key = candidateKey;
        entry = candidate;
        break;
    }
    if (!entry) return false;
    if (entry->delivering) {
        // Its offer is under way and may have been refused just before the work finished.
        entry->offerAgain = true;
        return false;
    }
    bool gone = false;
    bool delivered = offerLocked(guard, *key, entry, deliver, gone);
    if (gone || !delivered) return false;
    const uint32_t slots = uint32_t(entry->received.size());
    rememberDeliveredLocked(*key, *entry);
    ZVBufferPool::shared().give(std::move(entry->data));
    guard.unlock();
    // The same answer a late repeat of a delivered message gets: everything arrived.
    sendAcknowledgement(key->messageID, slots, 0, key->channel, sendOperation);
    return true;
}

}  // namespace corvessa
