#pragma once
// The strict text forms in which the parent hands addresses over, and their dotted and IPv6
// spellings. The parsers never throw; text that does not parse gives none.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/Bytes.h"
#include "peerlink/ZVPeerEndpoint.h"

namespace corvessa {

// Dotted IPv4 with four parts of 1..3 digits, no leading zeros, first octet 1..223; port 1..65535.
std::optional<ZVIPv4Endpoint> parseIPv4Endpoint(std::string_view text, int64_t port);
// An IPv6 literal without zone that is a usable native address (nativeIPv6Endpoint); port 1..65535.
std::optional<ZVIPv6Endpoint> parseIPv6Endpoint(std::string_view text, int64_t port);

std::string ipv4AddressText(uint32_t address);
std::optional<std::string> ipv6AddressText(const uint8_t* address16);
// The bytes before the first zero byte as UTF-8, invalid sequences repaired.
std::string stringFromCString(ZVByteView bytes);

}  // namespace corvessa
