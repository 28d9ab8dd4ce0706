#include "host/app/ZVHostCommandParsers.h"

#include <algorithm>

#include "common/CommandParsers.h"
#include "common/Hex.h"
#include "peerlink/ZVEndpointText.h"

namespace corvessa {

bool isPermissionsCheckLine(std::string_view line) {
    auto words = splitOnSpaces(line);
    return words.size() == 1 && words[0] == "ZV_PERMISSIONS_CHECK";
}

bool isClipboardSessionToken(std::string_view text) {
    if (text.size() != 32) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<ZVHostPeerCommand> parsePeerCommand(const ZVCommandWords& words) {
    size_t count = words.size();
    if (count < 6 || count > 10 || words[0] != "ZV_PEER") return std::nullopt;
    if (count == 10 && words[9] != "native6-pending") return std::nullopt;
    ZVHostPeerCommand command;
    command.hostToken = std::string(words[1]);
    if (words[1] != "-") command.host = std::string(words[1]);
    auto port = parseDecimalUInt16(words[2]);
    if (!port) return std::nullopt;
    command.port = *port;
    auto key = decodeSessionKeyHex(words[3]);
    if (!key) return std::nullopt;
    command.key = std::move(*key);
    auto epoch = parsePortNumber(words[4]);
    if (!epoch) return std::nullopt;
    command.sendEpoch = *epoch;
    if (!isHex64Substring(words[5])) return std::nullopt;
    command.identity = std::string(words[5]);
    if (count >= 7) {
        if (!isValidRequestTokenSubstring(words[6])) return std::nullopt;
        command.requestID = std::string(words[6]);
    }
    if (count >= 8) {
        bool noneAllowed = count >= 9;
        if (noneAllowed && words[7] == "-") {
            command.clipboardSession.reset();
        } else if (isClipboardSessionToken(words[7])) {
            command.clipboardSession = std::string(words[7]);
        } else {
            return std::nullopt;
        }
    }
    if (count >= 9) {
        command.features = parseFeaturesToken(words[8], *command.requestID);
        if (command.features.state == ZVDesktopSessionFeatures::unparsable) return std::nullopt;
    }
    command.nativePathPending = count == 10;
    return command;
}

std::optional<ZVHostPunchCommand> parsePunchCommand(const ZVCommandWords& words) {
    size_t count = words.size();
    if (words.empty() || words[0] != "ZV_PUNCH") return std::nullopt;
    if (count != 4 && count != 6 && count != 8 && count != 10) return std::nullopt;
    if (!isValidRequestTokenSubstring(words[1])) return std::nullopt;
    ZVHostPunchCommand command;
    command.requestID = std::string(words[1]);
    for (size_t i = 2; i + 1 < count; i += 2) {
        std::string_view portText = words[i + 1];
        if (portText.empty() || portText.size() > 5 ||
            !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        auto endpoint = parseIPv4Endpoint(words[i], std::stoll(std::string(portText)));
        if (!endpoint) return std::nullopt;
        if (std::find(command.endpoints.begin(), command.endpoints.end(), *endpoint) == command.endpoints.end()) {
            command.endpoints.push_back(*endpoint);
        }
    }
    return command;
}

std::optional<ZVHostNatPunchCommand> parseRangePunchCommand(std::string_view line, const ZVCommandWords& words) {
    if (line.size() > 512 || containsNonPrintableASCII(line)) return std::nullopt;
    size_t count = words.size();
    if (count < 12 || count > 31) return std::nullopt;
    bool dual;
    if (words[0] == "ZV_PUNCH_RANGE") dual = false;
    else if (words[0] == "ZV_PUNCH_DUAL") dual = true;
    else return std::nullopt;

    ZVHostNatPunchCommand command;
    command.dual = dual;
    if (!isValidRequestTokenSubstring(words[1])) return std::nullopt;
    command.requestID = std::string(words[1]);
    auto port = [&](size_t index, uint16_t minimum) { return parseUInt16AtLeast(words[index], minimum); };
    auto localPort = port(3, 0), localAlternate = port(4, 0), localMapped = port(5, 0);
    auto remotePort = port(6, 1), remoteAlternate = port(7, 0), remoteMapped = port(8, 0);
    if (!localPort || !localAlternate || !localMapped || !remotePort || !remoteAlternate || !remoteMapped) {
        return std::nullopt;
    }
    auto remote = parseIPv4Endpoint(words[2], *remotePort);
    if (!remote) return std::nullopt;
    command.remote = *remote;
    if (words[9] != "0" && words[9] != "1") return std::nullopt;
    command.enabled = words[9] == "1";
    std::string_view scope = words[10];
    if (scope != "-" && !isValidScopeToken(scope)) return std::nullopt;
    command.scopeToken = std::string(scope);
    auto allowedCount = parseDecimalUInt16(words[11]);
    if (!allowedCount || *allowedCount > 17) return std::nullopt;
    size_t n = *allowedCount;
    if (count != (dual ? 14 : 12) + n) return std::nullopt;

    if (scope != "-" && *remoteAlternate == 0) return std::nullopt;
    if (scope == "-" && (command.enabled || n != 0)) return std::nullopt;
    if (dual && scope == "-") return std::nullopt;
    if (*localPort == 0 && (*localAlternate != 0 || *localMapped != 0)) return std::nullopt;

    bool remoteAllowed = false;
    for (size_t i = 0; i < n; ++i) {
        auto allowed = parseIPv4Endpoint(words[12 + i], 1);
        if (!allowed) return std::nullopt;
        std::string text = ipv4AddressText(allowed->address);
        if (std::find(command.allowedAddresses.begin(), command.allowedAddresses.end(), text) !=
            command.allowedAddresses.end()) {
            return std::nullopt;
        }
        if (allowed->address == remote->address) remoteAllowed = true;
        command.allowedAddresses.push_back(text);
    }
    if (n > 0 && !remoteAllowed) return std::nullopt;

    auto optionalPort = [](uint16_t value) { return value == 0 ? std::nullopt : std::optional<uint16_t>(value); };
    if (*localPort != 0) {
        command.localHint = ZVHostPortHint{*localPort, optionalPort(*localAlternate), optionalPort(*localMapped)};
    }
    command.remoteHint = ZVHostPortHint{*remotePort, optionalPort(*remoteAlternate), optionalPort(*remoteMapped)};
    if (dual) {
        auto offset = parseStartOffsetMilliseconds(words[12 + n]);
        auto writtenAt = parseTimestampMilliseconds(words[13 + n]);
        if (!offset || !writtenAt) return std::nullopt;
        command.startOffsetMs = *offset;
        command.writtenAtMs = *writtenAt;
    }
    return command;
}

std::optional<uint16_t> parseMediaAlignPort(const ZVCommandWords& words) {
    if (words.size() != 2 || words[0] != "ZV_MEDIA_ALIGN") return std::nullopt;
    auto port = parseDecimalUInt16(words[1]);
    if (!port || *port < 1024) return std::nullopt;
    return port;
}

std::optional<ZVHostProbeCommand> parseProbeCommand(const ZVCommandWords& words) {
    if (words.size() != 4 || words[0] != "ZV_PROBE2") return std::nullopt;
    auto port = parseDecimalUInt16(words[2]);
    if (!port) return std::nullopt;
    auto payload = decodeHexSubstring(words[3]);
    if (!payload || payload->size() < 48 || payload->size() > 512) return std::nullopt;
    return ZVHostProbeCommand{std::string(words[1]), *port, std::move(*payload)};
}

std::optional<ZVLocalDisconnectKeyCommand> parseLocalDisconnectKeyCommand(const ZVCommandWords& words) {
    if ((words.size() != 2 && words.size() != 3) || words[0] != "ZV_LOCAL_DISCONNECT_KEY") return std::nullopt;
    if (words[1] != "0" && words[1] != "1") return std::nullopt;
    std::string_view text = words.size() == 3 ? words[2] : std::string_view();
    auto binding = ZVHotkeyBinding::parse(text);
    if (!binding) binding = ZVHotkeyBinding::parse(std::string_view("F12"));
    return ZVLocalDisconnectKeyCommand{words[1] == "1", *binding};
}

}  // namespace corvessa
