#include "peerlink/ZVUDPAddressBook.h"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "peerlink/ZVEndpointText.h"
#include "peerlink/ZVSocketAddress.h"
#include "peerlink/ZVWireError.h"
#include "platform/Clock.h"

namespace corvessa {

std::optional<ZVIPv4Endpoint> ipv4EndpointFromNAT64(const ZVUDPAddress& address, const ZVNAT64Prefix& prefix) {
    const uint8_t* a = udpAddressBytes(address);
    int length = prefix.length;
    if (address.raw.sin6_scope_id != 0) return std::nullopt;
    if (length < 4 || length > 12 || prefix.bytes.size() != size_t(length)) return std::nullopt;
    if (std::memcmp(a, prefix.bytes.data(), size_t(length)) != 0) return std::nullopt;
    // RFC 6052: the four IPv4 octets follow the prefix, skipping byte 8; the rest must be zero.
    uint32_t value = 0;
    int taken = 0;
    for (int i = length; i < 16; ++i) {
        if (i != 8 && taken < 4) {
            value = (value << 8) | a[i];
            ++taken;
        } else if (a[i] != 0) {
            return std::nullopt;
        }
    }
    const uint32_t firstOctet = value >> 24;
    if (taken != 4 || firstOctet < 1 || firstOctet > 223 || address.raw.sin6_port == 0) return std::nullopt;
    ZVIPv4Endpoint endpoint;
    endpoint.address = htonl(value);
    endpoint.port = ntohs(address.raw.sin6_port);
    return endpoint;
}

std::optional<ZVNAT64Prefix> discoverNAT64Prefix(const ZVUDPAddress& address, uint32_t expectedIPv4Address) {
    if (ipv4EndpointFromMapped(address)) return std::nullopt;
    const uint8_t* a = udpAddressBytes(address);
    std::optional<ZVNAT64Prefix> found;
    int count = 0;
    for (int length : {4, 5, 6, 7, 8, 12}) {
        ZVNAT64Prefix candidate{std::vector<uint8_t>(a, a + length), length};
        auto endpoint = ipv4EndpointFromNAT64(address, candidate);
        if (endpoint && endpoint->address == expectedIPv4Address) {
            ++count;
            found = std::move(candidate);
        }
    }
    if (count != 1) return std::nullopt;
    return found;
}

std::vector<ZVUDPAddress> resolveUDPAddresses(const std::string& host, uint16_t port, const addrinfo& hints) {
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int result = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (result != 0) throw ZVWireError::resolveFailure("getaddrinfo:" + std::to_string(result));
    std::vector<ZVUDPAddress> out;
    for (addrinfo* entry = list; entry; entry = entry->ai_next) {
        if (!entry->ai_addr) continue;
        if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
            ZVUDPAddress address;
            std::memcpy(&address.raw, entry->ai_addr, sizeof(sockaddr_in6));
            out.push_back(address);
        } else if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in v4;
            std::memcpy(&v4, entry->ai_addr, sizeof v4);
            out.push_back(mapIPv4ToUDPAddress(v4));
        }
    }
    freeaddrinfo(list);
    return out;
}

std::vector<ZVUDPAddress> defaultAddressLookup(const std::string& host, uint16_t port, const addrinfo& hints) {
    return resolveUDPAddresses(host, port, hints);
}

std::vector<ZVUDPAddress> lookupUDPAddresses(const std::string& host, uint16_t port, const ZVUDPLookup& lookup) {
    if (host.empty() || host.size() > 253 || host.find('\0') != std::string::npos || port == 0)
        throw ZVWireError::invalidArgument();
    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG | AI_V4MAPPED;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    std::vector<ZVUDPAddress> addresses = lookup(host, port, hints);
    if (addresses.empty()) throw ZVWireError::resolveFailure("udp address");
    // For an IPv4 literal the resolver's order holds: behind NAT64 its first answer is the
    // synthesised address, which is the one that reaches the peer.
    if (parseIPv4Endpoint(host, port)) return addresses;
    std::vector<ZVUDPAddress> ordered;
    ordered.reserve(addresses.size());
    for (const auto& a : addresses)
        if (ipv4EndpointFromMapped(a)) ordered.push_back(a);
    for (const auto& a : addresses)
        if (!ipv4EndpointFromMapped(a)) ordered.push_back(a);
    return ordered;
}

