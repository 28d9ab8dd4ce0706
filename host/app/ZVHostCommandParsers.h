#pragma once
// Strict grammars of the parent's command lines to the host. Each parser takes the line's
// blank-separated words and gives the command, or none when the line must be dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/ZVDesktopSessionFeatures.h"
#include "session/ZVHotkeyBinding.h"
#include "common/Bytes.h"
#include "host/app/ZVHostNatPunchCommand.h"

namespace corvessa {

using ZVCommandWords = std::vector<std::string_view>;

// Exactly the one word "ZV_PERMISSIONS_CHECK", blanks around it allowed.
bool isPermissionsCheckLine(std::string_view line);
// 32 characters of 0-9 and a-f.
bool isClipboardSessionToken(std::string_view text);

struct ZVHostPeerCommand {
    std::optional<std::string> host;  // none for "-"
    std::string hostToken;            // as written, for the answer
    uint16_t port = 0;
    ZVBytes key;
    uint32_t sendEpoch = 0;
    std::string identity;
    std::optional<std::string> requestID;
    std::optional<std::string> clipboardSession;
    ZVDesktopSessionFeatures features = ZVDesktopSessionFeatures::defaults();
    bool nativePathPending = false;
};
std::optional<ZVHostPeerCommand> parsePeerCommand(const ZVCommandWords& words);

std::optional<ZVHostPunchCommand> parsePunchCommand(const ZVCommandWords& words);
// line: the whole line (its length and characters are checked too).
std::optional<ZVHostNatPunchCommand> parseRangePunchCommand(std::string_view line, const ZVCommandWords& words);

// "ZV_MEDIA_ALIGN port": a port of at least 1024, or none.
std::optional<uint16_t> parseMediaAlignPort(const ZVCommandWords& words);

struct ZVHostProbeCommand {
    std::string host;
    uint16_t port = 0;
    ZVBytes payload;  // 48 to 512 bytes
};
std::optional<ZVHostProbeCommand> parseProbeCommand(const ZVCommandWords& words);

struct ZVLocalDisconnectKeyCommand {
    bool arm = false;
    ZVHotkeyBinding binding;  // "F12" when absent or unparsable
};
std::optional<ZVLocalDisconnectKeyCommand> parseLocalDisconnectKeyCommand(const ZVCommandWords& words);

}  // namespace corvessa
