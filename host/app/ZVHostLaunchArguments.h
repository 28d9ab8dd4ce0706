#pragma once
// The host's positional launch arguments (index 0 is the program path).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "peerlink/ZVVideoCodec.h"

namespace corvessa {

struct ZVHostLaunchArguments {
    std::string sessionID;
    int64_t bitrateMbps = 10;
    int64_t refreshRate = 60;
    ZVVideoCodec codec = ZVVideoCodec::hevc;
    bool automaticCodec = true;
    uint16_t configuredListenerPort = 0;
    int64_t requestedWidth = 0;
    int64_t requestedHeight = 0;
    std::string listenerAddress = "auto";

    // None when no argument follows the program path.
    static std::optional<ZVHostLaunchArguments> parse(const std::vector<std::string>& arguments);
};

}  // namespace corvessa
