// One parent command line through every grammar of the host's command channel, and the shared
// tokens they embed (features grant, hotkey binding and profile).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "session/ZVDesktopSessionFeatures.h"
#include "session/ZVHotkeyBinding.h"
#include "client/media/ZVHotkeyProfile.h"
#include "common/CommandParsers.h"
#include "host/app/ZVHostCommandParsers.h"

using namespace corvessa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    auto words = splitOnSpaces(line);
    (void)isPermissionsCheckLine(line);
    if (auto peer = parsePeerCommand(words)) {
        if (peer->key.size() != 32 || !peer->features.isValid()) __builtin_trap();
    }
    if (auto punch = parsePunchCommand(words)) {
        if (punch->endpoints.empty() || punch->endpoints.size() > 4) __builtin_trap();
    }
    if (auto range = parseRangePunchCommand(line, words)) {
        if (range->allowedAddresses.size() > 17) __builtin_trap();
    }
    (void)parseMediaAlignPort(words);
    if (auto probe = parseProbeCommand(words)) {
        if (probe->payload.size() < 48 || probe->payload.size() > 512) __builtin_trap();
    }
    (void)parseLocalDisconnectKeyCommand(words);

    // The grant token and the bindings must come out valid and canonical whenever they parse.
    auto features = parseFeaturesToken(line, "req-1");
    if (features.state != ZVDesktopSessionFeatures::unparsable && !features.isValid()) __builtin_trap();
    if (auto binding = ZVHotkeyBinding::parse(line)) {
        auto again = ZVHotkeyBinding::parse(std::string_view(binding->canonical));
        if (!again || !(*again == *binding)) __builtin_trap();
    }
    (void)parseHotkeysToken(line);
    (void)containsControlCharacter(line);
    (void)parseStartOffsetMilliseconds(line);
    return 0;
}
