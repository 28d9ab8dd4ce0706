#include "host/app/ZVHostDiagnostics.h"

#include "common/EventLine.h"

namespace corvessa {

void writeDiagnosticLine(std::string_view text) {
    std::string line = "[diag] ";
    line.append(text);
    writeStandardError(line);
}

std::string redactedIPv4Text(uint32_t address) {
    // The address keeps its octets in memory order: the first octet is the first byte.
    const auto* octets = reinterpret_cast<const uint8_t*>(&address);
    return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + ".x.x";
}

std::string helloOutcomeText(const std::optional<ZVIPv4Endpoint>& source, std::string_view outcome) {
    std::string text = "hello from ";
    text += source ? redactedIPv4Text(source->address) : "unknown";
    text += " outcome=";
    text += outcome;
    return text;
}

bool ZVHostDiagnosticLimiter::allow(const std::string& key, uint64_t nowMilliseconds) {
    auto found = last.find(key);
    // A clock reading earlier than the stored one counts as due.
    if (found != last.end() && nowMilliseconds >= found->second && nowMilliseconds - found->second < 1000) {
        return false;
    }
    last[key] = nowMilliseconds;
    return true;
}

}  // namespace corvessa
