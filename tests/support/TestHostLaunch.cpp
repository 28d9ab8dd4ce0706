#include "support/TestHostLaunch.h"

#include <nlohmann/json.hpp>

#include "common/Hex.h"
#include "platform/Crypto.h"

namespace corvessa::testing {

std::string randomHex(size_t bytes) { return hexStringFromData(platform::secureRandomBytes(bytes)); }

std::vector<std::string> TestHostLaunch::arguments() const {
    std::vector<std::string> a(18, "-");
    a[0] = sessionID;
    a[3] = bitrate;
    a[4] = frameRate;
    a[5] = codec;
    a[11] = "0";  // any port
    a[15] = width;
    a[16] = height;
    a[17] = refreshRate;
    a.push_back("127.0.0.1");
    return a;
}

std::optional<uint16_t> awaitHostMediaPort(ChildProcess& host) {
    auto listener = host.waitForEvent("media-listener");
    if (!listener) return std::nullopt;
    return uint16_t(nlohmann::json::parse(*listener)["port"].get<int>());
}

std::string hostPeerLine(uint16_t controllerPort, const ZVBytes& key, uint32_t hostEpoch,
                         const std::string& clipboardSession, const std::optional<std::string>& features) {
    std::string request = "req-" + randomHex(4);
    std::string line = "ZV_PEER 127.0.0.1 " + std::to_string(controllerPort) + " " + hexStringFromData(key) + " " +
                       std::to_string(hostEpoch) + " " + randomHex(32) + " " + request + " " + clipboardSession;
    if (features) line += " features1:" + request + ":" + *features;
    return line;
}

std::optional<ZVBytes> configureHostPeer(ChildProcess& host, uint16_t controllerPort, uint32_t hostEpoch,
                                         const std::string& features) {
    ZVBytes key = platform::secureRandomBytes(32);
    host.writeLine(hostPeerLine(controllerPort, key, hostEpoch, randomHex(16), features));
    auto configured = host.waitForEvent("peer-configured");
    if (!configured || nlohmann::json::parse(*configured)["status"] != 0) return std::nullopt;
    return key;
}

}  // namespace corvessa::testing
