#include "client/app/ZVReconnectCommand.h"

#include "common/CommandParsers.h"
#include "common/Hex.h"
#include "peerlink/ZVEndpointText.h"
#include "peerlink/ZVLocalIPv6Discovery.h"

namespace corvessa {

bool isDottedIPv4Text(std::string_view text) {
    auto pieces = splitKeepingEmpty(text, '.');
    if (pieces.size() != 4) return false;
    for (auto piece : pieces) {
        if (piece.empty() || piece.size() > 3) return false;
        int value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
    }
    return true;
}

bool isHostAddressText(std::string_view text) {
    return parseIPv6Endpoint(text, 1).has_value() || isDottedIPv4Text(text);
}

bool isLinkAddressText(std::string_view text) {
    return parseIPv4Endpoint(text, 1).has_value() || parseIPv6Endpoint(text, 1).has_value();
}

std::optional<ZVMediaReconnectCommand> parseReconnectCommand(std::string_view line) {
    auto fields = splitOnSpaces(line);
    if (fields.size() < 13 || fields.size() > 15 || fields[0] != "ZV_RECONNECT") return std::nullopt;
    const char* expectedVersion = fields.size() == 13 ? "2" : fields.size() == 14 ? "3" : "4";
    if (fields[1] != expectedVersion) return std::nullopt;

    ZVMediaReconnectCommand command;
    // The peer and the bind address go to the link as they are, after the old link was taken
    // down: a text the link would refuse (such as "010.0.0.1") makes the whole line invalid.
    if (!isHostAddressText(fields[2]) || !isLinkAddressText(fields[2])) return std::nullopt;
    command.peerHost = std::string(fields[2]);
    auto port = parseDecimalUInt16(fields[3]);
    if (!port || *port == 0) return std::nullopt;
    command.peerPort = *port;
    if (fields[4].size() != 64) return std::nullopt;
    auto key = decodeSessionKeyHex(fields[4]);
    if (!key || key->size() != 32) return std::nullopt;
    command.sessionKey = *key;
    auto epoch = parsePortNumber(fields[5]);
    if (!epoch) return std::nullopt;
    command.sendEpoch = *epoch;
    if (!isValidRequestTokenSubstring(fields[6])) return std::nullopt;
    command.requestID = std::string(fields[6]);
    if (!isHex64Substring(fields[7])) return std::nullopt;
    command.bindingTag = std::string(fields[7]);
    if (fields[8] != "auto") {
        if (!isHostAddressText(fields[8]) || !isLinkAddressText(fields[8])) return std::nullopt;
        command.localAddress = std::string(fields[8]);
    }
    // Fields 9 to 11 are checked for form only; nothing reads them.
    if (fields[9] != "-" && !isDottedIPv4Text(fields[9])) return std::nullopt;
    if (!parseDecimalUInt16(fields[10])) return std::nullopt;
    if (fields[11] != "auto" && !isDottedIPv4Text(fields[11])) return std::nullopt;
    if (fields[12] != "-") {
        if (!parseIPv4Endpoint(fields[12], 1)) return std::nullopt;
        command.observedPeerAddress = std::string(fields[12]);
    }
    command.features = ZVDesktopSessionFeatures::defaults();
    if (fields.size() >= 14) {
        command.features = parseFeaturesToken(fields[13], command.requestID);
        if (command.features.state == ZVDesktopSessionFeatures::unparsable) return std::nullopt;
    }
    if (fields.size() == 15 && fields[14] != "-") {
        auto paths = parseNativePathArguments(fields[14]);
        if (!paths || paths->empty()) return std::nullopt;
        for (const auto& path : *paths) {
            if (path.sendEpoch == command.sendEpoch) return std::nullopt;
        }
        const auto& first = paths->front();
        command.nativeLocalAddress = first.localAddress;
        command.nativePeerHost = first.peerHost;
        command.nativePeerPort = first.peerPort;
        command.nativeSendEpoch = first.sendEpoch;
        command.nativePaths = std::move(*paths);
    }
    return command;
}

}  // namespace corvessa
