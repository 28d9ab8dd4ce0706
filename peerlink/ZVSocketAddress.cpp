#include "peerlink/ZVSocketAddress.h"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace corvessa {

std::optional<ZVUDPAddress> sockaddrToUDPAddress(const sockaddr_storage& storage, socklen_t length) {
    if (storage.ss_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
        ZVUDPAddress out;
        std::memcpy(&out.raw, &storage, sizeof(sockaddr_in6));
        return out;
    }
    if (storage.ss_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
        sockaddr_in v4;
        std::memcpy(&v4, &storage, sizeof v4);
        return mapIPv4ToUDPAddress(v4);
    }
    return std::nullopt;
}

ZVUDPAddress mapIPv4ToUDPAddress(const sockaddr_in& address) {
    ZVUDPAddress out;
    out.raw.sin6_family = AF_INET6;
    out.raw.sin6_port = address.sin_port;
    uint8_t* bytes = out.raw.sin6_addr.s6_addr;
    bytes[10] = 0xFF;
    bytes[11] = 0xFF;
    std::memcpy(bytes + 12, &address.sin_addr.s_addr, 4);
    return out;
}

ZVUDPAddress udpAddressFromIPv4(const ZVIPv4Endpoint& endpoint) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(endpoint.port);
    v4.sin_addr.s_addr = endpoint.address;
    return mapIPv4ToUDPAddress(v4);
}

ZVUDPAddress udpAddressFromIPv6(const ZVIPv6Endpoint& endpoint) {
    ZVUDPAddress out;
    out.raw.sin6_family = AF_INET6;
    out.raw.sin6_port = htons(endpoint.port);
    std::memcpy(out.raw.sin6_addr.s6_addr, endpoint.address.data(), 16);
    return out;
}

std::optional<ZVIPv6Endpoint> nativeIPv6Endpoint(int family, uint16_t portNetworkOrder, const uint8_t* a,
                                                 uint32_t scopeIdentifier) {
    if (family != AF_INET6 || scopeIdentifier != 0 || portNetworkOrder == 0) return std::nullopt;
    bool globalUnicast = (a[0] & 0xE0) == 0x20;
    bool uniqueLocal = (a[0] & 0xFE) == 0xFC;
    if (!globalUnicast && !uniqueLocal) return std::nullopt;
    // Ranges that are never a reachable peer: 3fff::/20, 2002::/16, 2001:db8::/32, 2001::/32,
    // 2001:2::/48, 2001:10::/28 and 2001:20::/28.
    if (a[0] == 0x3F && a[1] == 0xFF && (a[2] & 0xF0) == 0x00) return std::nullopt;
    if (a[0] == 0x20 && a[1] == 0x02) return std::nullopt;
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0D && a[3] == 0xB8) return std::nullopt;
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x00 && a[3] == 0x00) return std::nullopt;
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x00 && a[3] == 0x02 && a[4] == 0 && a[5] == 0) return std::nullopt;
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x00 && (a[3] & 0xF0) == 0x10) return std::nullopt;
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x00 && (a[3] & 0xF0) == 0x20) return std::nullopt;
    ZVIPv6Endpoint endpoint;
    std::memcpy(endpoint.address.data(), a, 16);
    endpoint.port = ntohs(portNetworkOrder);
    return endpoint;
}

std::optional<ZVIPv6Endpoint> nativeIPv6Endpoint(const ZVUDPAddress& address) {
    return nativeIPv6Endpoint(address.raw.sin6_family, address.raw.sin6_port, address.raw.sin6_addr.s6_addr,
                              address.raw.sin6_scope_id);
}

std::optional<ZVIPv4Endpoint> ipv4EndpointFromMapped(const ZVUDPAddress& address) {
    const uint8_t* a = address.raw.sin6_addr.s6_addr;
    if (address.raw.sin6_family != AF_INET6) return std::nullopt;
    for (int i = 0; i < 10; ++i) {
        if (a[i] != 0) return std::nullopt;
    }
    if (a[10] != 0xFF || a[11] != 0xFF) return std::nullopt;
    if (a[12] < 1 || a[12] > 223 || address.raw.sin6_port == 0) return std::nullopt;
    ZVIPv4Endpoint endpoint;
    std::memcpy(&endpoint.address, a + 12, 4);
    endpoint.port = ntohs(address.raw.sin6_port);
    return endpoint;
}

uint16_t udpAddressPort(const ZVUDPAddress& address) { return ntohs(address.raw.sin6_port); }

void setUDPAddressPort(ZVUDPAddress& address, uint16_t port) { address.raw.sin6_port = htons(port); }

const uint8_t* udpAddressBytes(const ZVUDPAddress& address) { return address.raw.sin6_addr.s6_addr; }

}  // namespace corvessa
