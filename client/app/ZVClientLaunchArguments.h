#pragma once
// The controller's positional launch list: its checks and the values derived from it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session/ZVDesktopSessionFeatures.h"
#include "client/media/ZVStreamSettings.h"
#include "common/Bytes.h"

namespace corvessa {

struct ZVClientLaunchAudioSettings {
    std::string outputDevice;
    int64_t microphoneSelection = 0;
    int64_t bitrateMbps = 0;
    int64_t codecPreference = 0;
    int64_t minimumBufferMs = 20;
    int64_t maximumBufferMs = 60;
    bool automaticBitrate = true;

    // Absent when a required field (microphone, bitrate, codec) is missing or out of range.
    static std::optional<ZVClientLaunchAudioSettings> fromArguments(const std::vector<std::string>& arguments);
};

// At most one element from firstIndex on may begin "features"; none gives the defaults, two or
// more (or a token its parser refuses) give state 3.
ZVDesktopSessionFeatures parseLaunchFeatures(const std::vector<std::string>& arguments, int64_t firstIndex,
                                             const std::optional<std::string>& requestID);

// Everything the application keeps from a launch list that passed the checks made before the
// transport exists. The transport refuses the peer texts itself.
struct ZVClientLaunchConfiguration {
    static constexpr size_t minimumCount = 32;  // the program path and 31 arguments

    std::string programPath;
    std::string sessionID;
    std::string peerIdentity;
    int64_t requestedWidth = 0;
    int64_t requestedHeight = 0;
    int64_t refreshRate = 60;
    bool softwareDecoder = false;
    uint16_t localPort = 0;
    bool fixedControllerPort = false;
    bool windowed = true;
    int64_t immersiveMode = 0;
    ZVClientLaunchAudioSettings audio;
    std::string peerHost;
    uint16_t peerPort = 0;
    ZVBytes sessionKey;
    bool matchClientResolution = false;
    std::string bindAddress;
    std::string peerPlatform;
    bool peerIsDarwin = false;
    bool peerIsLinux = false;
    std::optional<std::string> requestID;  // index 29 when it is a request token
    std::string rawRequestID;              // index 29 as given
    std::optional<std::string> adminSessionBinding;
    uint32_t sendEpoch = 0;
    std::optional<std::string> observedPeer;  // index 32 unless absent or "-"
    ZVDesktopSessionFeatures features;
    std::vector<std::string> nativePathTokens;  // every element beginning "native6:" or "native6s:"
    std::optional<std::string> hotkeysToken;    // the first element beginning "hotkeys1:"
    ZVStreamSettings streamSettings;
    bool currentCodecIsHevc = true;

    // Nothing when the list is too short or a required value is refused.
    static std::optional<ZVClientLaunchConfiguration> parse(const std::vector<std::string>& arguments);
};

// Overwrites the session key's argument of a session's command line in place (with as many 'x'),
// so that other local users who read the process's command line (ps, /proc/PID/cmdline) see the
// key only until this runs. Other command lines are left as they are.
void scrubSessionKeyArgument(int argc, char** argv);

}  // namespace corvessa
