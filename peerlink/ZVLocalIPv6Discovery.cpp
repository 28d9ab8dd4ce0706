#include "peerlink/ZVLocalIPv6Discovery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/CommandParsers.h"
#include "common/EventLine.h"

namespace corvessa::ZVNativeIPv6 {

namespace {

constexpr size_t kMaximumEntriesPerPass = 255;
constexpr size_t kMaximumAddresses = 256;
constexpr size_t kMaximumCandidates = 16;
// Addresses still proving themselves, failed or on their way out are never offered.
constexpr uint32_t kUnusableFlags = kFlagTentative | kFlagDadFailed | kFlagDeprecated | kFlagOptimistic;

std::optional<Address> parseHexAddress(std::string_view hex) {
    if (hex.size() != 32) return std::nullopt;
    Address bytes{};
    for (size_t i = 0; i < 16; ++i) {
        unsigned value = 0;
        for (size_t j = 0; j < 2; ++j) {
            char c = hex[2 * i + j];
            unsigned digit;
            if (c >= '0' && c <= '9') digit = unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') digit = unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') digit = unsigned(c - 'A' + 10);
            else return std::nullopt;
            value = value * 16 + digit;
        }
        bytes[i] = uint8_t(value);
    }
    return bytes;
}

std::string numericHostText(const sockaddr* address, socklen_t length) {
    char host[NI_MAXHOST];
    if (getnameinfo(address, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) return "";
    return host;
}

// Rank of an address among the candidates: stable addresses first, then unknown, temporary last.
int rankOf(const InterfaceAddress& entry, const Address& bytes) {
    if (entry.temporary.has_value()) return *entry.temporary ? 2 : 0;
    return (bytes[11] == 0xFF && bytes[12] == 0xFE) ? 0 : 1;
}

}  // namespace

InterfaceSnapshot systemInterfaces() {
    InterfaceSnapshot snapshot;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        snapshot.listAvailable = true;
        size_t seen = 0;
        for (ifaddrs* item = list; item && seen < kMaximumEntriesPerPass; item = item->ifa_next, ++seen) {
            InterfaceEntry entry;
            entry.name = item->ifa_name ? item->ifa_name : "";
            entry.flags = item->ifa_flags;
            if (!item->ifa_addr) {
                snapshot.entries.push_back(std::move(entry));
                continue;
            }
            entry.family = item->ifa_addr->sa_family;
            if (entry.family == AF_INET6) {
                auto* v6 = reinterpret_cast<const sockaddr_in6*>(item->ifa_addr);
                std::memcpy(entry.address.data(), &v6->sin6_addr, 16);
                entry.scopeID = v6->sin6_scope_id;
                entry.numericHost = numericHostText(item->ifa_addr, sizeof(sockaddr_in6));
                if (item->ifa_netmask && item->ifa_netmask->sa_family == AF_INET6) {
                    Address mask{};
                    std::memcpy(mask.data(), &reinterpret_cast<const sockaddr_in6*>(item->ifa_netmask)->sin6_addr, 16);
                    entry.netmask = mask;
                }
            } else if (entry.family == AF_INET) {
                auto* v4 = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
                std::memcpy(entry.address.data(), &v4->sin_addr, 4);
                entry.numericHost = numericHostText(item->ifa_addr, sizeof(sockaddr_in));
            }
            snapshot.entries.push_back(std::move(entry));
        }
        freeifaddrs(list);
    }
    // The kernel's per-address flags: "address ifindex prefix scope flags name" per line.
    // The calling thread's network namespace (the same as the process's unless it entered another).
    std::ifstream table("/proc/thread-self/net/if_inet6");
    if (!table) table.open("/proc/net/if_inet6");
    if (table) {
        snapshot.flagsAvailable = true;
        std::string line;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string hex, index, prefix, scope, flags, name;
            if (!(fields >> hex >> index >> prefix >> scope >> flags >> name)) continue;
            auto bytes = parseHexAddress(hex);
            if (!bytes) continue;
            unsigned long value = std::strtoul(flags.c_str(), nullptr, 16);
            snapshot.addressFlags[{name, *bytes}] = uint32_t(value);
        }
    }
    return snapshot;
}

std::optional<Address> parseIPv6Address(std::string_view text) {
    if (text.size() > 45 || text.find('%') != std::string_view::npos) return std::nullopt;
    std::string copy(text);
    Address bytes{};
    if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

std::string ipv6Text(const Address& address) {
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, address.data(), text, sizeof(text))) return "";
    return text;
}

std::optional<std::string> canonicalIPv6(std::string_view text) {
    auto bytes = parseIPv6Address(text);
    if (!bytes) return std::nullopt;
    const auto& b = *bytes;
    bool firstTenZero = std::all_of(b.begin(), b.begin() + 10, [](uint8_t v) { return v == 0; });
    if (firstTenZero && b[10] == 0xFF && b[11] == 0xFF) return std::nullopt;  // IPv4-mapped
    if (firstTenZero && b[10] == 0 && b[11] == 0) {
        bool unspecified = std::all_of(b.begin() + 12, b.end(), [](uint8_t v) { return v == 0; });
        bool loopback = b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
        if (!unspecified && !loopback) return std::nullopt;  // IPv4-compatible
    }
    return ipv6Text(b);
}

