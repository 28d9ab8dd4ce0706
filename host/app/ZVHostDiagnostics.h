#pragma once
// The host's diagnostic lines on standard error ("[diag] " + text), the redaction of addresses
// in them, the hello diagnostic's text, and a per-key rate limiter.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "session/ZVRemoteHostTelemetryState.h"
#include "peerlink/ZVPeerEndpoint.h"

namespace corvessa {

void writeDiagnosticLine(std::string_view text);

// The first two octets followed by ".x.x": 192.168.4.20 is written 192.168.x.x; never a port.
std::string redactedIPv4Text(uint32_t address);

// "hello from " + redacted source (or "unknown") + " outcome=" + outcome.
std::string helloOutcomeText(const std::optional<ZVIPv4Endpoint>& source, std::string_view outcome);

// Lets one diagnostic per key through per second. The caller holds the application's state lock.
struct ZVHostDiagnosticLimiter {
    std::map<std::string, uint64_t> last;

    bool allow(const std::string& key, uint64_t nowMilliseconds);
    void clear() { last.clear(); }
};


}  // namespace corvessa
