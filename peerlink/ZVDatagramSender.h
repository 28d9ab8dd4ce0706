#pragma once
// What the channels need of the link: sealed datagrams out, with the applications' usual send
// options (preferred native sibling when there is one, else the primary path). The transport
// implements it; tests put a lossy in-process link in its place.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/Bytes.h"
#include "peerlink/ZVWireError.h"

namespace corvessa {

// How far a run of datagrams got: the first `sent` were handed to the link, and `error` says
// why the next one was not (none when all were).
struct ZVBatchSendOutcome {
    size_t sent = 0;
    std::optional<ZVWireError> error;
};

class ZVDatagramSender {
public:
    virtual ~ZVDatagramSender() = default;
    // Throws ZVWireError when the datagram could not be handed to the link.
    virtual void sendApplicationDatagram(uint8_t type, ZVByteView payload) = 0;
    // The payloads as consecutive datagrams of one type, in order; stops at the first failure.
    virtual ZVBatchSendOutcome sendApplicationDatagrams(uint8_t type, std::span<const ZVByteView> payloads) {
        ZVBatchSendOutcome outcome;
        for (ZVByteView payload : payloads) {
            try {
                sendApplicationDatagram(type, payload);
            } catch (const ZVWireError& error) {
                outcome.error = error;
                return outcome;
            }
            ++outcome.sent;
        }
        return outcome;
    }
};

}  // namespace corvessa