std::optional<std::string> addressScope(std::string_view canonicalText) {
    auto bytes = parseIPv6Address(canonicalText);
    if (!bytes) return std::nullopt;
    const auto& b = *bytes;
    if (b[0] == 0xFC || b[0] == 0xFD) return "lan";
    if (b[0] < 0x20 || b[0] >= 0x40) return std::nullopt;
    if (b[0] == 0x20 && b[1] == 0x02) return std::nullopt;  // 6to4
    if (b[0] == 0x20 && b[1] == 0x01) {
        if (b[2] == 0x00 && b[3] == 0x00) return std::nullopt;                              // Teredo
        if (b[2] == 0x00 && b[3] >= 0x10 && b[3] <= 0x2F) return std::nullopt;             // ORCHID
        if (b[2] == 0x00 && b[3] == 0x02 && b[4] == 0x00 && b[5] == 0x00) return std::nullopt;  // benchmarking
        if (b[2] == 0x0D && b[3] == 0xB8) return std::nullopt;                              // documentation
    }
    if (b[0] == 0x3F && b[1] == 0xFF && b[2] < 0x10) return std::nullopt;  // documentation
    return "global";
}

std::optional<int> netmaskPrefixLength(const Address& netmask) {
    int length = 0;
    bool zeroSeen = false;
    for (uint8_t byte : netmask) {
        for (int bit = 7; bit >= 0; --bit) {
            bool one = (byte >> bit) & 1;
            if (one) {
                if (zeroSeen) return std::nullopt;
                ++length;
            } else {
                zeroSeen = true;
            }
        }
    }
    return length;
}

bool containsNonDigit(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c < '0' || c > '9'; });
}

std::vector<InterfaceAddress> interfaceAddresses(std::string_view scope, const InterfaceSnapshot& snapshot) {
    std::vector<InterfaceAddress> result;
    if (!snapshot.listAvailable) return result;
    size_t limit = std::min(snapshot.entries.size(), kMaximumEntriesPerPass);

    std::optional<std::string> scopeInterface;
    if (scope != "auto") {
        auto scopeCanonical = canonicalIPv6(scope);
        for (size_t i = 0; i < limit; ++i) {
            const auto& entry = snapshot.entries[i];
            if (entry.family != AF_INET && entry.family != AF_INET6) continue;
            if (entry.numericHost.empty()) continue;
            bool matches = entry.numericHost == scope;
            if (!matches && scopeCanonical) {
                auto entryCanonical = canonicalIPv6(entry.numericHost);
                matches = entryCanonical && *entryCanonical == *scopeCanonical;
            }
            if (matches) {
                scopeInterface = entry.name;
                break;
            }
        }
        if (!scopeInterface) return result;
    }
    if (!snapshot.flagsAvailable) return result;

    for (size_t i = 0; i < limit; ++i) {
        const auto& entry = snapshot.entries[i];
        if (!(entry.flags & IFF_UP) || !(entry.flags & IFF_RUNNING) || (entry.flags & IFF_LOOPBACK)) continue;
        if (entry.family != AF_INET6 || entry.scopeID != 0) continue;
        if (scopeInterface && entry.name != *scopeInterface) continue;
        if (entry.name.empty() || entry.name.size() > 15) continue;
        std::string text = ipv6Text(entry.address);
        if (!addressScope(text)) continue;
        auto flags = snapshot.addressFlags.find({entry.name, entry.address});
        if (flags == snapshot.addressFlags.end()) continue;
        if (flags->second & kUnusableFlags) continue;
        auto canonical = canonicalIPv6(text);
        if (!canonical) continue;
        InterfaceAddress address;
        address.name = entry.name;
        address.address = *canonical;
        if (entry.netmask) address.prefixLength = netmaskPrefixLength(*entry.netmask);
        address.temporary = (flags->second & kFlagTemporary) != 0;
        address.deprecated = (flags->second & kFlagDeprecated) != 0;
        address.tentative = (flags->second & kFlagTentative) != 0;
        address.dadFailed = false;
        result.push_back(std::move(address));
    }
    return result;
}

