// Native IPv6 sibling paths: opening them, their proof datagrams, path probes and quality
// reports, and what the applications read about the path in use.
#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "peerlink/ZVDatagramSocket.h"
#include "peerlink/ZVEndpointText.h"
#include "peerlink/ZVRetainedSendNumbers.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "peerlink/ZVSocketAddress.h"

namespace corvessa {

namespace {

constexpr size_t kMaxSiblings = 8;
constexpr size_t kMaxInterfaceEntries = 255;

// Whether the endpoint is an address of an interface of this machine that is up.
bool isLocalUpAddress(const ZVIPv6Endpoint& local) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    size_t seen = 0;
    for (ifaddrs* item = list; item && seen < kMaxInterfaceEntries && !found; item = item->ifa_next, ++seen) {
        if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET6 || !(item->ifa_flags & IFF_UP)) continue;
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(item->ifa_addr);
        auto endpoint = nativeIPv6Endpoint(AF_INET6, htons(local.port), v6->sin6_addr.s6_addr, v6->sin6_scope_id);
        found = endpoint && *endpoint == local;
    }
    freeifaddrs(list);
    return found;
}

std::string addressText(const std::array<uint8_t, 16>& address) { return ipv6AddressText(address.data()).value_or(""); }

}  // namespace

void ZVSecureDatagramTransport::configureNativePaths(const std::vector<ZVNativePathConfig>& configs) {
    if (configs.empty() || configs.size() > kMaxSiblings) throw ZVWireError::invalidArgument();
    std::lock_guard<std::mutex> receiveGuard(receiveLock_);
    std::lock_guard<std::mutex> sendGuard(sendLock_);
    std::lock_guard<std::mutex> guard(lock_);
    if (!key_ || fileDescriptor_ < 0 || boundPort_ == 0 || nativeProof_) throw ZVWireError::invalidArgument();

    struct Accepted {
        ZVIPv6Endpoint local;
        ZVIPv6Endpoint peer;
        uint32_t epoch;
    };
    std::vector<Accepted> accepted;
    for (const auto& config : configs) {
        auto local = parseIPv6Endpoint(config.localAddress, boundPort_);
        auto peer = parseIPv6Endpoint(config.peerHost, config.peerPort);
        if (!local || !peer || config.sendEpoch < 1 || config.sendEpoch > 65535 ||
            config.sendEpoch == configuredSendEpoch_ || !isLocalUpAddress(*local))
            throw ZVWireError::invalidArgument();
        for (const auto& earlier : accepted) {
            if ((earlier.local == *local && earlier.peer == *peer) || earlier.epoch == config.sendEpoch)
                throw ZVWireError::invalidArgument();
        }
        accepted.push_back({*local, *peer, config.sendEpoch});
    }

    sockaddr_in6 primaryAddress{};
    socklen_t primaryLength = sizeof primaryAddress;
    bool primaryIsIPv6 = getsockname(fileDescriptor_, reinterpret_cast<sockaddr*>(&primaryAddress), &primaryLength) == 0 &&
                         primaryAddress.sin6_family == AF_INET6;
    static const std::array<uint8_t, 16> unspecified{};

    // Sockets opened here close with their siblings when anything below throws.
    std::vector<std::shared_ptr<ZVNativeSiblingPath>> updated = nativeSiblings_;
    for (const auto& entry : accepted) {
        auto existing = std::find_if(updated.begin(), updated.end(), [&](const auto& sibling) {
            return sibling->source == entry.local && std::get<ZVIPv6Endpoint>(sibling->peer.identity) == entry.peer;
        });
        if (existing != updated.end()) {
            if ((*existing)->epoch != entry.epoch) throw ZVWireError::invalidArgument();
            continue;
        }
        // An epoch sealed with under this key before, by any path and in any session, is spent.
        bool epochTaken = (candidateBudgetKey_ && ZVRetainedSendNumbers::shared().find(*candidateBudgetKey_, role_, entry.epoch)) ||
                          std::any_of(updated.begin(), updated.end(), [&](const auto& s) { return s->epoch == entry.epoch; });
        if (updated.size() >= kMaxSiblings || epochTaken) throw ZVWireError::invalidArgument();

        std::shared_ptr<ZVNativeSourceSocket> socket;
        for (const auto& sibling : updated) {
            if (sibling->source == entry.local) {
                socket = sibling->socket;
                break;
            }
        }
        if (!socket && primaryIsIPv6 &&
            (std::memcmp(primaryAddress.sin6_addr.s6_addr, unspecified.data(), 16) == 0 ||
             std::memcmp(primaryAddress.sin6_addr.s6_addr, entry.local.address.data(), 16) == 0)) {
            socket = std::make_shared<ZVNativeSourceSocket>(fileDescriptor_, false);
        }
        if (!socket) {
            ZVOpenedSocket opened = openDatagramSocket(boundPort_, receiveTimeoutMs_, addressText(entry.local.address));
            socket = std::make_shared<ZVNativeSourceSocket>(opened.descriptor, true);
            if (opened.boundPort != boundPort_) throw ZVWireError::invalidArgument();
        }
        auto sibling = std::make_shared<ZVNativeSiblingPath>();
        sibling->source = entry.local;
        sibling->peer = ZVUDPPeer{entry.peer, udpAddressFromIPv6(entry.peer)};
        sibling->socket = std::move(socket);
        sibling->epoch = entry.epoch;
        sibling->proof = makeNativePathProof();
        sibling->sendNumbers = ZVSendSequence::fresh(entry.epoch);
        updated.push_back(std::move(sibling));
    }
    nativeSiblings_ = std::move(updated);
    nativePathPending_ = false;
    // The new epochs are spent for this key from now on, whatever becomes of their siblings.
    retainSendNumbersLocked();
}

