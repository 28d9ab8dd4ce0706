#include "host/app/ZVReliableInputReceiver.h"

#include <cstring>

#include "common/LittleEndian.h"
#include "platform/Clock.h"

namespace corvessa {

ZVReliableInputReceiver::ZVReliableInputReceiver(ZVDatagramSender& transport, Clock clock)
    : transport_(transport), clock_(clock ? std::move(clock) : Clock(platform::continuousMilliseconds)) {}

bool ZVReliableInputReceiver::isResendOfFirst(const Record& record, uint64_t now) const {
    // The sender repeats record 1 until our acknowledgement reaches it, so copies of it may
    // still arrive after later records. A controller that started numbering again needs at
    // least three seconds of silence before it reconnects, so a copy within the horizon that
    // matches byte for byte is a resend.
    return firstRecord_ && *firstRecord_ == record && now >= firstDeliveredAt_ &&
           now - firstDeliveredAt_ < kResendHorizonMilliseconds;
}

std::vector<ZVReliableInputReceiver::Record> ZVReliableInputReceiver::accept(ZVByteView payload) {
    std::vector<Record> delivered;
    if (payload.size() != kPayloadBytes) return delivered;
    const uint32_t sequence = loadLE32(payload.data());
    Record record;
    std::memcpy(record.data(), payload.data() + 4, record.size());
    const uint64_t now = clock_();
    {
        std::lock_guard<std::mutex> guard(lock_);
        uint32_t ahead = sequence - expected_;
        if (int32_t(ahead) < 0 && sequence == 1 && !isResendOfFirst(record, now)) {
            resetLocked();  // the controller numbers from 1 again
            ahead = 0;
        }
        if (int32_t(ahead) >= 0) {
            if (ahead > kWindow) return delivered;  // too far ahead: no answer, it comes again
            pending_.try_emplace(sequence, record);
            for (auto found = pending_.find(expected_); found != pending_.end(); found = pending_.find(expected_)) {
                if (expected_ == 1) {
                    firstRecord_ = found->second;
                    firstDeliveredAt_ = now;
                }
                delivered.push_back(found->second);
                pending_.erase(found);
                expected_ = expected_ == 0xFFFFFFFFu ? 1 : expected_ + 1;
            }
        }
    }
    // Old or new, the controller stops resending once it hears of it.
    try {
        transport_.sendApplicationDatagram(kAcknowledgementType, payload.first(4));
    } catch (const ZVWireError&) {
        // The controller resends and we answer again.
    }
    return delivered;
}

void ZVReliableInputReceiver::resetLocked() {
    expected_ = 1;
    pending_.clear();
    firstRecord_.reset();
    firstDeliveredAt_ = 0;
}

void ZVReliableInputReceiver::reset() {
    std::lock_guard<std::mutex> guard(lock_);
    resetLocked();
}

uint32_t ZVReliableInputReceiver::expected() const {
    std::lock_guard<std::mutex> guard(lock_);
    return expected_;
}

void ZVReliableInputReceiver::setExpectedForTesting(uint32_t expected) {
    std::lock_guard<std::mutex> guard(lock_);
    expected_ = expected;
}

}  // namespace corvessa
