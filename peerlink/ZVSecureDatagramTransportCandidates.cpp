// Candidate punching: candidate sockets, the observed peer scope, punch bursts inside the send
// budget, the parent's punch plan and observation, and the host's own punch bursts and network
// path changes.
#include <algorithm>

#include <sys/socket.h>

#include "common/EventLine.h"
#include "peerlink/ZVDatagramSocket.h"
#include "peerlink/ZVEndpointText.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "peerlink/ZVSocketAddress.h"

namespace corvessa {

namespace {

constexpr int64_t kMinStartOffsetMs = -2399;
constexpr int64_t kMaxStartOffsetMs = 1000;
constexpr uint64_t kMaxPlanAgeMs = 3399;
constexpr size_t kMaxAllowedPeers = 17;
constexpr size_t kMaxPunchTargets = 8;
constexpr size_t kMaxHostBurstTargets = 4;
constexpr uint16_t kMinPunchPort = 1024;

bool startOffsetInRange(int64_t offset) { return offset >= kMinStartOffsetMs && offset <= kMaxStartOffsetMs; }

}  // namespace

bool ZVSecureDatagramTransport::budgetWindowOpen() const {
    std::lock_guard<std::mutex> budgetGuard(candidateBudget_->lock);
    return candidateBudget_->value.windowOpen(now());
}

void ZVSecureDatagramTransport::finishCandidateBatch() {
    std::lock_guard<std::mutex> budgetGuard(candidateBudget_->lock);
    if (!candidateBudget_->pending) return;
    // The next batch is spaced from the end of this burst, not its start.
    uint64_t t = now();
    auto& lastBatch = candidateBudget_->value.lastBatch;
    if (lastBatch && *lastBatch < t) lastBatch = t;
    candidateBudget_->pending = false;
}

bool ZVSecureDatagramTransport::prepareCandidateSockets(int64_t localSockets, int64_t startOffsetMs,
                                                        bool punchingDisabled) {
    if (localSockets < 1 || localSockets > 4) return false;
    if (!punchingDisabled && !startOffsetInRange(startOffsetMs)) return false;
    std::lock_guard<std::mutex> receiveGuard(receiveLock_);
    std::lock_guard<std::mutex> sendGuard(sendLock_);
    std::lock_guard<std::mutex> guard(lock_);
    const uint64_t t = now();
    if (fileDescriptor_ < 0 || !key_) return false;
    bool settled = role_ == kControllerRole ? pinned_ : replay_.hasReceived;
    if (settled) return false;
    {
        std::lock_guard<std::mutex> budgetGuard(candidateBudget_->lock);
        const auto& budget = candidateBudget_->value;
        if (budget.stopped) return false;
        if (budget.startedAt && t >= *budget.startedAt && t - *budget.startedAt > ZVCandidateSendBudget::kWindowNs)
            return false;
    }
    const size_t wanted = size_t(localSockets - 1);
    while (candidateSockets_.size() < wanted) {
        try {
            ZVOpenedSocket opened = openDatagramSocket(0, receiveTimeoutMs_, bindAddress_);
            candidateSockets_.push_back(CandidateSocket{opened.descriptor, opened.boundPort});
        } catch (const ZVWireError&) {
            closeCandidateSocketsLocked();
            return false;
        }
    }
    while (candidateSockets_.size() > wanted) {
        int descriptor = candidateSockets_.back().descriptor;
        candidateSockets_.pop_back();
        closeDescriptor(descriptor);
        std::erase_if(candidateReplies_, [&](const CandidateReply& reply) { return reply.descriptor == descriptor; });
        if (selectedPeerDescriptor_ == descriptor) selectedPeerDescriptor_.reset();
    }
    if (!candidatePreparedAt_) candidatePreparedAt_ = t;
    if (punchingDisabled) return true;

    uint64_t start;
    if (startOffsetMs >= 0) {
        start = t + uint64_t(startOffsetMs) * 1'000'000;
    } else {
        uint64_t back = uint64_t(-startOffsetMs) * 1'000'000;
        if (t < back) return false;
        start = t - back;
    }
    std::lock_guard<std::mutex> budgetGuard(candidateBudget_->lock);
    if (!candidateBudget_->value.startedAt) candidateBudget_->value.startedAt = start;
    return true;
}

bool ZVSecureDatagramTransport::applyPeerScope(const std::string& address, std::optional<uint32_t> sendEpoch,
                                               const std::optional<std::vector<std::string>>& allowedAddresses) {
    std::optional<ZVIPv4Endpoint> observed = parseIPv4Endpoint(address, 1);
    if (!observed) return false;
    std::vector<ZVIPv4Endpoint> allowed;
    if (allowedAddresses) {
        if (role_ == kControllerRole || allowedAddresses->size() > kMaxAllowedPeers) return false;
        for (const auto& text : *allowedAddresses) {
            auto entry = parseIPv4Endpoint(text, 1);
            if (!entry || std::find(allowed.begin(), allowed.end(), *entry) != allowed.end()) return false;
            allowed.push_back(*entry);
        }
    } else {
        allowed.push_back(*observed);
    }
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), *observed) == allowed.end()) return false;

    uint64_t configuration;
    ZVSessionKey key;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!key_ || fileDescriptor_ < 0) return false;
        if (sendEpoch ? *sendEpoch != configuredSendEpoch_ : role_ != kHostRole) return false;
        configuration = configuration_;
        key = *key_;
    }
    if (role_ == kControllerRole) {
        try {
            addresses_.resolve(*observed);
        } catch (const ZVWireError&) {
            // Only warms the cache; the observed address is compared, never dialed.
        }
    }
    std::lock_guard<std::mutex> sendGuard(sendLock_);
    std::lock_guard<std::mutex> guard(lock_);
    if (configuration_ != configuration || !key_ || *key_ != key || fileDescriptor_ < 0) return false;
    if (!observedPeer_ || observedPeer_->address != observed->address) ++candidateGeneration_;
    observedPeer_ = observed;
    if (!allowed.empty()) observedAllowedPeers_ = std::move(allowed);
    if (role_ == kControllerRole && !pinned_) {
        std::optional<ZVPeerEndpoint> dialedIdentity;
        if (dialed_) dialedIdentity = dialed_->identity;
        std::erase_if(alternates_, [&](const ZVUDPPeer& alternate) {
            if (dialedIdentity) {
                if (auto* d4 = std::get_if<ZVIPv4Endpoint>(&*dialedIdentity)) {
                    auto* a4 = std::get_if<ZVIPv4Endpoint>(&alternate.identity);
                    if (a4 && a4->address == d4->address) return false;
                } else if (auto* d6 = std::get_if<ZVIPv6Endpoint>(&*dialedIdentity)) {
                    auto* a6 = std::get_if<ZVIPv6Endpoint>(&alternate.identity);
                    if (a6 && a6->address == d6->address) return false;
                }
            }
            auto* a4 = std::get_if<ZVIPv4Endpoint>(&alternate.identity);
            return !(a4 && a4->address == observed->address);
        });
    }
    return true;
}

