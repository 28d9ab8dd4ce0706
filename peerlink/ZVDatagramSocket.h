#pragma once
// The link's UDP sockets: one dual-stack IPv6 socket per path, and the one-datagram send with an
// optional source address.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/Bytes.h"
#include "peerlink/ZVPeerEndpoint.h"

namespace corvessa {

struct ZVOpenedSocket {
    int descriptor = -1;
    uint16_t boundPort = 0;
};

// A dual-stack UDP socket with packet information, 256 KiB buffers and the receive timeout,
// bound to the port and bind address ("auto" or empty: ::; dotted IPv4: its mapped address,
// 0.0.0.0 staying ::; else an IPv6 literal). Throws socketFailure or resolveFailure(bindAddress).
ZVOpenedSocket openDatagramSocket(uint16_t port, int receiveTimeoutMs, const std::string& bindAddress);

// One datagram to the destination, from the given local IPv6 address when one is passed.
// None when the whole datagram was written, else errno (Linux numbering).
std::optional<int> sendDatagramBytes(ZVByteView bytes, int descriptor, int flags,
                                     const std::array<uint8_t, 16>* source, const ZVUDPAddress& destination);

// Closes a descriptor when it is not negative.
void closeDescriptor(int descriptor);

}  // namespace corvessa
