#pragma once
// The parent's observed-address and punch-plan commands as the controller parsed them; the
// transport applies them to its peer scope and candidate sockets.
#include <cstdint>
#include <string>

namespace corvessa {

struct ZVClientPeerObservationCommand {
    std::string requestID;
    uint16_t localPort = 0;
    uint32_t sendEpoch = 0;
    std::string address;     // dotted IPv4, rewritten in its canonical form
    std::string scopeToken;  // 24 lower-case hexadecimal digits, or "-"
    bool operator==(const ZVClientPeerObservationCommand&) const = default;
};

struct ZVClientNatPunchPlanCommand {
    std::string requestID;
    uint16_t localPort = 0;
    uint32_t sendEpoch = 0;
    std::string address;
    std::string scopeToken;
    int64_t localSockets = 0;  // 1...4
    bool enabled = false;
    int64_t startOffsetMs = 0;  // -2399...1000
    uint64_t writtenAtMs = 0;
    bool operator==(const ZVClientNatPunchPlanCommand&) const = default;
};

}  // namespace corvessa