bool ZVSecureDatagramTransport::isExpectedPeerAddressLocked(uint32_t address) const {
    if (role_ == kControllerRole) {
        if (pinned_ || !dialed_) return false;
        auto* v4 = std::get_if<ZVIPv4Endpoint>(&dialed_->identity);
        return v4 && v4->address == address;
    }
    if (replay_.hasReceived || peer_) return false;
    return observedPeer_ && observedPeer_->address == address;
}

bool ZVSecureDatagramTransport::scheduleCandidatePunch(uint8_t type, ZVByteView payload,
                                                       const std::vector<ZVIPv4Endpoint>& targets) {
    const uint64_t t = now();
    if (payload.size() > kMaxDatagramPayload || targets.empty() || targets.size() > kMaxPunchTargets) return false;
    const ZVIPv4Endpoint& first = targets.front();
    if (!parseIPv4Endpoint(ipv4AddressText(first.address), first.port)) return false;
    for (const auto& target : targets) {
        if (target.address != first.address || target.port < kMinPunchPort) return false;
    }
    if (type != (role_ == kHostRole ? ZVPacketType::hostPunch : ZVPacketType::hello)) return false;
    std::vector<ZVIPv4Endpoint> unique;
    for (const auto& target : targets) {
        if (std::find(unique.begin(), unique.end(), target) == unique.end()) unique.push_back(target);
    }

    std::lock_guard<std::mutex> guard(lock_);
    if (!key_ || !candidateBudgetKey_ || fileDescriptor_ < 0) return false;
    {
        // A refused batch still starts the budget: the window runs from the first attempt.
        std::lock_guard<std::mutex> budgetGuard(candidateBudget_->lock);
        if (!candidateBudget_->value.startedAt) candidateBudget_->value.startedAt = t;
    }
    if (!isExpectedPeerAddressLocked(first.address) || candidateResolutionPending_) return false;
    {
        std::lock_guard<std::mutex> budgetGuard(candidateBudget_->lock);
        if (candidateBudget_->pending || !candidateBudget_->value.reserveBatch(int(unique.size()), t)) return false;
        candidateBudget_->pending = true;
    }
    candidateResolutionPending_ = true;
    uint64_t configuration = configuration_;
    uint64_t generation = candidateGeneration_;
    ZVSessionKey key = *key_;
    platform::Sha256Digest budgetKey = *candidateBudgetKey_;
    std::weak_ptr<ZVSecureDatagramTransport> weak = weak_from_this();
    ZVBytes bytes(payload.begin(), payload.end());
    resolutionQueue_->async([weak, type, bytes = std::move(bytes), unique = std::move(unique), configuration,
                             generation, key, budgetKey] {
        if (auto transport = weak.lock())
            transport->sendCandidateBurst(type, bytes, unique, configuration, generation, key, budgetKey);
    });
    return true;
}

