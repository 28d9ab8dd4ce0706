#pragma once
// The reliable data acknowledgements a receive loop builds while it works through datagrams
// already read from the socket, kept and sent together once the last of those is handled or
// when four are kept. The peer's sender then wakes once for all of them and refills its
// window in one run, instead of once per acknowledgement. Every acknowledgement the channel
// builds leaves, unchanged and in order; only the moment it leaves moves, by the time the loop
// takes for the datagrams it already holds.
//
// Used by one receive loop at a time; not thread-safe.
#include <array>
#include <cstddef>
#include <cstdint>

#include "peerlink/ZVReliableDataChannel.h"
#include "peerlink/ZVReliableDataWire.h"

namespace corvessa {

class ZVAcknowledgementBatch {
public:
    // Four acknowledgements stand for 32 fragments (one per 8), a quarter of what the sender
    // keeps in flight: it refills while this side still has three quarters to work through,
    // rather than waiting until this side has emptied what it read.
    static constexpr size_t capacity = 4;

    explicit ZVAcknowledgementBatch(ZVReliableDataChannel::BatchSendOperation send);

    // The send operation to give the channel's receiveFragment: keeps acknowledgements (sending
    // the batch when it is full) and sends anything else at once, after what it kept.
    ZVReliableDataChannel::SendOperation operation();
    // Sends what is kept, in one call of the send operation.
    void flush();
    size_t pending() const { return count_; }

private:
    bool keep(uint8_t type, ZVByteView payload);

    ZVReliableDataChannel::BatchSendOperation send_;
    std::array<std::array<uint8_t, reliabledata::acknowledgementBytes>, capacity> payloads_{};
    size_t count_ = 0;
};

}  // namespace corvessa
