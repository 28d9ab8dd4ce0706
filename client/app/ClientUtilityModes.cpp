#include "client/app/ClientUtilityModes.h"

#include <algorithm>
#include <vector>

#include <netdb.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "common/EventLine.h"
#include "peerlink/ZVUDPAddressBook.h"
#include "peerlink/ZVWireError.h"

namespace corvessa {

int runResolveUdpMode(const std::string& host) {
    static constexpr const char* kFailure = "UDP address resolution failed";
    std::vector<ZVUDPAddress> addresses;
    try {
        addresses = lookupUDPAddresses(host, 1, defaultAddressLookup);
    } catch (const ZVWireError&) {
        writeStandardError(kFailure);
        return 1;
    }
    std::vector<std::string> texts;
    size_t count = std::min<size_t>(addresses.size(), 16);
    for (size_t i = 0; i < count; ++i) {
        char text[1025];
        const auto* address = reinterpret_cast<const sockaddr*>(&addresses[i].raw);
        if (getnameinfo(address, sizeof(sockaddr_in6), text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            texts.emplace_back(text);
    }
    if (texts.empty()) return 1;
    try {
        writeStandardOutput(nlohmann::json(texts).dump());
    } catch (const nlohmann::json::exception&) {
        writeStandardError(kFailure);
        return 1;
    }
    return 0;
}

}  // namespace corvessa