void ZVSecureDatagramTransport::sendCandidateBurst(uint8_t type, const ZVBytes& payload,
                                                   const std::vector<ZVIPv4Endpoint>& targets, uint64_t configuration,
                                                   uint64_t generation, const ZVSessionKey& key,
                                                   const platform::Sha256Digest& budgetKey) {
    const uint32_t address = targets.front().address;
    auto stillCurrent = [&] {
        return configuration_ == configuration && candidateGeneration_ == generation && key_ && *key_ == key &&
               candidateBudgetKey_ && *candidateBudgetKey_ == budgetKey && budgetWindowOpen() &&
               isExpectedPeerAddressLocked(address);
    };
    bool proceed;
    {
        std::lock_guard<std::mutex> guard(lock_);
        proceed = stillCurrent();
    }
    std::vector<ZVUDPAddress> resolved;
    if (proceed) {
        for (const auto& target : targets) {
            try {
                resolved.push_back(addresses_.resolve(target).address);
            } catch (const ZVWireError&) {
                // An unresolvable target is left out of the burst.
            }
        }
    }

    std::lock_guard<std::mutex> receiveGuard(receiveLock_);
    std::lock_guard<std::mutex> sendGuard(sendLock_);
    std::lock_guard<std::mutex> guard(lock_);
    if (proceed && fileDescriptor_ >= 0 && stillCurrent() && !resolved.empty()) {
        if (std::optional<uint64_t> number = sendNumbers_.take()) {
            // One sealed datagram (one send number) serves the whole burst.
            uint8_t sealed[kMaxDatagramBytes];
            size_t length = 0;
            try {
                length = sealDatagramInto(role_, type, payload, key, *number, sealed);
            } catch (const ZVWireError&) {
                length = 0;
            }
            for (const auto& destination : resolved) {
                if (length == 0 || !budgetWindowOpen()) break;
                size_t socketCount = 1 + candidateSockets_.size();
                size_t slot = candidateSocketCursor_ % socketCount;
                candidateSocketCursor_ = (candidateSocketCursor_ + 1) % socketCount;
                int descriptor = slot == 0 ? fileDescriptor_ : candidateSockets_[slot - 1].descriptor;
                (void)sendDatagramBytes(ZVByteView(sealed, length), descriptor, MSG_DONTWAIT, nullptr, destination);
            }
        }
    }
    finishCandidateResolution(budgetKey);
}

void ZVSecureDatagramTransport::finishCandidateResolution(const std::optional<platform::Sha256Digest>& budgetKey) {
    if (candidateBudgetKey_ == budgetKey) finishCandidateBatch();
    candidateResolutionPending_ = false;
}

std::optional<std::string> ZVSecureDatagramTransport::readyEventLine(const char* type, const std::string& requestID,
                                                                     uint32_t sendEpoch, const std::string& address,
                                                                     const std::string& scopeToken) const {
    // The parsers admit only letters, digits, "-", "_" and "."; quoting keeps that safe for any caller.
    return std::string("{\"type\":\"") + type + "\",\"requestId\":" + escapeJSONString(requestID) +
           ",\"localPort\":" + std::to_string(boundPort()) + ",\"sendEpoch\":" + std::to_string(sendEpoch) +
           ",\"address\":" + escapeJSONString(address) + ",\"scopeToken\":" + escapeJSONString(scopeToken) + "}";
}

namespace {
bool bindingOwns(const std::optional<std::string>& binding, const std::string& requestID) {
    return binding && binding->size() > requestID.size() && binding->starts_with(requestID) &&
           (*binding)[requestID.size()] == '|';
}
}  // namespace

