#pragma once
// Strict parsers of the parent's command lines to the controller. Each gives its record, or
// nothing for a malformed line, which is then dropped without an answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/media/ZVHotkeyProfile.h"
#include "client/media/ZVStreamSettings.h"
#include "common/Bytes.h"
#include "peerlink/ZVClientPeerCommands.h"
#include "peerlink/ZVPeerEndpoint.h"

namespace corvessa {

struct ZVClientProbeCommand {
    std::string host;
    uint16_t port = 0;
    ZVBytes payload;  // 48...512 bytes
};

struct ZVClientPunchCommand {
    std::string requestID;
    uint16_t localPort = 0;
    uint32_t batch = 0;
    std::vector<ZVIPv4Endpoint> targets;  // 1...8, without repeats
};

struct ZVClientPunchPauseCommand {
    std::string requestID;
    uint16_t localPort = 0;
};

struct ZVClientSessionSettings {
    ZVResolutionPreference resolution;
    int64_t refreshRate = 60;
    int64_t codecPreference = 2;
    bool softwareDecoder = false;
    bool automaticBitrate = true;
    int64_t bitrateMbps = 20;
    bool windowed = true;
    int64_t microphoneIndex = 0;
    bool operator==(const ZVClientSessionSettings&) const = default;
};

struct ZVConnectingCardMetadata {
    std::string requestID;
    uint32_t sendEpoch = 0;
    bool reconnecting = false;
    std::optional<std::string> device;
    uint32_t attempt = 0;
    uint32_t total = 0;
    std::string address;
    bool operator==(const ZVConnectingCardMetadata&) const = default;
};

// The host's encode time: a value in ms, or none for "-".
struct ZVRemoteMetricsCommand {
    std::optional<double> encodeMs;
};

std::optional<ZVClientProbeCommand> parseProbeCommand(std::string_view line);
std::optional<ZVClientPeerObservationCommand> parseClientObservedIP(std::string_view line);
std::optional<ZVClientNatPunchPlanCommand> parseClientPunchPlan(std::string_view line);
std::optional<ZVClientPunchCommand> parseClientPunch(std::string_view line);
std::optional<ZVClientPunchPauseCommand> parseClientPunchPause(std::string_view line);
std::optional<ZVResolutionPreference> parseResolutionPreference(std::string_view text);
std::optional<ZVClientSessionSettings> parseSettingsCommand(std::string_view line);
std::optional<ZVRemoteMetricsCommand> parseRemoteMetricsCommand(std::string_view line);
std::optional<ZVConnectingCardMetadata> parseConnectingCommand(std::string_view line);
// "en-US" or "zh-CN" from "ZV_LANGUAGE 1 <locale>".
std::optional<std::string> parseLanguageCommand(std::string_view line);
// The "hotkeys1:" token of a "ZV_HOTKEYS " line.
std::optional<std::string> parseHotkeysCommand(std::string_view line);

// The profile of a "hotkeys1:" token; the defaults for anything else.
ZVHotkeyProfile makeHotkeyProfile(const std::optional<std::string>& token);

std::string candidatePunchEventLine(bool queued, uint32_t batch);

}  // namespace corvessa
