#include "host/app/ZVHostLaunchArguments.h"

#include <algorithm>

#include "common/ArgumentReader.h"

namespace corvessa {

std::optional<ZVHostLaunchArguments> ZVHostLaunchArguments::parse(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) return std::nullopt;
    ZVHostLaunchArguments parsed;
    parsed.sessionID = arguments[1];
    parsed.bitrateMbps = std::clamp<int64_t>(integerArgument(arguments, 4, 10), 1, 100000);
    // Index 18 overrides index 5; the clamp holds for whichever gave the rate.
    int64_t rate = integerArgument(arguments, 18, integerArgument(arguments, 5, 60));
    parsed.refreshRate = std::clamp<int64_t>(rate, 1, 240);
    int64_t codec = integerArgument(arguments, 6, 2);
    parsed.codec = codec == 0 ? ZVVideoCodec::h264 : ZVVideoCodec::hevc;
    parsed.automaticCodec = codec == 2;
    parsed.configuredListenerPort = uint16_t(std::clamp<int64_t>(integerArgument(arguments, 12, 0), 0, 65535));
    parsed.requestedWidth = std::max<int64_t>(integerArgument(arguments, 16, 0), 0);
    parsed.requestedHeight = std::max<int64_t>(integerArgument(arguments, 17, 0), 0);
    if (arguments.size() >= 20) parsed.listenerAddress = arguments[19];
    return parsed;
}

}  // namespace corvessa
