#pragma once
// Conversions between socket addresses and the link's endpoints. The link's sockets are
// dual-stack IPv6 sockets, so every address is a sockaddr_in6; IPv4 peers are IPv4-mapped.
#include <array>
#include <cstdint>
#include <optional>

#include <sys/socket.h>

#include "peerlink/ZVPeerEndpoint.h"

namespace corvessa {

// Taken unchanged when IPv6 (length >= 28), IPv4-mapped when IPv4 (length >= 16), else none.
std::optional<ZVUDPAddress> sockaddrToUDPAddress(const sockaddr_storage& storage, socklen_t length);
ZVUDPAddress mapIPv4ToUDPAddress(const sockaddr_in& address);
// The IPv4-mapped socket address of an IPv4 endpoint.
ZVUDPAddress udpAddressFromIPv4(const ZVIPv4Endpoint& endpoint);
// The plain socket address of a native IPv6 endpoint.
ZVUDPAddress udpAddressFromIPv6(const ZVIPv6Endpoint& endpoint);

// A usable native IPv6 endpoint: global unicast (2000::/3) or unique local (fc00::/7), outside
// the documentation, 6to4, Teredo, benchmarking and ORCHID ranges, scope 0 and a non-zero port.
std::optional<ZVIPv6Endpoint> nativeIPv6Endpoint(int family, uint16_t portNetworkOrder, const uint8_t* address16,
                                                 uint32_t scopeIdentifier);
std::optional<ZVIPv6Endpoint> nativeIPv6Endpoint(const ZVUDPAddress& address);

// The IPv4 endpoint inside an IPv4-mapped address (first octet 1..223, port not 0).
std::optional<ZVIPv4Endpoint> ipv4EndpointFromMapped(const ZVUDPAddress& address);

// Equality of two identities as the receive path compares them (address and port).
inline bool sameEndpoint(const ZVPeerEndpoint& a, const ZVPeerEndpoint& b) { return a == b; }

uint16_t udpAddressPort(const ZVUDPAddress& address);
void setUDPAddressPort(ZVUDPAddress& address, uint16_t port);
const uint8_t* udpAddressBytes(const ZVUDPAddress& address);

}  // namespace corvessa
