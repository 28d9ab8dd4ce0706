#pragma once
// Launch arguments for a host and a controller that stream video to each other over UDP, as the
// parent would give them, and the random keys and names that go into them.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace corvessa::testing {

// `bytes` random bytes as lowercase hex.
std::string randomHex(size_t bytes, std::mt19937_64& random);

// The host: session `session`, `bitrateMbps`, 30 fps, H.264, its display's own size, any port,
// listening on `address`.
std::vector<std::string> streamingHostArguments(const std::string& session, const std::string& bitrateMbps,
                                                const std::string& address);

// The controller without a display, dialling 127.0.0.1:`port`: the host's size at 30 Hz, H.264,
// automatic bitrate.
std::vector<std::string> streamingControllerArguments(const std::string& session, const std::string& hostIdentity,
                                                      uint16_t port, const std::string& key,
                                                      const std::string& request, const std::string& identity);

}  // namespace corvessa::testing
