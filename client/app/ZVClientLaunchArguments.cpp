#include "client/app/ZVClientLaunchArguments.h"

#include <algorithm>

#include "common/ArgumentReader.h"
#include "common/CommandParsers.h"
#include "common/Hex.h"

namespace corvessa {

namespace {

// Where the session key's 64 hexadecimal digits stand on a session's command line.
constexpr size_t kSessionKeyIndex = 25;

int64_t clampValue(int64_t value, int64_t low, int64_t high) { return std::min(std::max(value, low), high); }

std::optional<int64_t> integerAt(const std::vector<std::string>& arguments, size_t index) {
    if (index >= arguments.size()) return std::nullopt;
    return parseDecimalInteger(arguments[index]);
}

}  // namespace

std::optional<ZVClientLaunchAudioSettings> ZVClientLaunchAudioSettings::fromArguments(
    const std::vector<std::string>& arguments) {
    if (arguments.size() <= 21) return std::nullopt;
    ZVClientLaunchAudioSettings settings;
    auto microphone = integerAt(arguments, 19);
    if (!microphone || *microphone < 0 || *microphone > 1024) return std::nullopt;
    settings.microphoneSelection = *microphone;
    auto bitrate = integerAt(arguments, 20);
    if (!bitrate || *bitrate < 1 || *bitrate > 100000) return std::nullopt;
    settings.bitrateMbps = *bitrate;
    auto codec = integerAt(arguments, 21);
    if (!codec || *codec < 0 || *codec > 2) return std::nullopt;
    settings.codecPreference = *codec;
    auto minimum = integerAt(arguments, 17);
    settings.minimumBufferMs = minimum ? clampValue(*minimum, 10, 500) : 20;
    auto maximum = integerAt(arguments, 18);
    settings.maximumBufferMs = maximum ? std::min<int64_t>(*maximum, 1000) : 60;
    settings.maximumBufferMs = std::max(settings.maximumBufferMs, settings.minimumBufferMs);
    if (arguments.size() == 22) {
        settings.automaticBitrate = true;
    } else {
        auto automatic = integerAt(arguments, 22);
        settings.automaticBitrate = automatic ? *automatic != 0 : true;
    }
    settings.outputDevice = arguments[9];
    return settings;
}

ZVDesktopSessionFeatures parseLaunchFeatures(const std::vector<std::string>& arguments, int64_t firstIndex,
                                             const std::optional<std::string>& requestID) {
    if (firstIndex < 0 || uint64_t(firstIndex) > arguments.size()) return ZVDesktopSessionFeatures::refused();
    std::vector<const std::string*> tokens;
    for (size_t i = size_t(firstIndex); i < arguments.size(); ++i) {
        if (arguments[i].starts_with("features")) tokens.push_back(&arguments[i]);
    }
    if (tokens.empty()) return ZVDesktopSessionFeatures::defaults();
    if (tokens.size() > 1) return ZVDesktopSessionFeatures::refused();
    return parseFeaturesToken(*tokens.front(), requestID.value_or(""));
}

std::optional<ZVClientLaunchConfiguration> ZVClientLaunchConfiguration::parse(const std::vector<std::string>& arguments) {
    if (arguments.size() < minimumCount) return std::nullopt;
    ZVClientLaunchConfiguration c;

    auto key = decodeSessionKeyHex(arguments[kSessionKeyIndex]);
    if (!key || key->size() != 32) return std::nullopt;
    c.sessionKey = *key;

    auto epoch = parsePortNumber(arguments[31]);
    if (!epoch) return std::nullopt;
    c.sendEpoch = *epoch;

    // The features token is bound to index 29 as given; its parser refuses a malformed request ID.
    c.rawRequestID = arguments[29];
    c.features = parseLaunchFeatures(arguments, 32, c.rawRequestID);
    if (c.features.state == ZVDesktopSessionFeatures::unparsable) return std::nullopt;

    auto audio = ZVClientLaunchAudioSettings::fromArguments(arguments);
    if (!audio) return std::nullopt;
    c.audio = *audio;

    if (isValidRequestToken(arguments[29])) c.requestID = arguments[29];

    c.programPath = arguments[0];
    c.sessionID = arguments[1];
    c.peerIdentity = arguments[2];
    c.requestedWidth = integerArgument(arguments, 5, 0);
    c.requestedHeight = integerArgument(arguments, 6, 0);
    c.refreshRate = clampValue(integerArgument(arguments, 7, 60), 24, 480);
    c.softwareDecoder = integerArgument(arguments, 8, 0) != 0;
    int64_t port = integerArgument(arguments, 12, 0);
    c.localPort = uint16_t(clampValue(port, 0, 65535));
    c.fixedControllerPort = port > 0;
    c.windowed = integerArgument(arguments, 13, 1) != 0;
    c.immersiveMode = integerArgument(arguments, 16, 0);
    c.peerHost = arguments[23];
    c.peerPort = uint16_t(clampValue(integerArgument(arguments, 24, 0), 0, 65535));
    bool negativeSize = c.requestedWidth < 0 || c.requestedHeight < 0;
    c.matchClientResolution = integerArgument(arguments, 26, negativeSize ? 1 : 0) != 0;
    c.bindAddress = arguments[27];
    c.peerPlatform = arguments[28];
    c.peerIsDarwin = c.peerPlatform == "darwin";
    c.peerIsLinux = c.peerPlatform == "linux";
    c.adminSessionBinding = makeAdminSessionBinding(arguments[29], arguments[30]);
    if (arguments.size() > 32 && arguments[32] != "-") c.observedPeer = arguments[32];

    for (const auto& argument : arguments) {
        if (argument.starts_with("native6:") || argument.starts_with("native6s:")) c.nativePathTokens.push_back(argument);
        if (!c.hotkeysToken && argument.starts_with("hotkeys1:")) c.hotkeysToken = argument;
    }

    ZVStreamSettings& s = c.streamSettings;
    if (c.matchClientResolution) {
        s.resolution = ZVResolutionPreference::client();
    } else if (c.requestedWidth < 1 || c.requestedHeight < 1) {
        s.resolution = ZVResolutionPreference::host();
    } else {
        s.resolution = ZVResolutionPreference::fixed(c.requestedWidth, c.requestedHeight);
    }
    s.refreshRate = c.refreshRate;
    s.codec = static_cast<ZVCodecChoice>(c.audio.codecPreference);
    s.automaticBitrate = c.audio.automaticBitrate;
    s.bitrate = c.audio.bitrateMbps;
    s.softwareDecoder = c.softwareDecoder;
    c.currentCodecIsHevc = c.audio.codecPreference != 0;
    return c;
}

void scrubSessionKeyArgument(int argc, char** argv) {
    if (argc < int(ZVClientLaunchConfiguration::minimumCount) || !argv) return;
    const std::string_view mode = argv[1];
    if (mode == "--local-ipv6" || mode == "--resolve-udp") return;
    for (char* c = argv[kSessionKeyIndex]; c && *c; ++c) *c = 'x';
}

}  // namespace corvessa
