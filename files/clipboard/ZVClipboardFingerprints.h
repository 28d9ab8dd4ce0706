#pragma once
// Fingerprints of clipboard content, so that content exchanged once is recognised when it turns
// up again: text up to line ends (CR LF counts as LF), and a file list by each item's path,
// size and modification time (contents are never read).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "files/clipboard/ZVMacPasteboardSnapshot.h"

namespace corvessa {

using ZVClipboardFingerprints = std::map<ZVMacClipboardKind, ZVBytes>;

// None for text of 1,048,576 UTF-8 bytes or more, or holding U+0000.
std::optional<ZVBytes> fingerprintClipboardText(const std::string& text);
// None unless 1 to 128 paths, each readable and none a symbolic link.
std::optional<ZVBytes> fingerprintClipboardFiles(const std::vector<std::string>& paths);

}  // namespace corvessa
