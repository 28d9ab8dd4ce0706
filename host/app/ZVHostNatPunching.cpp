#include "host/app/ZVHostNatPunching.h"

#include <algorithm>
#include <cstdlib>

#include "common/EventLine.h"
#include "peerlink/ZVEndpointText.h"

namespace corvessa {

namespace {

constexpr uint64_t kBurstIntervalMs = 250;
constexpr uint64_t kBurstDurationMs = 10000;
constexpr int64_t kMinOffsetMs = -2399;
constexpr int64_t kMaxOffsetMs = 1000;
constexpr uint64_t kMaxDualAgeMs = 3399;
constexpr uint64_t kScheduleWindowMs = 2399;
constexpr int kMaxScheduledPorts = 192;
constexpr size_t kMaxPlanPorts = 32;
constexpr size_t kPortsPerBatch = 8;

uint32_t nextRound(uint32_t round) {
    uint32_t next = round + 1;
    return (next == 0 || next == UINT32_MAX) ? 1 : next;
}

bool validPort(std::optional<uint16_t> port) { return !port || *port >= 1; }

}  // namespace

std::string classifyNatMapping(const ZVHostPortHint& hint) {
    if (hint.port < 1 || !validPort(hint.alternate)) return "unknown";
    if (!hint.mapped) {
        if (!hint.alternate) return "unknown";
        return *hint.alternate == hint.port ? "same-port" : "varying-port";
    }
    return *hint.mapped >= 1 ? "mapped" : "unknown";
}

bool isPredictableNatMapping(const std::optional<ZVHostPortHint>& hint) {
    if (!hint || classifyNatMapping(*hint) != "varying-port") return false;
    int port = hint->port, alternate = *hint->alternate;
    return port >= 1024 && alternate >= 1024 && std::abs(alternate - port) <= 31;
}

ZVNatPunchPlan buildPunchPlan(const std::optional<ZVHostPortHint>& local, const std::optional<ZVHostPortHint>& remote,
                              std::optional<std::string_view> role) {
    if (!remote) return {"single", {}, 1};
    const std::string remoteClass = classifyNatMapping(*remote);
    const std::string localClass = local ? classifyNatMapping(*local) : "unknown";
    if (remoteClass == "mapped") return {"mapped", {}, 1};
    bool wellFormed = remote->port >= 1 && validPort(remote->alternate) && validPort(remote->mapped);
    if (!wellFormed || (localClass != "varying-port" && remoteClass != "varying-port")) return {"single", {}, 1};

    const int f = remote->port;
    const bool hasAlternate = remote->alternate.has_value();
    const int alternate = hasAlternate ? int(*remote->alternate) : f;
    if (role && localClass == "varying-port") {
        if (remoteClass != "varying-port") return {"multi", {}, 1};
        const bool predictable = isPredictableNatMapping(local);
        const int d = std::abs(alternate - f);
        const bool qualified = f >= 1024 && alternate >= 1024;
        bool collide;
        if (qualified) {
            if (d > 31 && !predictable) return {"unpredictable", {}, 1};
            collide = d <= 31 || !predictable;
        } else {
            if (!predictable) return {"unpredictable", {}, 1};
            collide = false;
        }
        std::vector<int> ports = buildPunchPlan(local, remote, std::nullopt).ports;
        if (*role == "host") {
            // The host starts where the controller's list does not, so the two sides meet sooner.
            size_t moved = std::min<size_t>(2, ports.size());
            std::rotate(ports.begin(), ports.begin() + long(moved), ports.end());
        }
        if (predictable) return collide ? ZVNatPunchPlan{"predict", ports, 1} : ZVNatPunchPlan{"collision", ports, 4};
        return {"collision", ports, 1};
    }

    if (remoteClass != "varying-port") return {"multi", {}, 1};
    const int base = alternate;
    if (base < 1024) return {"multi", {}, 1};
    std::vector<int> ports;
    auto add = [&](int port) {
        if (ports.size() >= kMaxPlanPorts || port < 1024 || port > 65535 || port == f) return;
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    };
    if (hasAlternate && f != alternate && std::abs(alternate - f) <= 16) {
        const int d = alternate - f;
        for (int k = 1; k <= 8; ++k) add(base + k * d);
    }
    for (int k = 1; ports.size() < kMaxPlanPorts && (base + k <= 65535 || base - k >= 1024); ++k) {
        add(base + k);
        add(base - k);
    }
    return {"multi", ports, 1};
}

std::optional<int64_t> dualStartOffset(uint64_t continuousNowMs, const ZVHostNatPunchCommand& command) {
    if (!command.dual || !command.startOffsetMs || !command.writtenAtMs) return std::nullopt;
    if (continuousNowMs < *command.writtenAtMs) return std::nullopt;
    uint64_t age = continuousNowMs - *command.writtenAtMs;
    if (age > kMaxDualAgeMs) return std::nullopt;
    int64_t offset = int64_t(*command.startOffsetMs) - int64_t(age);
    if (offset < kMinOffsetMs || offset > kMaxOffsetMs) return std::nullopt;
    return offset;
}

void ZVHostPunchSchedule::arm(std::vector<ZVIPv4Endpoint> endpoints, uint64_t now) {
    targets = std::move(endpoints);
    deadline = now + kBurstDurationMs;
    nextAt = now;
}

std::optional<ZVHostPunchSchedule::Burst> ZVHostPunchSchedule::next(uint64_t now, bool established) {
    if (targets.empty()) return std::nullopt;
    if (established || now >= deadline) {
        targets.clear();
        return std::nullopt;
    }
    if (now < nextAt) return std::nullopt;
    round = nextRound(round);
    nextAt = now + kBurstIntervalMs;
    return Burst{round, targets};
}

bool ZVNatPunchSchedule::start(const std::vector<int>& newPorts, uint64_t now, int64_t startAt) {
    if (stopped) return false;
    if (startAt < int64_t(now) - 2399 || startAt > int64_t(now) + 1000) return false;
    if (startedAt && now >= *startedAt) {
        if (now - *startedAt > kScheduleWindowMs || (sent >= kMaxScheduledPorts && ports.empty())) {
            stopped = true;
            ports.clear();
            return false;
        }
    }
    if (newPorts.empty()) {
        ports.clear();
        return false;
    }
    std::vector<int> filtered;
    for (int port : newPorts) {
        if (filtered.size() >= kMaxPlanPorts) break;
        if (port < 1024 || port > 65535 || std::find(filtered.begin(), filtered.end(), port) != filtered.end()) continue;
        filtered.push_back(port);
    }
    if (filtered.empty()) return false;
    ports = std::move(filtered);
    cursor %= ports.size();
    if (!startedAt) {
        startedAt = uint64_t(std::max<int64_t>(startAt, 0));
        nextAt = *startedAt;
    }
    return true;
}

std::vector<int> ZVNatPunchSchedule::nextPorts(uint64_t now, bool stop) {
    if (stop) stopped = true;
    if (stopped || !startedAt) return {};
    if (now >= *startedAt && (now - *startedAt > kScheduleWindowMs || sent >= kMaxScheduledPorts)) {
        stopped = true;
        return {};
    }
    if (ports.empty() || now < nextAt) return {};
    nextAt = now + 100;
    size_t count = std::min({kPortsPerBatch, ports.size(), size_t(kMaxScheduledPorts - sent)});
    std::vector<int> batch;
    for (size_t i = 0; i < count; ++i) batch.push_back(ports[(cursor + i) % ports.size()]);
    cursor = (cursor + count) % ports.size();
    sent += int(count);
    return batch;
}

void ZVHostNatPunchState::clearPorts() {
    configuredPorts.clear();
    schedule.ports.clear();
    portCount = 0;
    endpoint.reset();
    pending.reset();
}

bool ZVHostNatPunchState::configure(const ZVHostNatPunchCommand& command, const std::optional<std::string>& peerRequestID,
                                    bool peerConfigured, uint64_t now, uint64_t continuousNow) {
    if (!peerConfigured || !peerRequestID || *peerRequestID != command.requestID) return false;
    if (requestID != command.requestID) {
        *this = ZVHostNatPunchState();
        requestID = command.requestID;
    }
    std::optional<std::string_view> role;
    int64_t offset = 0;
    if (command.dual) {
        role = "host";
        if (command.enabled) {
            if (!command.startOffsetMs || !command.writtenAtMs || continuousNow < *command.writtenAtMs) return false;
            uint64_t age = continuousNow - *command.writtenAtMs;
            if (age > kMaxDualAgeMs) return false;
            offset = int64_t(*command.startOffsetMs) - int64_t(age);
            if (offset < kMinOffsetMs || offset > kMaxOffsetMs) return false;
            if (offset < 0 && now < uint64_t(-offset)) return false;
        }
    }
    ZVNatPunchPlan plan = buildPunchPlan(command.localHint, command.remoteHint, role);
    std::vector<int> ports = command.enabled ? plan.ports : std::vector<int>{};
    if (!(endpoint && endpoint->address == command.remote.address && configuredPorts == ports)) pending.reset();
    configuredPorts = ports;
    mode = plan.mode;
    portCount = int(ports.size());
    if (ports.empty()) {
        endpoint.reset();
        schedule.ports.clear();
        return true;
    }
    endpoint = command.remote;
    return schedule.start(ports, now, int64_t(now) + offset);
}

std::optional<ZVHostNatPunchBatch> ZVHostNatPunchState::nextBatch(const std::optional<std::string>& peerRequestID,
                                                                  bool peerConfigured, bool established, uint64_t now) {
    if (!requestID || !peerConfigured || peerRequestID != requestID) {
        pending.reset();
        return std::nullopt;
    }
    if (established) {
        schedule.stopped = true;
        endpoint.reset();
        pending.reset();
        return std::nullopt;
    }
    if (schedule.startedAt) {
        if (now < *schedule.startedAt) return std::nullopt;
        if (now - *schedule.startedAt >= 2400) {
            schedule.stopped = true;
            pending.reset();
            return std::nullopt;
        }
    }
    if (pending) return pending;
    if (!endpoint) return std::nullopt;
    std::vector<ZVIPv4Endpoint> targets;
    const std::string address = ipv4AddressText(endpoint->address);
    for (int port : schedule.nextPorts(now, false)) {
        if (auto target = parseIPv4Endpoint(address, port)) targets.push_back(*target);
    }
    if (targets.empty()) return std::nullopt;
    round = nextRound(round);
    ZVBytes payload{uint8_t(round), uint8_t(round >> 8), uint8_t(round >> 16), uint8_t(round >> 24)};
    pending = ZVHostNatPunchBatch{std::move(targets), std::move(payload)};
    return pending;
}

std::string hostPunchReadyJSON(const ZVHostNatPunchCommand& command) {
    return "{\"type\":\"host-punch-ready\",\"requestId\":" + jsonStringLiteral(command.requestID) +
           ",\"address\":\"" + ipv4AddressText(command.remote.address) + "\",\"scopeToken\":" +
           jsonStringLiteral(command.scopeToken) + "}";
}

}  // namespace corvessa
