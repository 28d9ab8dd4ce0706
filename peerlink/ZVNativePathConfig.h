#pragma once
// One native IPv6 sibling path as the parent negotiated it ("native6:" / "native6s:" tokens).
#include <cstdint>
#include <string>

namespace corvessa {

struct ZVNativePathConfig {
    std::string localAddress;  // canonical IPv6 text
    std::string peerHost;      // canonical IPv6 text
    uint16_t peerPort = 0;
    uint32_t sendEpoch = 0;
    bool operator==(const ZVNativePathConfig&) const = default;
};

}  // namespace corvessa
