#pragma once
// Name resolution for the link: the resolver call, the argument checks and result order every
// caller shares, NAT64 prefix learning, and the per-transport cache that turns an IPv4 peer into
// the socket address the dual-stack socket sends to (and a received source back into a peer).
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <netdb.h>

#include "peerlink/ZVPeerEndpoint.h"

namespace corvessa {

// A NAT64 prefix of 4, 5, 6, 7, 8 or 12 bytes (RFC 6052 lengths 32 to 96 bits).
struct ZVNAT64Prefix {
    std::vector<uint8_t> bytes;
    int length = 0;
    bool operator==(const ZVNAT64Prefix&) const = default;
};

std::optional<ZVIPv4Endpoint> ipv4EndpointFromNAT64(const ZVUDPAddress& address, const ZVNAT64Prefix& prefix);
// The one prefix length under which the address embeds the expected IPv4 address; none when
// zero or several lengths do, or when the address is IPv4-mapped.
std::optional<ZVNAT64Prefix> discoverNAT64Prefix(const ZVUDPAddress& address, uint32_t expectedIPv4Address);

using ZVUDPLookup = std::function<std::vector<ZVUDPAddress>(const std::string& host, uint16_t port, const addrinfo& hints)>;

// One getaddrinfo call; IPv4 results become IPv4-mapped. Throws resolveFailure("getaddrinfo:N").
std::vector<ZVUDPAddress> resolveUDPAddresses(const std::string& host, uint16_t port, const addrinfo& hints);
std::vector<ZVUDPAddress> defaultAddressLookup(const std::string& host, uint16_t port, const addrinfo& hints);
// Checks the host (1..253 bytes, no zero byte) and port, resolves with the link's fixed hints,
// refuses an empty result, and puts IPv4-mapped results first unless the host is an IPv4 literal.
std::vector<ZVUDPAddress> lookupUDPAddresses(const std::string& host, uint16_t port, const ZVUDPLookup& lookup);

class ZVUDPAddressBook {
public:
    using Now = std::function<double()>;

    explicit ZVUDPAddressBook(ZVUDPLookup lookup = defaultAddressLookup, Now now = {});
    ZVUDPAddressBook(const ZVUDPAddressBook&) = delete;
    ZVUDPAddressBook& operator=(const ZVUDPAddressBook&) = delete;

    // The cached resolution of one IPv4 peer; may block in the resolver (hold no transport lock).
    ZVUDPPeer resolve(const ZVIPv4Endpoint& endpoint);
    // Forgets everything learned; a lookup in flight across a reset is discarded.
    void reset();
    // The peer a received source stands for: a native IPv6 identity that is expected, an
    // IPv4-mapped source, or a NAT64-synthesised address mapped back to its IPv4 peer.
    std::optional<ZVUDPPeer> identifySource(const ZVUDPAddress& source,
                                            std::span<const ZVIPv6Endpoint> expectedIPv6Identities) const;

    std::vector<ZVNAT64Prefix> prefixes() const;
    size_t resolvedCount() const;

    static constexpr size_t kMaxEntries = 128;
    static constexpr size_t kMaxPrefixes = 8;
    static constexpr double kFailureHoldSeconds = 2.0;

private:
    mutable std::mutex lock_;
    const ZVUDPLookup lookup_;
    const Now now_;
    std::unordered_map<uint32_t, ZVUDPAddress> resolved_;
    std::unordered_map<uint32_t, double> failures_;
    std::vector<ZVNAT64Prefix> prefixes_;
    uint64_t generation_ = 0;
};

}  // namespace corvessa
