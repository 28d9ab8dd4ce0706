#pragma once
// Starting the real host program for a test and giving it its controller: the positional launch
// arguments of a session on 127.0.0.1 with any port, the media port it reports, and the
// "ZV_PEER" line for a controller on loopback with a fresh key.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "support/ChildProcess.h"

namespace corvessa::testing {

// Lower-case hexadecimal text of that many fresh random bytes.
std::string randomHex(size_t bytes);

struct TestHostLaunch {
    std::string sessionID;
    std::string bitrate = "10";  // Mbit/s
    std::string frameRate = "30";
    std::string codec = "0";  // 0 H.264, 1 HEVC, 2 automatic
    std::string width = "0";  // 0: the display's size
    std::string height = "0";
    std::string refreshRate = "30";  // overrides the frame rate

    std::vector<std::string> arguments() const;
};

// The port of the host's "media-listener" event; none when it did not come.
std::optional<uint16_t> awaitHostMediaPort(ChildProcess& host);

// The "ZV_PEER" line for a controller at 127.0.0.1:controllerPort with that key, the host's send
// epoch and clipboard session, a fresh identity and request; then "features1:<request>:" and the
// features text ("flags:maximum frame rate:state"), or, without features, no such token.
std::string hostPeerLine(uint16_t controllerPort, const ZVBytes& key, uint32_t hostEpoch,
                         const std::string& clipboardSession, const std::optional<std::string>& features);

// Gives the host "ZV_PEER" for a controller at 127.0.0.1:controllerPort with a fresh key, the
// host's send epoch and the features text ("flags:maximum frame rate:state"); the key once the
// host took it.
std::optional<ZVBytes> configureHostPeer(ChildProcess& host, uint16_t controllerPort, uint32_t hostEpoch,
                                         const std::string& features);

}  // namespace corvessa::testing
