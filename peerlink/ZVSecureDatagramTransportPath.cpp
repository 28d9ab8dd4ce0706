// What the controller reports about the path its datagrams currently take.
#include <variant>

#include "peerlink/ZVEndpointText.h"
#include "peerlink/ZVSecureDatagramTransport.h"

namespace corvessa {

namespace {

std::string endpointHostText(const ZVPeerEndpoint& endpoint) {
    if (const auto* v4 = std::get_if<ZVIPv4Endpoint>(&endpoint)) return ipv4AddressText(v4->address);
    const auto& v6 = std::get<ZVIPv6Endpoint>(endpoint);
    return ipv6AddressText(v6.address.data()).value_or(std::string());
}

uint16_t endpointPort(const ZVPeerEndpoint& endpoint) {
    return std::visit([](const auto& e) { return e.port; }, endpoint);
}

}  // namespace

std::optional<ZVConnectionPathInfo> ZVSecureDatagramTransport::connectionPathInfo() {
    std::lock_guard<std::mutex> sendGuard(sendLock_);
    std::lock_guard<std::mutex> guard(lock_);
    if (fileDescriptor_ < 0 || !key_) return std::nullopt;
    if (auto sibling = preferredNativeSiblingLocked()) {
        ZVConnectionPathInfo info;
        info.sendEpoch = sibling->epoch;
        info.family = 6;
        info.peerHost = endpointHostText(sibling->peer.identity);
        info.peerPort = endpointPort(sibling->peer.identity);
        info.localAddress = ipv6AddressText(sibling->source.address.data()).value_or(std::string());
        info.localPort = sibling->source.port;
        info.nativeProved = true;
        return info;
    }
    if (!replay_.hasReceived || !pinned_ || !peer_ || !dialed_) return std::nullopt;
    if (nativeProof_ && !nativeProof_->complete()) return std::nullopt;
    ZVConnectionPathInfo info;
    info.sendEpoch = configuredSendEpoch_;
    info.family = nativeProof_ ? 6 : 4;
    info.peerHost = endpointHostText(peer_->identity);
    info.peerPort = endpointPort(peer_->identity);
    info.localAddress = bindAddress_;
    info.localPort = boundPort_;
    if (selectedPeerDescriptor_ && *selectedPeerDescriptor_ != fileDescriptor_) {
        bool listed = false;
        for (const auto& candidate : candidateSockets_) {
            if (candidate.descriptor == *selectedPeerDescriptor_) {
                info.localPort = candidate.port;
                listed = true;
            }
        }
        if (!listed) return std::nullopt;
    }
    info.reflexive = peer_->identity != dialed_->identity;
    info.nativeProved = nativeProof_ && nativeProof_->complete();
    return info;
}

int ZVSecureDatagramTransport::currentPathFamily() {
    std::lock_guard<std::mutex> guard(lock_);
    if (nativeProof_) return 6;
    return preferredNativeSiblingLocked() ? 6 : 4;
}

}  // namespace corvessa
