#pragma once
// What the channels need of the link: one sealed datagram out, with the applications' usual send
// options (preferred native sibling when there is one, else the primary path). The transport
// implements it; tests put a lossy in-process link in its place.
#include <cstdint>

#include "common/Bytes.h"
#include "peerlink/ZVWireError.h"

namespace corvessa {

class ZVDatagramSender {
public:
    virtual ~ZVDatagramSender() = default;
    // Throws ZVWireError when the datagram could not be handed to the link.
    virtual void sendApplicationDatagram(uint8_t type, ZVByteView payload) = 0;
};

}  // namespace corvessa
