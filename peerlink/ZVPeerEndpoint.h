#pragma once
// How the link names a peer: IPv4 and native IPv6 endpoints, the raw socket address datagrams
// go to, and the pair of both.
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <variant>

#include <netinet/in.h>

namespace corvessa {

struct ZVIPv4Endpoint {
    uint32_t address = 0;  // octets in network order, first octet first in memory
    uint16_t port = 0;     // host order
    bool operator==(const ZVIPv4Endpoint&) const = default;
};

struct ZVIPv6Endpoint {
    std::array<uint8_t, 16> address{};
    uint16_t port = 0;  // host order
    bool operator==(const ZVIPv6Endpoint&) const = default;
};

using ZVPeerEndpoint = std::variant<ZVIPv4Endpoint, ZVIPv6Endpoint>;

// One IPv6 socket address; IPv4 peers as IPv4-mapped addresses.
struct ZVUDPAddress {
    sockaddr_in6 raw{};
    // Linux has no length byte: compare field by field.
    bool operator==(const ZVUDPAddress& other) const {
        return raw.sin6_family == other.raw.sin6_family && raw.sin6_port == other.raw.sin6_port &&
               raw.sin6_flowinfo == other.raw.sin6_flowinfo && raw.sin6_scope_id == other.raw.sin6_scope_id &&
               std::memcmp(&raw.sin6_addr, &other.raw.sin6_addr, 16) == 0;
    }
};

struct ZVUDPPeer {
    ZVPeerEndpoint identity;
    ZVUDPAddress address;
    bool operator==(const ZVUDPPeer&) const = default;
};

}  // namespace corvessa

template <>
struct std::hash<corvessa::ZVIPv4Endpoint> {
    size_t operator()(const corvessa::ZVIPv4Endpoint& e) const noexcept {
        return std::hash<uint64_t>()((uint64_t(e.address) << 16) | e.port);
    }
};
