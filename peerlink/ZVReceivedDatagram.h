#pragma once
// One opened datagram as the link hands it up to a program's receive loop.
#include <cstdint>
#include <optional>

#include "common/Bytes.h"
#include "peerlink/ZVPeerEndpoint.h"

namespace corvessa {

struct ZVReceivedDatagram {
    uint8_t type = 0;
    ZVBytes payload;
    uint64_t sequence = 0;
    bool reflexive = false;  // controller only: the source differs from the configured peer
    std::optional<ZVIPv4Endpoint> source;
    std::optional<ZVIPv6Endpoint> nativeSource;
    uint32_t nativePathEpoch = 0;
    std::optional<ZVIPv6Endpoint> nativeLocalDestination;
};

enum class ZVReceiveRejection { addressMismatch, authentication };

}  // namespace corvessa
