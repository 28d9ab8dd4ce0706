#include "support/StreamingSessionArguments.h"

namespace corvessa::testing {

std::string randomHex(size_t bytes, std::mt19937_64& random) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < bytes * 2; ++i) text += digits[random() % 16];
    return text;
}

std::vector<std::string> streamingHostArguments(const std::string& session, const std::string& bitrateMbps,
                                                const std::string& address) {
    std::vector<std::string> arguments(19, "-");
    arguments[0] = session;
    arguments[3] = bitrateMbps;
    arguments[4] = "30";
    arguments[5] = "0";
    arguments[15] = "0";
    arguments[16] = "0";
    arguments[17] = "30";
    arguments[18] = address;
    return arguments;
}

std::vector<std::string> streamingControllerArguments(const std::string& session, const std::string& hostIdentity,
                                                      uint16_t port, const std::string& key,
                                                      const std::string& request, const std::string& identity) {
    std::vector<std::string> arguments(32, "-");
    arguments[0] = session;
    arguments[1] = hostIdentity;
    arguments[4] = arguments[5] = "0";
    arguments[6] = "30";
    arguments[7] = "0";
    arguments[8] = "default";
    arguments[11] = "0";
    arguments[12] = "1";
    arguments[15] = "0";
    arguments[16] = "20";
    arguments[17] = "60";
    arguments[18] = "0";
    arguments[19] = "10";
    arguments[20] = "0";
    arguments[21] = "1";
    arguments[22] = "127.0.0.1";
    arguments[23] = std::to_string(port);
    arguments[24] = key;
    arguments[25] = "0";
    arguments[26] = "auto";
    arguments[27] = "darwin";
    arguments[28] = request;
    arguments[29] = identity;
    arguments[30] = "22";
    arguments[31] = "-";
    return arguments;
}

}  // namespace corvessa::testing
