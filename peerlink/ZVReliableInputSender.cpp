#include "peerlink/ZVReliableInputSender.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "common/LittleEndian.h"
#include "platform/Clock.h"

namespace corvessa {

namespace {
constexpr uint64_t kEarlyInterval = 20;   // ms between the first eight sends
constexpr uint64_t kLateInterval = 100;   // ms between later sends
constexpr uint32_t kEarlyAttempts = 8;
}  // namespace

ZVReliableInputSender::ZVReliableInputSender(ZVDatagramSender& transport, Clock clock)
    : transport_(transport), clock_(clock ? std::move(clock) : Clock(platform::continuousMilliseconds)) {}

bool ZVReliableInputSender::requiresReliability(ZVByteView record) {
    if (record.size() != kRecordBytes) return false;
    switch (loadLE32(record.data())) {
        case 1: case 2: case 3: case 5: case 7: return true;
        case 4: return (record[13] & 1) != 0;
        default: return false;
    }
}

void ZVReliableInputSender::send(uint8_t type, ZVByteView payload, bool& failed) {
    try {
        transport_.sendApplicationDatagram(type, payload);
    } catch (const ZVWireError&) {
        failed = true;
    }
}

bool ZVReliableInputSender::submit(ZVByteView record) {
    if (record.size() != kRecordBytes) return false;
    {
        std::unique_lock<std::mutex> guard(lock_);
        if (suspended_) return false;
        if (!requiresReliability(record)) {
            guard.unlock();
            bool failed = false;
            send(kUnnumberedType, record, failed);
            return !failed;
        }
        if (pending_.size() >= kCapacity) return false;
        const uint32_t sequence = nextSequence_;
        nextSequence_ = sequence == 0xFFFFFFFFu ? 1 : sequence + 1;
        Item item;
        item.sequence = sequence;
        std::memcpy(item.message, record.data(), kRecordBytes);
        item.enqueuedAt = clock_();
        pending_[sequence] = item;
        order_.push_back(sequence);
    }
    pump();
    return true;
}

void ZVReliableInputSender::pump() {
    const uint64_t now = clock_();
    std::vector<std::array<uint8_t, 4 + kRecordBytes>> due;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const size_t look = std::min(order_.size(), restarting_ ? size_t(1) : kWindow);
        for (size_t i = 0; i < look; ++i) {
            auto found = pending_.find(order_[i]);
            if (found == pending_.end()) continue;  // an acknowledged hole still takes its place
            Item& item = found->second;
            const uint64_t interval = item.attempts < kEarlyAttempts ? kEarlyInterval : kLateInterval;
            if (item.sent && !(now >= item.lastSent && now - item.lastSent >= interval)) continue;
            if (item.attempts != 0) ++retryAttempts_;
            ++sentAttempts_;
            item.sent = true;
            item.lastSent = now;
            ++item.attempts;
            auto& payload = due.emplace_back();
            storeLE32(payload.data(), item.sequence);
            std::memcpy(payload.data() + 4, item.message, kRecordBytes);
        }
    }
    bool failed = false;  // a failed send waits for its next interval like a sent one
    for (const auto& payload : due) send(kNumberedType, payload, failed);
}

void ZVReliableInputSender::receiveAcknowledgement(ZVByteView payload) {
    if (payload.size() != 4) return;
    const uint32_t sequence = loadLE32(payload.data());
    {
        std::lock_guard<std::mutex> guard(lock_);
        pending_.erase(sequence);
        if (sequence == 1) restarting_ = false;
        while (!order_.empty() && !pending_.contains(order_.front())) order_.pop_front();
    }
    pump();
}

void ZVReliableInputSender::resetLocked() {
    pending_.clear();
    order_.clear();
    nextSequence_ = 1;
    sentAttempts_ = 0;
    retryAttempts_ = 0;
    restarting_ = true;
}

void ZVReliableInputSender::reset() {
    std::lock_guard<std::mutex> guard(lock_);
    resetLocked();
}

void ZVReliableInputSender::setSuspended(bool suspended) {
    std::lock_guard<std::mutex> guard(lock_);
    suspended_ = suspended;
}

void ZVReliableInputSender::suspendAndReset() {
    std::lock_guard<std::mutex> guard(lock_);
    suspended_ = true;
    resetLocked();
}

void ZVReliableInputSender::setNextSequenceForTesting(uint32_t next) {
    std::lock_guard<std::mutex> guard(lock_);
    nextSequence_ = next;
}

ZVReliableInputSender::Snapshot ZVReliableInputSender::snapshot() {
    const uint64_t now = clock_();
    std::lock_guard<std::mutex> guard(lock_);
    Snapshot result;
    result.pending = pending_.size();
    result.sentAttempts = sentAttempts_;
    result.retryAttempts = retryAttempts_;
    if (!pending_.empty()) {
        uint64_t oldest = UINT64_MAX;
        for (const auto& [sequence, item] : pending_) oldest = std::min(oldest, item.enqueuedAt);
        const uint64_t age = now > oldest ? now - oldest : 0;
        result.oldestAgeMilliseconds = uint32_t(std::min<uint64_t>(age, 0xFFFFFFFFu));
    }
    return result;
}

}  // namespace corvessa
