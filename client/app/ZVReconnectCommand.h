#pragma once
// The parent's "ZV_RECONNECT " line: a new peer, key, send epoch and binding for the live link.
// A native path field that does not parse, or whose send epoch is the line's, makes the line
// invalid.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/ZVDesktopSessionFeatures.h"
#include "common/Bytes.h"
#include "peerlink/ZVNativePathConfig.h"

namespace corvessa {

struct ZVMediaReconnectCommand {
    std::string peerHost;
    uint16_t peerPort = 0;
    ZVBytes sessionKey;
    uint32_t sendEpoch = 0;
    std::string requestID;
    std::string bindingTag;
    std::optional<std::string> localAddress;
    std::optional<std::string> observedPeerAddress;
    ZVDesktopSessionFeatures features;
    std::optional<std::string> nativeLocalAddress;
    std::optional<std::string> nativePeerHost;
    uint16_t nativePeerPort = 0;
    uint32_t nativeSendEpoch = 0;
    std::vector<ZVNativePathConfig> nativePaths;
};

// Four dot-separated parts of 1 to 3 digits each below 256 (leading zeros allowed).
bool isDottedIPv4Text(std::string_view text);
// An IPv6 literal the link can use, or dotted IPv4 text.
bool isHostAddressText(std::string_view text);
// What the link takes as a peer or bind address: strict dotted IPv4 (no leading zeros) or IPv6.
bool isLinkAddressText(std::string_view text);

std::optional<ZVMediaReconnectCommand> parseReconnectCommand(std::string_view line);

}  // namespace corvessa
