#include "peerlink/ZVSecureDatagramTransport.h"

#include <algorithm>
#include <cstring>

#include <sys/socket.h>

#include "peerlink/ZVDatagramSocket.h"
#include "peerlink/ZVEndpointText.h"
#include "peerlink/ZVRetainedSendNumbers.h"
#include "peerlink/ZVSocketAddress.h"
#include "platform/Clock.h"

namespace corvessa {

std::shared_ptr<ZVSecureDatagramTransport> ZVSecureDatagramTransport::create(
    uint8_t role, uint16_t port, int receiveTimeoutMs, const std::string& bindAddress, ReadDatagram readDatagram,
    ReadPacketInfo readPacketInfo, ZVUDPLookup lookup, Clock candidateNow) {
    if (role != kHostRole && role != kControllerRole) throw ZVWireError::invalidArgument();
    ZVOpenedSocket socket = openDatagramSocket(port, receiveTimeoutMs, bindAddress);
    try {
        auto transport = std::shared_ptr<ZVSecureDatagramTransport>(new ZVSecureDatagramTransport(
            role, socket, receiveTimeoutMs, bindAddress, std::move(readDatagram), std::move(readPacketInfo),
            std::move(lookup), std::move(candidateNow)));
        transport->keepsConfiguredPort_ = port != 0;
        transport->preparePrimarySocket(socket.descriptor);
        return transport;
    } catch (...) {
        closeDescriptor(socket.descriptor);
        throw;
    }
}

ZVSecureDatagramTransport::ZVSecureDatagramTransport(uint8_t role, ZVOpenedSocket socket, int receiveTimeoutMs,
                                                     std::string bindAddress, ReadDatagram readDatagram,
                                                     ReadPacketInfo readPacketInfo, ZVUDPLookup lookup,
                                                     Clock candidateNow)
    : readDatagram_(std::move(readDatagram)),
      readPacketInfo_(std::move(readPacketInfo)),
      role_(role),
      peerRole_(role == kHostRole ? kControllerRole : kHostRole),
      receiveTimeoutMs_(receiveTimeoutMs),
      lookup_(lookup ? std::move(lookup) : ZVUDPLookup(defaultAddressLookup)),
      candidateNow_(candidateNow ? std::move(candidateNow) : Clock(platform::uptimeNanoseconds)),
      addresses_(lookup_),
      resolutionQueue_(platform::DispatchQueue::serial("com.corvessa.udp-resolution")),
      fileDescriptor_(socket.descriptor),
      boundPort_(socket.boundPort),
      bindAddress_(std::move(bindAddress)),
      candidateBudget_(std::make_shared<ZVCandidateBudgetContext>()) {}

void ZVSecureDatagramTransport::preparePrimarySocket(int descriptor) const {
    // Room for a whole keyframe sent at once (a 1080p one is commonly 0.5-1.6 MB): on a fast link
    // it arrives faster than the receive loop takes it. The kernel doubles what it grants and caps
    // a plain request at net.core.rmem_max; a process allowed to exceed that (CAP_NET_ADMIN) does.
    // An unprivileged one commonly gets 416 KiB: the host's direct pacing sends no larger burst
    // than about half of what that holds.
    int bufferBytes = 4 << 20;
    if (::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes) != 0)
        (void)::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    // Replacement reads take one datagram per call, so they get the kernel's datagrams one by one.
    if (readDatagram_ || readPacketInfo_) return;
    // A run sent with segmentation offload (or coalesced by the network card) then arrives as one
    // message, which the read-ahead cuts apart: one system call and one queue entry for up to 64
    // KiB. A kernel without it delivers the datagrams one by one, as before.
    int on = 1;
    (void)::setsockopt(descriptor, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
}

ZVSecureDatagramTransport::~ZVSecureDatagramTransport() {
    if (pathMonitor_) pathMonitor_->cancel();
    std::lock_guard<std::mutex> guard(lock_);
    retainSendNumbersLocked();
    closeDescriptor(fileDescriptor_);
    for (const auto& candidate : candidateSockets_) closeDescriptor(candidate.descriptor);
}

void ZVSecureDatagramTransport::retainSendNumbersLocked() {
    if (!candidateBudgetKey_) return;
    auto& record = ZVRetainedSendNumbers::shared();
    if (configuredSendEpoch_ != 0) record.store(*candidateBudgetKey_, role_, configuredSendEpoch_, sendNumbers_);
    for (const auto& sibling : nativeSiblings_) {
        record.store(*candidateBudgetKey_, role_, sibling->epoch, sibling->sendNumbers, true);
    }
}

void ZVSecureDatagramTransport::closeCandidateSocketsLocked() {
    for (const auto& candidate : candidateSockets_) closeDescriptor(candidate.descriptor);
    candidateSockets_.clear();
    candidateReplies_.clear();
    selectedPeerDescriptor_.reset();
}

void ZVSecureDatagramTransport::stopCandidateBudget() {
    // A stopped budget stays stopped; every authenticated datagram asks again, so the budget's
    // own lock is taken once.
    if (candidateBudgetStopped_) return;
    candidateBudget_->stop();
    candidateBudgetStopped_ = true;
}

void ZVSecureDatagramTransport::configure(const std::string& peerHost, uint16_t peerPort, ZVByteView keyBytes,
                                          uint32_t sendEpoch, const std::optional<std::string>& observedPeer) {
    if (keyBytes.size() != 32 || sendEpoch < 1 || sendEpoch > 65535) throw ZVWireError::invalidArgument();
    ZVSessionKey newKey;
    std::copy(keyBytes.begin(), keyBytes.end(), newKey.begin());

    // Resolution may block: it runs before any transport lock is taken.
    std::optional<ZVUDPPeer> newPeer;
    std::optional<ZVNativePathProof> proof;
    if (!peerHost.empty() && peerHost != "-") {
        if (auto v4 = parseIPv4Endpoint(peerHost, peerPort)) {
            newPeer = addresses_.resolve(*v4);
        } else if (auto v6 = parseIPv6Endpoint(peerHost, peerPort)) {
            newPeer = ZVUDPPeer{*v6, udpAddressFromIPv6(*v6)};
            proof = makeNativePathProof();
        } else {
            throw ZVWireError::invalidArgument();
        }
    }
    std::optional<ZVIPv4Endpoint> observed;
    if (observedPeer) {
        if (role_ != kControllerRole) throw ZVWireError::invalidArgument();
        observed = parseIPv4Endpoint(*observedPeer, 1);
        if (!observed) throw ZVWireError::invalidArgument();
        try {
            addresses_.resolve(*observed);
        } catch (const ZVWireError&) {
            // Only warms the cache; the observed address is compared, never dialed.
        }
    }

    std::lock_guard<std::mutex> receiveGuard(receiveLock_);
    std::lock_guard<std::mutex> sendGuard(sendLock_);
    std::lock_guard<std::mutex> guard(lock_);
    platform::Sha256Digest budgetKey = platform::sha256(newKey);
    bool sameSession = candidateBudgetKey_ && *candidateBudgetKey_ == budgetKey;
    // An epoch a sibling path sealed with under this key, in this session or an earlier one,
    // never becomes the primary epoch.
    auto& record = ZVRetainedSendNumbers::shared();
    auto recorded = record.find(budgetKey, role_, sendEpoch);
    if (recorded && recorded->sibling) throw ZVWireError::invalidArgument();

    // The sequences in use stay with their key for the rest of the process, also when another
    // key takes over: coming back to a key must never restart a counter (nonce reuse).
    retainSendNumbersLocked();
    if (!sameSession) {
        closeCandidateSocketsLocked();
        candidatePreparedAt_.reset();
        candidateBudgetKey_ = budgetKey;
        candidateBudget_ = std::make_shared<ZVCandidateBudgetContext>();
        candidateBudgetStopped_ = false;
        nativeSiblings_.clear();
        nativePathPending_ = false;
        primaryQuality_ = ZVMediaPathQuality();
        observedPeer_.reset();
        observedAllowedPeers_.clear();
    }

    bool sameKey = key_ ? *key_ == newKey : (rebindReplayKey_ && *rebindReplayKey_ == newKey);
    bool keepReplay = sameKey && preserveReplayOnConfigure_;
    preserveReplayOnConfigure_ = false;
    rebindReplayKey_.reset();
    if (!keepReplay) closeCandidateSocketsLocked();

    key_ = newKey;
    configuredSendEpoch_ = sendEpoch;
    if (observed) {
        observedPeer_ = observed;
        observedAllowedPeers_ = {*observed};
    }
    peer_ = newPeer;
    dialed_ = newPeer;
    nativeProof_ = proof;
    alternates_.clear();
    pinned_ = false;
    ++configuration_;
    ++connectionPathRevision_;
    // Read again: the sequence in use a moment ago was only just retained.
    recorded = record.find(budgetKey, role_, sendEpoch);
    sendNumbers_ = recorded ? recorded->sequence : ZVSendSequence::fresh(sendEpoch);
    if (!keepReplay) resetReplayState();
}

void ZVSecureDatagramTransport::rebind(const std::string& bindAddress, uint16_t port) {
    {
        std::lock_guard<std::mutex> receiveGuard(receiveLock_);
        std::lock_guard<std::mutex> sendGuard(sendLock_);
        std::lock_guard<std::mutex> guard(lock_);
        if (port != 0 && port == boundPort_ && bindAddress == bindAddress_) {
            addresses_.reset();
            closeCandidateSocketsLocked();
            keepsConfiguredPort_ = true;
            preserveReplayOnConfigure_ = true;
            ++configuration_;
            ++connectionPathRevision_;
            return;
        }
    }
    ZVOpenedSocket opened = openDatagramSocket(port, receiveTimeoutMs_, bindAddress);
    preparePrimarySocket(opened.descriptor);
    int oldDescriptor;
    {
        std::lock_guard<std::mutex> receiveGuard(receiveLock_);
        std::lock_guard<std::mutex> sendGuard(sendLock_);
        std::lock_guard<std::mutex> guard(lock_);
        retainSendNumbersLocked();
        // Siblings that cannot follow the move are dropped; those sending on the primary socket
        // move with it when the new bind address still covers their source.
        std::vector<std::shared_ptr<ZVNativeSiblingPath>> kept;
        std::shared_ptr<ZVNativeSourceSocket> movedSocket;
        for (const auto& sibling : nativeSiblings_) {
            if (sibling->source.port != opened.boundPort) continue;
            if (!sibling->socket->owns) {
                bool covers = bindAddress.empty() || bindAddress == "auto" ||
                              ipv6AddressText(sibling->source.address.data()) == bindAddress;
                if (!covers) continue;
                if (!movedSocket) movedSocket = std::make_shared<ZVNativeSourceSocket>(opened.descriptor, false);
                sibling->socket = movedSocket;
            }
            kept.push_back(sibling);
        }
        nativeSiblings_ = std::move(kept);
        primaryQuality_ = ZVMediaPathQuality();
        closeCandidateSocketsLocked();
        oldDescriptor = fileDescriptor_;
        fileDescriptor_ = opened.descriptor;
        boundPort_ = opened.boundPort;
        bindAddress_ = bindAddress;
        keepsConfiguredPort_ = port != 0;
        addresses_.reset();
        if (key_) rebindReplayKey_ = key_;
        key_.reset();
        configuredSendEpoch_ = 0;
        peer_.reset();
        dialed_.reset();
        alternates_.clear();
        pinned_ = false;
        ++configuration_;
        ++connectionPathRevision_;
        sendNumbers_ = ZVSendSequence();
        preserveReplayOnConfigure_ = true;
    }
    closeDescriptor(oldDescriptor);
}

void ZVSecureDatagramTransport::closeSession() {
    std::lock_guard<std::mutex> receiveGuard(receiveLock_);
    std::lock_guard<std::mutex> sendGuard(sendLock_);
    std::lock_guard<std::mutex> guard(lock_);
    retainSendNumbersLocked();
    closeCandidateSocketsLocked();
    key_.reset();
    configuredSendEpoch_ = 0;
    rebindReplayKey_.reset();
    preserveReplayOnConfigure_ = false;
    stopCandidateBudget();
    nativeSiblings_.clear();
    nativePathPending_ = false;
    peer_.reset();
    dialed_.reset();
    nativeProof_.reset();
    alternates_.clear();
    pinned_ = false;
    ++configuration_;
    ++connectionPathRevision_;
    sendNumbers_ = ZVSendSequence();
    resetReplayState();
}

void ZVSecureDatagramTransport::cancelCandidateWork() {
    std::lock_guard<std::mutex> sendGuard(sendLock_);
    std::lock_guard<std::mutex> guard(lock_);
    ++candidateGeneration_;
    if (nativeSiblings_.empty() && !nativePathPending_ && !nativeProof_) stopCandidateBudget();
}

void ZVSecureDatagramTransport::sendRawProbe(const std::string& host, uint16_t port, ZVByteView payload) {
    if (payload.empty() || payload.size() > 512) throw ZVWireError::invalidArgument();
    std::vector<ZVUDPAddress> destinations = lookupUDPAddresses(host, port, lookup_);
    std::lock_guard<std::mutex> sendGuard(sendLock_);
    int descriptor;
    {
        std::lock_guard<std::mutex> guard(lock_);
        descriptor = fileDescriptor_;
    }
    for (const auto& destination : destinations) {
        if (!sendDatagramBytes(payload, descriptor, 0, nullptr, destination)) return;
    }
    throw ZVWireError::socketFailure("sendto");
}

void ZVSecureDatagramTransport::setRejectionObserver(RejectionObserver observer) {
    std::lock_guard<std::mutex> guard(lock_);
    rejectionObserver_ = std::move(observer);
}

ZVBytes ZVSecureDatagramTransport::sealDatagram(uint8_t type, ZVByteView payload, const ZVSessionKey& key,
                                                uint64_t sendNumber) const {
    return corvessa::sealDatagram(role_, type, payload, key, sendNumber);
}

bool ZVSecureDatagramTransport::isExpectedPeerAddress(uint32_t address) const {
    std::lock_guard<std::mutex> guard(lock_);
    return isExpectedPeerAddressLocked(address);
}

bool ZVSecureDatagramTransport::acceptsPeerSource(const ZVPeerEndpoint& identity) const {
    if (dialed_) {
        if (auto* dialedV6 = std::get_if<ZVIPv6Endpoint>(&dialed_->identity)) {
            auto* v6 = std::get_if<ZVIPv6Endpoint>(&identity);
            return v6 && *v6 == *dialedV6;
        }
    }
    auto* v4 = std::get_if<ZVIPv4Endpoint>(&identity);
    if (!v4) return false;
    if (!observedPeer_) return true;
    if (dialed_) {
        auto* dialedV4 = std::get_if<ZVIPv4Endpoint>(&dialed_->identity);
        if (dialedV4 && dialedV4->address == v4->address) return true;
    }
    return observedPeer_->address == v4->address;
}

bool ZVSecureDatagramTransport::isEpochUnbound(uint64_t sendNumber) const {
    uint16_t epoch = sendNumberEpoch(sendNumber);
    for (const auto& sibling : nativeSiblings_) {
        if (sibling->replay.receiveEpoch.bound && sibling->replay.receiveEpoch.epoch == epoch) return false;
    }
    return true;
}

bool ZVSecureDatagramTransport::isPrimaryOrCandidateDescriptor(int descriptor) const {
    if (descriptor == fileDescriptor_) return true;
    for (const auto& candidate : candidateSockets_) {
        if (candidate.descriptor == descriptor) return true;
    }
    return false;
}

void ZVSecureDatagramTransport::adoptPath(int descriptor) {
    ++connectionPathRevision_;
    if (role_ == kControllerRole && !keepsConfiguredPort_ && nativeSiblings_.empty()) {
        for (auto& candidate : candidateSockets_) {
            if (candidate.descriptor == descriptor) {
                // The socket the host answered on becomes the primary; the old primary is closed
                // with the other candidates below.
                std::swap(candidate.descriptor, fileDescriptor_);
                std::swap(candidate.port, boundPort_);
                break;
            }
        }
        stopCandidateBudget();
        closeCandidateSocketsLocked();
        return;
    }
    selectedPeerDescriptor_ = descriptor;
    if (nativeSiblings_.empty() && !nativePathPending_ && !nativeProof_) stopCandidateBudget();
    std::vector<CandidateSocket> kept;
    for (const auto& candidate : candidateSockets_) {
        if (candidate.descriptor == descriptor) {
            kept.push_back(candidate);
        } else {
            closeDescriptor(candidate.descriptor);
        }
    }
    candidateSockets_ = std::move(kept);
    candidateReplies_.clear();
}

std::shared_ptr<ZVNativeSiblingPath> ZVSecureDatagramTransport::anyNativeSibling() const {
    for (const auto& sibling : nativeSiblings_) {
        if (sibling->ready()) return sibling;
    }
    return nativeSiblings_.empty() ? nullptr : nativeSiblings_.front();
}

std::shared_ptr<ZVNativeSiblingPath> ZVSecureDatagramTransport::preferredNativeSibling() {
    std::lock_guard<std::mutex> guard(lock_);
    return preferredNativeSiblingLocked();
}

std::shared_ptr<ZVNativeSiblingPath> ZVSecureDatagramTransport::preferredNativeSiblingLocked() {
    std::shared_ptr<ZVNativeSiblingPath> candidate;
    for (const auto& sibling : nativeSiblings_) {
        if (!sibling->ready()) continue;
        if (!candidate) {
            candidate = sibling;
        } else if (sibling->readyAt && (!candidate->readyAt || *sibling->readyAt < *candidate->readyAt)) {
            candidate = sibling;
        }
    }
    std::shared_ptr<ZVNativeSiblingPath> chosen = candidate;
    if (chosen && (chosen->quality.sendUnavailable || chosen->quality.missedPings > 2)) chosen.reset();
    if (chosen && primaryQuality_.authenticatedAt) {
        uint64_t siblingRtt = chosen->quality.rttMs != 0 ? chosen->quality.rttMs : std::max<uint64_t>(chosen->proofRttMs, 1);
        uint64_t primaryRtt = primaryQuality_.rttMs;
        if (primaryRtt == 0) {
            const auto& q = primaryQuality_;
            if (!q.sentAt || *q.authenticatedAt < *q.sentAt) {
                primaryRtt = 50;
            } else {
                primaryRtt = std::max<uint64_t>((*q.authenticatedAt - *q.sentAt) / 1'000'000, 1);
            }
        }
        int siblingLoss = std::max(chosen->quality.remoteLossPercent, chosen->quality.measuredLossPercent());
        int primaryLoss = std::max(primaryQuality_.remoteLossPercent, primaryQuality_.measuredLossPercent());
        if (siblingRtt > std::max<uint64_t>(100, 2 * primaryRtt + 25) ||
            (chosen->quality.rttMs == 0 && chosen->attempts > 8) || siblingLoss > std::max(20, primaryLoss + 10)) {
            chosen.reset();
        }
    }
    if (reportedNativePreference_.lock() != chosen) {
        reportedNativePreference_ = chosen;
        ++connectionPathRevision_;
    }
    return chosen;
}

uint16_t ZVSecureDatagramTransport::boundPort() const {
    std::lock_guard<std::mutex> guard(lock_);
    return boundPort_;
}

std::string ZVSecureDatagramTransport::bindAddress() const {
    std::lock_guard<std::mutex> guard(lock_);
    return bindAddress_;
}

uint64_t ZVSecureDatagramTransport::configuration() const {
    std::lock_guard<std::mutex> guard(lock_);
    return configuration_;
}

uint64_t ZVSecureDatagramTransport::connectionPathRevision() const {
    std::lock_guard<std::mutex> guard(lock_);
    return connectionPathRevision_;
}

uint32_t ZVSecureDatagramTransport::configuredSendEpoch() const {
    std::lock_guard<std::mutex> guard(lock_);
    return configuredSendEpoch_;
}

std::optional<ZVUDPPeer> ZVSecureDatagramTransport::peer() const {
    std::lock_guard<std::mutex> guard(lock_);
    return peer_;
}

std::optional<ZVUDPPeer> ZVSecureDatagramTransport::dialed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return dialed_;
}

std::vector<ZVUDPPeer> ZVSecureDatagramTransport::alternates() const {
    std::lock_guard<std::mutex> guard(lock_);
    return alternates_;
}

bool ZVSecureDatagramTransport::pinned() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pinned_;
}

bool ZVSecureDatagramTransport::hasReceived() const {
    std::lock_guard<std::mutex> guard(lock_);
    return replay_.hasReceived;
}

bool ZVSecureDatagramTransport::isConfigured() const {
    std::lock_guard<std::mutex> guard(lock_);
    return key_.has_value();
}

ZVSendSequence ZVSecureDatagramTransport::sendNumbers() const {
    std::lock_guard<std::mutex> guard(lock_);
    return sendNumbers_;
}

std::optional<ZVSendSequence> ZVSecureDatagramTransport::retainedSendNumbers(uint32_t epoch) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (!candidateBudgetKey_) return std::nullopt;
    auto recorded = ZVRetainedSendNumbers::shared().find(*candidateBudgetKey_, role_, epoch);
    if (!recorded) return std::nullopt;
    return recorded->sequence;
}

}  // namespace corvessa
