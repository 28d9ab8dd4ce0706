#include "client/app/ZVParentCommands.h"

#include <charconv>
#include <cmath>

#include <unicode/utf8.h>

#include "common/ArgumentReader.h"
#include "common/CommandParsers.h"
#include "common/Hex.h"
#include "peerlink/ZVEndpointText.h"

namespace corvessa {

namespace {

constexpr size_t kNetworkLineLimit = 512;

// The network commands take printable ASCII only, and no more than 512 bytes of it.
bool acceptableNetworkLine(std::string_view line) {
    return line.size() <= kNetworkLineLimit && !containsNonPrintableASCII(line);
}

std::optional<std::string> dottedIPv4(std::string_view text) {
    auto endpoint = parseIPv4Endpoint(text, 1);
    if (!endpoint) return std::nullopt;
    return ipv4AddressText(endpoint->address);
}

std::optional<int64_t> integerIn(std::string_view text, int64_t low, int64_t high) {
    auto value = parseDecimalInteger(text);
    if (!value || *value < low || *value > high) return std::nullopt;
    return value;
}

std::optional<bool> flag(std::string_view text) {
    auto value = integerIn(text, 0, 1);
    if (!value) return std::nullopt;
    return *value == 1;
}

// Valid UTF-8 and its number of characters.
std::optional<size_t> utf8CharacterCount(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = int32_t(text.size());
    int32_t i = 0;
    size_t count = 0;
    while (i < length) {
        UChar32 scalar;
        U8_NEXT(bytes, i, length, scalar);
        if (scalar < 0) return std::nullopt;
        ++count;
    }
    return count;
}

bool isLowerHex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

std::optional<ZVClientProbeCommand> parseProbeCommand(std::string_view line) {
    auto fields = splitOnSpaces(line);
    if (fields.size() != 4 || fields[0] != "ZV_PROBE2") return std::nullopt;
    auto port = parseDecimalUInt16(fields[2]);
    auto payload = decodeHexSubstring(fields[3]);
    if (!port || !payload || payload->size() < 48 || payload->size() > 512) return std::nullopt;
    return ZVClientProbeCommand{std::string(fields[1]), *port, std::move(*payload)};
}

std::optional<ZVClientPeerObservationCommand> parseClientObservedIP(std::string_view line) {
    if (!acceptableNetworkLine(line)) return std::nullopt;
    auto fields = splitOnSpaces(line);
    if (fields.size() != 6 || fields[0] != "ZV_CLIENT_OBSERVED_IP") return std::nullopt;
    if (!isValidRequestToken(fields[1])) return std::nullopt;
    auto port = parseUInt16AtLeast(fields[2], 1);
    auto epoch = parseUInt16AtLeast(fields[3], 1);
    auto address = dottedIPv4(fields[4]);
    bool scopeOK = fields[5] == "-" || isValidScopeToken(fields[5]);
    if (!port || !epoch || !address || !scopeOK) return std::nullopt;
    return ZVClientPeerObservationCommand{std::string(fields[1]), *port, *epoch, *address, std::string(fields[5])};
}

std::optional<ZVClientNatPunchPlanCommand> parseClientPunchPlan(std::string_view line) {
    if (!acceptableNetworkLine(line)) return std::nullopt;
    auto fields = splitOnSpaces(line);
    if (fields.size() != 10 || fields[0] != "ZV_CLIENT_PUNCH_PLAN") return std::nullopt;
    if (!isValidRequestToken(fields[1])) return std::nullopt;
    auto port = parseUInt16AtLeast(fields[2], 1);
    auto epoch = parseUInt16AtLeast(fields[3], 1);
    auto address = dottedIPv4(fields[4]);
    if (!port || !epoch || !address || !isValidScopeToken(fields[5])) return std::nullopt;
    auto sockets = parseUInt16AtLeast(fields[6], 1);
    if (!sockets || *sockets > 4) return std::nullopt;
    if (fields[7] != "0" && fields[7] != "1") return std::nullopt;
    auto offset = parseStartOffsetMilliseconds(fields[8]);
    auto writtenAt = parseTimestampMilliseconds(fields[9]);
    if (!offset || !writtenAt) return std::nullopt;
    ZVClientNatPunchPlanCommand command;
    command.requestID = std::string(fields[1]);
    command.localPort = *port;
    command.sendEpoch = *epoch;
    command.address = *address;
    command.scopeToken = std::string(fields[5]);
    command.localSockets = *sockets;
    command.enabled = fields[7] == "1";
    command.startOffsetMs = *offset;
    command.writtenAtMs = *writtenAt;
    return command;
}

std::optional<ZVClientPunchCommand> parseClientPunch(std::string_view line) {
    if (!acceptableNetworkLine(line)) return std::nullopt;
    auto fields = splitOnSpaces(line);
    if (fields.size() < 6 || fields.size() > 13 || fields[0] != "ZV_CLIENT_PUNCH") return std::nullopt;
    if (!isValidRequestToken(fields[1])) return std::nullopt;
    auto port = parseUInt16AtLeast(fields[2], 1);
    auto batch = parseNonZeroUInt32(fields[4]);
    if (!port || !batch) return std::nullopt;
    ZVClientPunchCommand command{std::string(fields[1]), *port, *batch, {}};
    for (size_t i = 5; i < fields.size(); ++i) {
        auto targetPort = parseUInt16AtLeast(fields[i], 1024);
        if (!targetPort) return std::nullopt;
        auto target = parseIPv4Endpoint(fields[3], *targetPort);
        if (!target) return std::nullopt;
        bool repeated = false;
        for (const auto& earlier : command.targets) repeated = repeated || earlier == *target;
        if (!repeated) command.targets.push_back(*target);
    }
    return command;
}

std::optional<ZVClientPunchPauseCommand> parseClientPunchPause(std::string_view line) {
    if (!acceptableNetworkLine(line)) return std::nullopt;
    auto fields = splitOnSpaces(line);
    if (fields.size() != 3 || fields[0] != "ZV_CLIENT_PUNCH_PAUSE") return std::nullopt;
    if (!isValidRequestToken(fields[1])) return std::nullopt;
    auto port = parseUInt16AtLeast(fields[2], 1);
    if (!port) return std::nullopt;
    return ZVClientPunchPauseCommand{std::string(fields[1]), *port};
}

std::optional<ZVResolutionPreference> parseResolutionPreference(std::string_view text) {
    if (text == "client") return ZVResolutionPreference::client();
    if (text == "host") return ZVResolutionPreference::host();
    auto pieces = splitKeepingEmpty(text, 'x');
    if (pieces.size() != 2 || pieces[0].empty() || pieces[1].empty()) return std::nullopt;
    auto width = integerIn(pieces[0], 1, 8192);
    auto height = integerIn(pieces[1], 1, 8192);
    if (!width || !height) return std::nullopt;
    return ZVResolutionPreference::fixed(*width, *height);
}

std::optional<ZVClientSessionSettings> parseSettingsCommand(std::string_view line) {
    auto fields = splitOnWhitespace(line);
    if (fields.size() != 9 || fields[0] != "ZV_SETTINGS") return std::nullopt;
    auto resolution = parseResolutionPreference(fields[1]);
    auto refresh = integerIn(fields[2], 24, 480);
    auto codec = integerIn(fields[3], 0, 2);
    auto software = flag(fields[4]);
    auto automatic = flag(fields[5]);
    auto bitrate = integerIn(fields[6], 1, 100000);
    auto windowed = flag(fields[7]);
    auto microphone = integerIn(fields[8], 0, 1024);
    if (!resolution || !refresh || !codec || !software || !automatic || !bitrate || !windowed || !microphone) {
        return std::nullopt;
    }
    return ZVClientSessionSettings{*resolution, *refresh, *codec, *software, *automatic, *bitrate, *windowed, *microphone};
}

std::optional<ZVRemoteMetricsCommand> parseRemoteMetricsCommand(std::string_view line) {
    auto fields = splitOnSpaces(line);
    if (fields.size() != 3 || fields[0] != "ZV_REMOTE_METRICS" || fields[1] != "1") return std::nullopt;
    if (fields[2] == "-") return ZVRemoteMetricsCommand{std::nullopt};
    double value = 0;
    const char* end = fields[2].data() + fields[2].size();
    auto [stop, error] = std::from_chars(fields[2].data(), end, value, std::chars_format::general);
    if (error != std::errc() || stop != end) return std::nullopt;
    if (!std::isfinite(value) || value < 0 || value > 60000) return std::nullopt;
    return ZVRemoteMetricsCommand{value};
}

std::optional<ZVConnectingCardMetadata> parseConnectingCommand(std::string_view line) {
    auto fields = splitOnWhitespace(line);
    if (fields.size() != 9 || fields[0] != "ZV_CONNECTING" || fields[1] != "1") return std::nullopt;
    ZVConnectingCardMetadata metadata;
    if (!isValidRequestToken(fields[2])) return std::nullopt;
    metadata.requestID = std::string(fields[2]);
    auto epoch = parseCanonicalUInt32(fields[3]);
    if (!epoch || *epoch < 1 || *epoch > 65535) return std::nullopt;
    metadata.sendEpoch = *epoch;
    if (fields[4] != "connecting" && fields[4] != "reconnecting") return std::nullopt;
    metadata.reconnecting = fields[4] == "reconnecting";
    if (fields[5] != "-") {
        auto hex = fields[5];
        if (hex.size() < 2 || hex.size() > 640 || hex.size() % 2 != 0 || !isLowerHex(hex)) return std::nullopt;
        auto bytes = decodeHexSubstring(hex);
        if (!bytes) return std::nullopt;
        std::string device(bytes->begin(), bytes->end());
        auto characters = utf8CharacterCount(device);
        if (!characters || *characters > 80 || containsASCIIControl(device)) return std::nullopt;
        metadata.device = std::move(device);
    }
    auto attempt = parseCanonicalUInt32(fields[6]);
    auto total = parseCanonicalUInt32(fields[7]);
    if (!attempt || !total || *total > 4096) return std::nullopt;
    if (*attempt == 0 ? *total != 0 : *total < *attempt) return std::nullopt;
    metadata.attempt = *attempt;
    metadata.total = *total;
    if (fields[8].empty() || fields[8].size() > 253) return std::nullopt;
    metadata.address = std::string(fields[8]);
    return metadata;
}

std::optional<std::string> parseLanguageCommand(std::string_view line) {
    // At most three fields: the third takes the rest of the line, so extra words spoil it.
    auto skipSpaces = [&](size_t at) {
        while (at < line.size() && line[at] == ' ') ++at;
        return at;
    };
    size_t first = skipSpaces(0);
    size_t firstEnd = line.find(' ', first);
    if (firstEnd == std::string_view::npos) return std::nullopt;
    size_t second = skipSpaces(firstEnd);
    size_t secondEnd = line.find(' ', second);
    if (secondEnd == std::string_view::npos) return std::nullopt;
    size_t third = skipSpaces(secondEnd);
    if (line.substr(first, firstEnd - first) != "ZV_LANGUAGE" || line.substr(second, secondEnd - second) != "1") {
        return std::nullopt;
    }
    std::string_view locale = line.substr(third);
    if (locale != "en-US" && locale != "zh-CN") return std::nullopt;
    return std::string(locale);
}

std::optional<std::string> parseHotkeysCommand(std::string_view line) {
    constexpr std::string_view prefix = "ZV_HOTKEYS ";
    if (!line.starts_with(prefix)) return std::nullopt;
    std::string_view token = line.substr(prefix.size());
    if (!token.starts_with("hotkeys1:") || token.size() > ZVHotkeyProfile::tokenByteLimit) return std::nullopt;
    return std::string(token);
}

ZVHotkeyProfile makeHotkeyProfile(const std::optional<std::string>& token) {
    if (!token) return ZVHotkeyProfile();
    return parseHotkeysToken(std::string_view(*token));
}

std::string candidatePunchEventLine(bool queued, uint32_t batch) {
    return "{\"type\":\"candidate-punch\",\"batch\":" + std::to_string(batch) +
           ",\"queued\":" + (queued ? "true" : "false") + "}";
}

}  // namespace corvessa
