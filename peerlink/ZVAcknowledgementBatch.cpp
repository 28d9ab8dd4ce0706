#include "peerlink/ZVAcknowledgementBatch.h"

#include <cstring>
#include <span>
#include <utility>

namespace corvessa {

using namespace reliabledata;

ZVAcknowledgementBatch::ZVAcknowledgementBatch(ZVReliableDataChannel::BatchSendOperation send)
    : send_(std::move(send)) {}

ZVReliableDataChannel::SendOperation ZVAcknowledgementBatch::operation() {
    return [this](uint8_t type, ZVByteView payload) { return keep(type, payload); };
}

bool ZVAcknowledgementBatch::keep(uint8_t type, ZVByteView payload) {
    if (type != acknowledgementPacketType || payload.size() != acknowledgementBytes) {
        flush();
        return send_ && send_(type, std::span<const ZVByteView>(&payload, 1)) == 1;
    }
    std::memcpy(payloads_[count_].data(), payload.data(), acknowledgementBytes);
    if (++count_ == capacity) flush();
    return true;
}

void ZVAcknowledgementBatch::flush() {
    if (count_ == 0) return;
    std::array<ZVByteView, capacity> views;
    for (size_t i = 0; i < count_; ++i) views[i] = ZVByteView(payloads_[i].data(), acknowledgementBytes);
    const size_t count = std::exchange(count_, 0);
    if (!send_) return;
    try {
        (void)send_(acknowledgementPacketType, std::span<const ZVByteView>(views.data(), count));
    } catch (...) {
        // A lost acknowledgement is repaired by the next one, or by the answer to a repeat.
    }
}

}  // namespace corvessa
