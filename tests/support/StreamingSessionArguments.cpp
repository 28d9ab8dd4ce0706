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
    // One initialiser per position (numbered at each line's start), so every element is built once.
    return {/* 0 */ session, "-", "-", bitrateMbps, "30", "0",
            /* 6 */ "-", "-", "-", "-", "-", "-", "-", "-", "-",
            /* 15 */ "0", "0", "30", address};
}

std::vector<std::string> streamingControllerArguments(const std::string& session, const std::string& hostIdentity,
                                                      uint16_t port, const std::string& key,
                                                      const std::string& request, const std::string& identity) {
    return {/* 0 */ session, hostIdentity, "-", "-", "0", "0", "30", "0", "default", "-",
            /* 10 */ "-", "0", "1", "-", "-", "0", "20", "60", "0", "10",
            /* 20 */ "0", "1", "127.0.0.1", std::to_string(port), key, "0", "auto", "darwin", request, identity,
            /* 30 */ "22", "-"};
}

}  // namespace corvessa::testing