std::optional<std::string> ZVSecureDatagramTransport::applyClientPunchPlan(const std::optional<std::string>& binding,
                                                                           uint64_t nowMs,
                                                                           const ZVClientNatPunchPlanCommand& plan) {
    if (boundPort() != plan.localPort || !bindingOwns(binding, plan.requestID)) return std::nullopt;
    int64_t offset = 0;
    if (plan.enabled) {
        if (nowMs < plan.writtenAtMs || nowMs - plan.writtenAtMs > kMaxPlanAgeMs) return std::nullopt;
        offset = plan.startOffsetMs - int64_t(nowMs - plan.writtenAtMs);
        if (!startOffsetInRange(offset)) return std::nullopt;
    }
    if (!applyPeerScope(plan.address, plan.sendEpoch, std::nullopt)) return std::nullopt;
    if (!prepareCandidateSockets(plan.localSockets, offset, !plan.enabled)) return std::nullopt;
    return readyEventLine("client-punch-ready", plan.requestID, plan.sendEpoch, plan.address, plan.scopeToken);
}

std::optional<std::string> ZVSecureDatagramTransport::applyPeerObservation(
    const std::optional<std::string>& binding, const ZVClientPeerObservationCommand& observation) {
    if (boundPort() != observation.localPort || !bindingOwns(binding, observation.requestID)) return std::nullopt;
    if (!applyPeerScope(observation.address, observation.sendEpoch, std::nullopt)) return std::nullopt;
    if (observation.scopeToken == "-") return std::nullopt;
    return readyEventLine("peer-scope-ready", observation.requestID, observation.sendEpoch, observation.address,
                          observation.scopeToken);
}

void ZVSecureDatagramTransport::advanceCandidateGeneration() {
    std::lock_guard<std::mutex> guard(lock_);
    ++candidateGeneration_;
}

uint64_t ZVSecureDatagramTransport::candidateGeneration() const {
    std::lock_guard<std::mutex> guard(lock_);
    return candidateGeneration_;
}

bool ZVSecureDatagramTransport::candidateBurstPending() const {
    std::lock_guard<std::mutex> guard(lock_);
    return candidateResolutionPending_;
}

ZVCandidateSendBudget ZVSecureDatagramTransport::candidateBudget() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::lock_guard<std::mutex> budgetGuard(candidateBudget_->lock);
    return candidateBudget_->value;
}

std::vector<ZVSecureDatagramTransport::CandidateSocket> ZVSecureDatagramTransport::candidateSockets() const {
    std::lock_guard<std::mutex> guard(lock_);
    return candidateSockets_;
}

std::optional<ZVIPv4Endpoint> ZVSecureDatagramTransport::observedPeer() const {
    std::lock_guard<std::mutex> guard(lock_);
    return observedPeer_;
}

std::vector<ZVIPv4Endpoint> ZVSecureDatagramTransport::observedAllowedPeers() const {
    std::lock_guard<std::mutex> guard(lock_);
    return observedAllowedPeers_;
}

bool ZVSecureDatagramTransport::nativeProofBudgetAvailable() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::lock_guard<std::mutex> budgetGuard(candidateBudget_->lock);
    const auto& budget = candidateBudget_->value;
    if (budget.stopped) return false;
    if (!budget.startedAt) return true;
    uint64_t t = now();
    return t < *budget.startedAt || t - *budget.startedAt <= ZVCandidateSendBudget::kWindowNs;
}

bool ZVSecureDatagramTransport::linkEstablished() const {
    std::lock_guard<std::mutex> guard(lock_);
    return replay_.hasReceived && (!nativeProof_ || nativeProof_->complete());
}

// --- host-only ----------------------------------------------------------------------------

void ZVSecureDatagramTransport::sendPunchBurst(ZVByteView payload, const std::vector<ZVIPv4Endpoint>& targets) {
    if (payload.size() > kMaxDatagramPayload || targets.empty() || targets.size() > kMaxHostBurstTargets) return;
    uint64_t configuration;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!key_ || punchResolutionPending_) return;
        punchResolutionPending_ = true;
        configuration = configuration_;
    }
    std::weak_ptr<ZVSecureDatagramTransport> weak = weak_from_this();
    ZVBytes bytes(payload.begin(), payload.end());
    resolutionQueue_->async([weak, bytes = std::move(bytes), targets, configuration] {
        auto transport = weak.lock();
        if (!transport) return;
        transport->runPunchBurst(bytes, targets, configuration);
        std::lock_guard<std::mutex> guard(transport->lock_);
        transport->punchResolutionPending_ = false;
    });
}

