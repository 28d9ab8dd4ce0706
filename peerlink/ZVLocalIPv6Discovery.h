#pragma once
// Local IPv6 addresses as candidates for native sibling paths: the "--local-ipv6" utility mode,
// the address rules it applies, and the parser of the parent's "native6:"/"native6s:" tokens.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "peerlink/ZVNativePathConfig.h"

namespace corvessa::ZVNativeIPv6 {

using Address = std::array<uint8_t, 16>;

struct InterfaceAddress {
    std::string name;
    std::string address;  // canonical IPv6 text
    std::optional<int> prefixLength;
    std::optional<bool> temporary;
    bool deprecated = false;
    bool tentative = false;
    bool dadFailed = false;
    std::optional<uint32_t> preferredLifetime;
    std::optional<uint32_t> validLifetime;
};

struct Candidate {
    std::string address;  // canonical IPv6 text
    int port = 0;
    std::string scope;  // "global" or "lan"
    std::string interfaceName;
    std::optional<int> prefixLength;
    std::optional<bool> temporary;
};

// The kernel's IPv6 address flags (as /proc/net/if_inet6 and rtnetlink IFA_FLAGS give them).
constexpr uint32_t kFlagTemporary = 0x01;
constexpr uint32_t kFlagOptimistic = 0x04;
constexpr uint32_t kFlagDadFailed = 0x08;
constexpr uint32_t kFlagDeprecated = 0x20;
constexpr uint32_t kFlagTentative = 0x40;

// One entry of the system's interface address list, as much of it as discovery reads.
struct InterfaceEntry {
    std::string name;
    unsigned flags = 0;  // IFF_UP, IFF_RUNNING, IFF_LOOPBACK, ...
    int family = 0;      // AF_INET, AF_INET6 or other
    Address address{};   // IPv6 bytes; IPv4 in the first 4 bytes
    uint32_t scopeID = 0;
    std::optional<Address> netmask;  // IPv6 entries only
    std::string numericHost;         // the system's numeric text of the address
};

// What the system reported; the real one comes from systemInterfaces(), tests build their own.
struct InterfaceSnapshot {
    bool listAvailable = false;
    std::vector<InterfaceEntry> entries;
    bool flagsAvailable = false;
    // (interface name, address) -> kernel address flags
    std::map<std::pair<std::string, Address>, uint32_t> addressFlags;
};

InterfaceSnapshot systemInterfaces();

std::optional<Address> parseIPv6Address(std::string_view text);
std::string ipv6Text(const Address& address);
std::optional<std::string> canonicalIPv6(std::string_view text);
std::optional<std::string> addressScope(std::string_view canonicalText);
std::optional<int> netmaskPrefixLength(const Address& netmask);
bool containsNonDigit(std::string_view text);

// scope: "auto" for every interface, else an address that names the interface to list.
std::vector<InterfaceAddress> interfaceAddresses(std::string_view scope, const InterfaceSnapshot& snapshot);
std::vector<Candidate> candidates(const std::vector<InterfaceAddress>& addresses, int port);
nlohmann::json jsonObjects(const std::vector<Candidate>& candidates);

// The "--local-ipv6" mode over the whole argument list; returns the exit status.
int printLocalIPv6Candidates(const std::vector<std::string>& arguments);
int printLocalIPv6Candidates(const std::vector<std::string>& arguments, const InterfaceSnapshot& snapshot);

}  // namespace corvessa::ZVNativeIPv6

namespace corvessa {

// The paths of a "native6:" or "native6s:" token, or nothing when any rule fails.
std::optional<std::vector<ZVNativePathConfig>> parseNativePathArguments(std::string_view token);

}  // namespace corvessa
