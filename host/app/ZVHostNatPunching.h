#pragma once
// The host's NAT punching: the "ZV_PUNCH" burst schedule, the classification of NAT mappings,
// the candidate-port plan of "ZV_PUNCH_RANGE"/"ZV_PUNCH_DUAL" and its paced schedule.
// Times are milliseconds of system uptime unless named continuous.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Bytes.h"
#include "host/app/ZVHostNatPunchCommand.h"
#include "peerlink/ZVPeerEndpoint.h"

namespace corvessa {

// "unknown", "same-port", "varying-port" or "mapped".
std::string classifyNatMapping(const ZVHostPortHint& hint);
// A varying mapping whose two ports are at least 1024 and at most 31 apart.
bool isPredictableNatMapping(const std::optional<ZVHostPortHint>& hint);

struct ZVNatPunchPlan {
    std::string mode;  // "single", "mapped", "multi", "predict", "collision", "unpredictable"
    std::vector<int> ports;
    int localSockets = 1;
    bool operator==(const ZVNatPunchPlan&) const = default;
};
// role: "host", "client" or none.
ZVNatPunchPlan buildPunchPlan(const std::optional<ZVHostPortHint>& local, const std::optional<ZVHostPortHint>& remote,
                              std::optional<std::string_view> role);
// The start offset of a dual command that is still fresh on the continuous clock.
std::optional<int64_t> dualStartOffset(uint64_t continuousNowMs, const ZVHostNatPunchCommand& command);

// "ZV_PUNCH": bursts every 250 ms for ten seconds, until the link is established.
struct ZVHostPunchSchedule {
    std::vector<ZVIPv4Endpoint> targets;
    uint32_t round = 0;
    uint64_t deadline = 0;
    uint64_t nextAt = 0;

    struct Burst {
        uint32_t round;
        std::vector<ZVIPv4Endpoint> targets;
    };
    void arm(std::vector<ZVIPv4Endpoint> endpoints, uint64_t now);
    std::optional<Burst> next(uint64_t now, bool established);
    void reset() { *this = ZVHostPunchSchedule(); }
};

// Candidate ports sprayed in batches of at most 8 every 100 ms, at most 192 within 2400 ms.
struct ZVNatPunchSchedule {
    std::vector<int> ports;
    int sent = 0;
    std::optional<uint64_t> startedAt;
    bool stopped = false;
    size_t cursor = 0;
    uint64_t nextAt = 0;

    bool start(const std::vector<int>& newPorts, uint64_t now, int64_t startAt);
    std::vector<int> nextPorts(uint64_t now, bool stop);
};

struct ZVHostNatPunchBatch {
    std::vector<ZVIPv4Endpoint> targets;
    ZVBytes payload;
    bool operator==(const ZVHostNatPunchBatch&) const = default;
};

struct ZVHostNatPunchState {
    std::optional<std::string> requestID;
    std::string mode = "single";
    int portCount = 0;
    std::optional<ZVIPv4Endpoint> endpoint;
    std::vector<int> configuredPorts;
    ZVNatPunchSchedule schedule;
    uint32_t round = 0;
    std::optional<ZVHostNatPunchBatch> pending;

    // True when the state took the command.
    bool configure(const ZVHostNatPunchCommand& command, const std::optional<std::string>& peerRequestID,
                   bool peerConfigured, uint64_t now, uint64_t continuousNow);
    std::optional<ZVHostNatPunchBatch> nextBatch(const std::optional<std::string>& peerRequestID, bool peerConfigured,
                                                 bool established, uint64_t now);
    void clearPorts();
};

std::string hostPunchReadyJSON(const ZVHostNatPunchCommand& command);

}  // namespace corvessa