ZVUDPAddressBook::ZVUDPAddressBook(ZVUDPLookup lookup, Now now)
    : lookup_(lookup ? std::move(lookup) : ZVUDPLookup(defaultAddressLookup)),
      now_(now ? std::move(now) : Now(platform::systemUptimeSeconds)) {}

ZVUDPPeer ZVUDPAddressBook::resolve(const ZVIPv4Endpoint& endpoint) {
    std::optional<ZVUDPAddress> cached;
    double failedUntil = 0;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (auto it = resolved_.find(endpoint.address); it != resolved_.end()) cached = it->second;
        if (auto it = failures_.find(endpoint.address); it != failures_.end()) failedUntil = it->second;
        generation = generation_;
    }
    if (cached) {
        setUDPAddressPort(*cached, endpoint.port);
        return ZVUDPPeer{endpoint, *cached};
    }
    if (failedUntil > now_()) throw ZVWireError::resolveFailure("cached udp failure");

    std::vector<ZVUDPAddress> addresses;
    try {
        addresses = lookupUDPAddresses(ipv4AddressText(endpoint.address), endpoint.port, lookup_);
    } catch (...) {
        std::lock_guard<std::mutex> guard(lock_);
        if (generation == generation_) {
            if (failures_.size() >= kMaxEntries) failures_.clear();
            failures_[endpoint.address] = now_() + kFailureHoldSeconds;
        }
        throw;
    }
    ZVUDPAddress first = addresses.front();
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (generation != generation_) throw ZVWireError::resolveFailure("network changed during resolution");
        failures_.erase(endpoint.address);
        if (resolved_.size() >= kMaxEntries) resolved_.clear();
        resolved_[endpoint.address] = first;
        if (auto prefix = discoverNAT64Prefix(first, endpoint.address)) {
            bool known = false;
            for (const auto& p : prefixes_) known = known || p == *prefix;
            if (!known) {
                if (prefixes_.size() >= kMaxPrefixes) prefixes_.erase(prefixes_.begin());
                prefixes_.push_back(std::move(*prefix));
            }
        }
    }
    setUDPAddressPort(first, endpoint.port);
    return ZVUDPPeer{endpoint, first};
}

void ZVUDPAddressBook::reset() {
    std::lock_guard<std::mutex> guard(lock_);
    resolved_.clear();
    failures_.clear();
    prefixes_.clear();
    ++generation_;
}

std::optional<ZVUDPPeer> ZVUDPAddressBook::identifySource(const ZVUDPAddress& source,
                                                          std::span<const ZVIPv6Endpoint> expected) const {
    if (auto native = nativeIPv6Endpoint(source)) {
        for (const auto& e : expected) {
            if (e == *native) return ZVUDPPeer{*native, source};
        }
    }
    if (auto mapped = ipv4EndpointFromMapped(source)) return ZVUDPPeer{*mapped, source};
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [ipv4, address] : resolved_) {
        if (address == source) return ZVUDPPeer{ZVIPv4Endpoint{ipv4, udpAddressPort(source)}, source};
    }
    std::optional<ZVIPv4Endpoint> agreed;
    for (const auto& prefix : prefixes_) {
        auto endpoint = ipv4EndpointFromNAT64(source, prefix);
        if (!endpoint) continue;
        if (agreed && !(*agreed == *endpoint)) return std::nullopt;
        agreed = endpoint;
    }
    if (agreed) return ZVUDPPeer{*agreed, source};
    return std::nullopt;
}

std::vector<ZVNAT64Prefix> ZVUDPAddressBook::prefixes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return prefixes_;
}

size_t ZVUDPAddressBook::resolvedCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return resolved_.size();
}

}  // namespace corvessa