std::vector<Candidate> candidates(const std::vector<InterfaceAddress>& addresses, int port) {
    std::vector<Candidate> result;
    if (port < 1 || port > 65535) return result;
    struct Ranked {
        Candidate candidate;
        int rank;
        size_t order;
    };
    std::vector<Ranked> kept;
    size_t limit = std::min(addresses.size(), kMaximumAddresses);
    for (size_t i = 0; i < limit; ++i) {
        const auto& entry = addresses[i];
        if (entry.deprecated || entry.tentative || entry.dadFailed) continue;
        if (entry.preferredLifetime && *entry.preferredLifetime == 0) continue;
        if (entry.validLifetime && *entry.validLifetime == 0) continue;
        auto canonical = canonicalIPv6(entry.address);
        if (!canonical) continue;
        auto scope = addressScope(*canonical);
        if (!scope) continue;
        auto bytes = parseIPv6Address(*canonical);
        int rank = rankOf(entry, *bytes);
        Candidate candidate{*canonical, port, *scope, entry.name, entry.prefixLength, entry.temporary};
        if (candidate.prefixLength && *candidate.prefixLength > 128) candidate.prefixLength.reset();
        auto same = std::find_if(kept.begin(), kept.end(),
                                 [&](const Ranked& r) { return r.candidate.address == *canonical; });
        if (same == kept.end()) {
            kept.push_back({std::move(candidate), rank, i});
        } else if (rank < same->rank) {
            *same = {std::move(candidate), rank, same->order};
        }
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Ranked& a, const Ranked& b) {
        bool aGlobal = a.candidate.scope == "global";
        bool bGlobal = b.candidate.scope == "global";
        if (aGlobal != bGlobal) return aGlobal;
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.order < b.order;
    });
    for (size_t i = 0; i < kept.size() && i < kMaximumCandidates; ++i) result.push_back(kept[i].candidate);
    return result;
}

nlohmann::json jsonObjects(const std::vector<Candidate>& list) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& candidate : list) {
        nlohmann::json object;
        object["address"] = candidate.address;
        object["family"] = 6;
        object["interfaceName"] = candidate.interfaceName;
        object["port"] = candidate.port;
        if (candidate.prefixLength) object["prefixLength"] = *candidate.prefixLength;
        if (candidate.temporary) object["temporary"] = *candidate.temporary;
        array.push_back(std::move(object));
    }
    return array;
}

int printLocalIPv6Candidates(const std::vector<std::string>& arguments) {
    if (arguments.size() != 3 && arguments.size() != 4) return 2;
    return printLocalIPv6Candidates(arguments, systemInterfaces());
}

int printLocalIPv6Candidates(const std::vector<std::string>& arguments, const InterfaceSnapshot& snapshot) {
    if (arguments.size() != 3 && arguments.size() != 4) return 2;
    const std::string& portText = arguments[2];
    if (portText.empty() || portText.size() > 5 || containsNonDigit(portText)) return 2;
    int port = std::stoi(portText);
    if (port < 1 || port > 65535) return 2;
    std::string scope = arguments.size() == 4 ? arguments[3] : "auto";
    auto objects = jsonObjects(candidates(interfaceAddresses(scope, snapshot), port));
    std::string document;
    try {
        // Keys come out sorted (the JSON object is ordered by key) with no extra white space.
        document = objects.dump();
    } catch (...) {
        return 1;
    }
    writeStandardOutput(document + "\n");
    return 0;
}

}  // namespace corvessa::ZVNativeIPv6

namespace corvessa {

namespace {

std::optional<uint32_t> parseEpoch(std::string_view text) {
    if (text.empty() || text.size() > 5 || ZVNativeIPv6::containsNonDigit(text)) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) value = value * 10 + uint32_t(c - '0');
    if (value < 1 || value > 65535) return std::nullopt;
    return value;
}

std::optional<uint16_t> parsePeerPort(std::string_view text) {
    if (text.empty() || ZVNativeIPv6::containsNonDigit(text)) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        value = value * 10 + uint32_t(c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (value < 1) return std::nullopt;
    return uint16_t(value);
}

// An IPv6 literal without zone whose address can carry a native path.
std::optional<std::string> usableAddress(std::string_view text) {
    auto canonical = ZVNativeIPv6::canonicalIPv6(text);
    if (!canonical || !ZVNativeIPv6::addressScope(*canonical)) return std::nullopt;
    return canonical;
}

}  // namespace

std::optional<std::vector<ZVNativePathConfig>> parseNativePathArguments(std::string_view token) {
    constexpr std::string_view single = "native6:";
    constexpr std::string_view several = "native6s:";
    if (token.size() >= 1024) return std::nullopt;
    std::vector<std::string_view> items;
    if (token.starts_with(single)) {
        items.push_back(token.substr(single.size()));
    } else if (token.starts_with(several)) {
        items = splitKeepingEmpty(token.substr(several.size()), ';');
    } else {
        return std::nullopt;
    }
    if (items.empty() || items.size() > 8) return std::nullopt;
    std::vector<ZVNativePathConfig> configs;
    for (auto item : items) {
        auto fields = splitKeepingEmpty(item, ',');
        if (fields.size() != 4) return std::nullopt;
        auto epoch = parseEpoch(fields[0]);
        auto local = usableAddress(fields[1]);
        auto peer = usableAddress(fields[2]);
        auto port = parsePeerPort(fields[3]);
        if (!epoch || !local || !peer || !port) return std::nullopt;
        for (const auto& earlier : configs) {
            if (earlier.sendEpoch == *epoch) return std::nullopt;
            if (earlier.localAddress == *local && earlier.peerHost == *peer && earlier.peerPort == *port) {
                return std::nullopt;
            }
        }
        configs.push_back({*local, *peer, *port, *epoch});
    }
    return configs;
}

}  // namespace corvessa