void ZVSecureDatagramTransport::runPunchBurst(const ZVBytes& payload, const std::vector<ZVIPv4Endpoint>& targets,
                                              uint64_t configuration) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (configuration_ != configuration) return;
    }
    std::vector<ZVUDPAddress> resolved;
    for (const auto& target : targets) {
        try {
            resolved.push_back(addresses_.resolve(target).address);
        } catch (const ZVWireError&) {
            // An unresolvable target is skipped.
        }
    }
    std::lock_guard<std::mutex> sendGuard(sendLock_);
    std::unique_lock<std::mutex> lock(lock_);
    if (!key_ || configuration_ != configuration || nativeProof_) return;
    std::optional<uint64_t> number = sendNumbers_.take();
    if (!number) return;
    ZVSessionKey key = *key_;
    int descriptor = fileDescriptor_;
    lock.unlock();
    uint8_t sealed[kMaxDatagramBytes];
    size_t length;
    try {
        length = sealDatagramInto(role_, ZVPacketType::hostPunch, payload, key, *number, sealed);
    } catch (const ZVWireError&) {
        return;
    }
    for (const auto& destination : resolved) {
        (void)sendDatagramBytes(ZVByteView(sealed, length), descriptor, 0, nullptr, destination);
    }
}

void ZVSecureDatagramTransport::startPathMonitor(std::shared_ptr<platform::NetworkPathMonitor> monitor) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (pathMonitor_) return;
        if (!monitor) monitor = platform::NetworkPathMonitor::system("com.corvessa.udp-network-path");
        pathMonitor_ = monitor;
    }
    std::weak_ptr<ZVSecureDatagramTransport> weak = weak_from_this();
    auto first = std::make_shared<std::atomic<bool>>(true);
    // The first update only describes the path the transport started on.
    monitor->start([weak, first] {
        if (first->exchange(false)) return;
        if (auto transport = weak.lock()) transport->networkPathChanged();
    });
}

void ZVSecureDatagramTransport::networkPathChanged() {
    std::vector<ZVPeerEndpoint> identities;
    uint64_t configuration;
    {
        std::lock_guard<std::mutex> guard(lock_);
        addresses_.reset();
        ++configuration_;
        ++connectionPathRevision_;
        configuration = configuration_;
        if (peer_) identities.push_back(peer_->identity);
        if (dialed_) identities.push_back(dialed_->identity);
        for (const auto& alternate : alternates_) identities.push_back(alternate.identity);
        for (const auto& allowed : observedAllowedPeers_) identities.push_back(allowed);
    }
    if (identities.empty()) return;
    std::weak_ptr<ZVSecureDatagramTransport> weak = weak_from_this();
    resolutionQueue_->async([weak, identities = std::move(identities), configuration] {
        if (auto transport = weak.lock()) transport->reresolvePeers(identities, configuration);
    });
}

void ZVSecureDatagramTransport::reresolvePeers(const std::vector<ZVPeerEndpoint>& identities, uint64_t configuration) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (configuration_ != configuration) return;
    }
    std::vector<ZVUDPPeer> resolved;
    for (const auto& identity : identities) {
        if (auto* v6 = std::get_if<ZVIPv6Endpoint>(&identity)) {
            resolved.push_back(ZVUDPPeer{*v6, udpAddressFromIPv6(*v6)});
            continue;
        }
        try {
            resolved.push_back(addresses_.resolve(std::get<ZVIPv4Endpoint>(identity)));
        } catch (const ZVWireError&) {
            // The peer keeps its old address.
        }
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (configuration_ != configuration) return;
    auto refresh = [&](ZVUDPPeer& peer) {
        for (const auto& fresh : resolved) {
            if (fresh.identity == peer.identity) {
                peer.address = fresh.address;
                return;
            }
        }
    };
    if (peer_) refresh(*peer_);
    if (dialed_) refresh(*dialed_);
    for (auto& alternate : alternates_) refresh(alternate);
}

void ZVSecureDatagramTransport::clearNativePaths() {
    std::lock_guard<std::mutex> receiveGuard(receiveLock_);
    std::lock_guard<std::mutex> sendGuard(sendLock_);
    std::lock_guard<std::mutex> guard(lock_);
    retainSendNumbersLocked();
    nativeSiblings_.clear();
    nativePathPending_ = false;
    ++configuration_;
    ++connectionPathRevision_;
}

void ZVSecureDatagramTransport::setNativePathPending(bool pending) {
    std::lock_guard<std::mutex> guard(lock_);
    nativePathPending_ = pending;
}

}  // namespace corvessa
