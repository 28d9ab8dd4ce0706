#pragma once
// Clipboard text on the reliable data channel: one "ZVXT" message holding the text's UTF-8 bytes
// and one terminating zero byte, so a payload is at most the channel's 1 MiB message limit.
#include <optional>
#include <string>

#include "common/Bytes.h"

namespace corvessa {

// None when the text holds U+0000 or is longer than 1,048,575 UTF-8 bytes.
std::optional<ZVBytes> encodeClipboardTextPayload(const std::string& text);
// None unless 1 to 1,048,576 bytes ending in the only zero byte, before it valid UTF-8.
std::optional<std::string> decodeClipboardTextPayload(ZVByteView payload);

}  // namespace corvessa