bool ZVSecureDatagramTransport::sendDueProofPackets() {
    std::lock_guard<std::mutex> receiveGuard(receiveLock_);
    std::lock_guard<std::mutex> sendGuard(sendLock_);
    std::lock_guard<std::mutex> guard(lock_);
    if (!key_ || fileDescriptor_ < 0) return false;
    const ZVSessionKey key = *key_;
    auto& budget = *candidateBudget_;

    if (!nativeSiblings_.empty()) {
        bool anyReady = std::any_of(nativeSiblings_.begin(), nativeSiblings_.end(), [](const auto& s) { return s->ready(); });
        struct Due {
            std::shared_ptr<ZVNativeSiblingPath> sibling;
            ZVNativePathProof proof;
            ZVNativePathProof::Packet packet;
        };
        std::vector<Due> due;
        for (const auto& sibling : nativeSiblings_) {
            // Once one path is proven the others stop proving.
            if (anyReady && !sibling->ready()) continue;
            ZVNativePathProof copy = sibling->proof;
            if (auto packet = copy.nextProofPacket()) due.push_back({sibling, copy, std::move(*packet)});
        }
        if (due.empty()) return false;
        {
            std::lock_guard<std::mutex> budgetGuard(budget.lock);
            if (budget.pending || !budget.value.reserveBatch(int(due.size()), now())) return false;
        }
        bool sent = false;
        for (auto& item : due) {
            ZVNativeSiblingPath& sibling = *item.sibling;
            if (!budgetWindowOpen() || sibling.sendNumbers.spent) break;
            sibling.proof = item.proof;
            ++sibling.attempts;
            if (item.packet.type == ZVPacketType::proofChallenge && !sibling.challengeSentAt) sibling.challengeSentAt = now();
            uint64_t number = *sibling.sendNumbers.take();
            uint8_t sealed[kMaxDatagramBytes];
            size_t length = sealDatagramInto(role_, item.packet.type, item.packet.payload, key, number, sealed);
            if (!budgetWindowOpen()) break;
            if (!sendDatagramBytes(ZVByteView(sealed, length), sibling.socket->descriptor, MSG_DONTWAIT,
                                   &sibling.source.address, sibling.peer.address))
                sent = true;
        }
        finishCandidateBatch();
        return sent;
    }

    if (!nativeProof_ || !dialed_) return false;
    ZVNativePathProof copy = *nativeProof_;
    auto packet = copy.nextProofPacket();
    if (!packet) return false;
    {
        std::lock_guard<std::mutex> budgetGuard(budget.lock);
        if (budget.pending || !budget.value.reserveBatch(1, now())) return false;
    }
    bool sent = false;
    if (budgetWindowOpen() && !sendNumbers_.spent) {
        nativeProof_ = copy;
        uint64_t number = *sendNumbers_.take();
        uint8_t sealed[kMaxDatagramBytes];
        size_t length = sealDatagramInto(role_, packet->type, packet->payload, key, number, sealed);
        if (budgetWindowOpen())
            sent = !sendDatagramBytes(ZVByteView(sealed, length), fileDescriptor_, MSG_DONTWAIT, nullptr, dialed_->address);
    }
    finishCandidateBatch();
    return sent;
}

