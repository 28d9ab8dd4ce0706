#pragma once
// The parent's punch commands as parsed from their lines: "ZV_PUNCH" bursts to listed
// endpoints, and the candidate-port forms "ZV_PUNCH_RANGE" / "ZV_PUNCH_DUAL".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "peerlink/ZVPeerEndpoint.h"

namespace corvessa {

struct ZVHostPunchCommand {
    std::string requestID;
    std::vector<ZVIPv4Endpoint> endpoints;  // 1 to 4, no repeats
};

struct ZVHostPortHint {
    uint16_t port = 0;
    std::optional<uint16_t> alternate;
    std::optional<uint16_t> mapped;
    bool operator==(const ZVHostPortHint&) const = default;
};

struct ZVHostNatPunchCommand {
    std::string requestID;
    ZVIPv4Endpoint remote;
    std::optional<ZVHostPortHint> localHint;  // absent when the local port is 0
    ZVHostPortHint remoteHint;
    std::vector<std::string> allowedAddresses;
    bool enabled = false;
    std::string scopeToken;  // as written, "-" included
    bool dual = false;
    std::optional<int32_t> startOffsetMs;  // dual form only
    std::optional<uint64_t> writtenAtMs;   // dual form only
};

}  // namespace corvessa