bool ZVSecureDatagramTransport::sendPathProbes(ZVByteView ping) {
    if (ping.size() != 8) return false;
    std::vector<std::shared_ptr<ZVNativeSiblingPath>> ready;
    std::shared_ptr<ZVNativeSiblingPath> preferred;
    std::vector<std::array<uint8_t, 8>> reports;
    uint64_t configuration;
    bool toSiblings;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& sibling : nativeSiblings_) {
            if (sibling->ready()) ready.push_back(sibling);
        }
        toSiblings = !ready.empty() && peer_.has_value();
        preferred = preferredNativeSiblingLocked();
        configuration = configuration_;
        const int primaryLoss = primaryQuality_.measuredLossPercent();
        for (const auto& sibling : ready) {
            const ZVMediaPathQuality& quality = sibling->quality;
            if (quality.span < 16 || !quality.sequenceHighest) continue;
            uint32_t epoch = uint32_t(*quality.sequenceHighest >> 48);
            reports.push_back({1, uint8_t(quality.measuredLossPercent()), uint8_t(primaryLoss), uint8_t(quality.span),
                               uint8_t(epoch), uint8_t(epoch >> 8), uint8_t(epoch >> 16), uint8_t(epoch >> 24)});
        }
    }
    auto attempt = [&](uint8_t type, ZVByteView payload, uint8_t mode, const std::shared_ptr<ZVNativeSiblingPath>& path) {
        try {
            sendDatagram(type, payload, mode, configuration, false, path);
            return true;
        } catch (const ZVWireError&) {
            return false;
        }
    };
    if (!toSiblings) {
        try {
            sendDatagram(ZVPacketType::ping, ping, ZVSendPathMode::preferred, 0, true);
            return true;
        } catch (const ZVWireError&) {
            return false;
        }
    }
    for (const auto& report : reports) attempt(ZVPacketType::pathQualityReport, report, ZVSendPathMode::preferred, nullptr);
    bool sent = attempt(ZVPacketType::ping, ping, ZVSendPathMode::primary, preferred);
    // The copies on the other paths carry a mark so that each pong matches only its own path.
    std::array<uint8_t, 8> marked;
    std::copy(ping.begin(), ping.end(), marked.begin());
    marked[7] |= 0x80;
    if (preferred) attempt(ZVPacketType::ping, marked, ZVSendPathMode::primary, nullptr);
    for (const auto& sibling : ready) {
        if (sibling != preferred) attempt(ZVPacketType::ping, marked, ZVSendPathMode::primary, sibling);
    }
    return sent;
}

std::vector<std::shared_ptr<ZVNativeSiblingPath>> ZVSecureDatagramTransport::nativeSiblings() const {
    std::lock_guard<std::mutex> guard(lock_);
    return nativeSiblings_;
}

ZVNativeSiblingPath ZVSecureDatagramTransport::siblingSnapshot(const std::shared_ptr<ZVNativeSiblingPath>& sibling) const {
    std::lock_guard<std::mutex> guard(lock_);
    return *sibling;
}

ZVMediaPathQuality ZVSecureDatagramTransport::primaryQuality() const {
    std::lock_guard<std::mutex> guard(lock_);
    return primaryQuality_;
}

}  // namespace corvessa
