#pragma once
// One reading of a pasteboard: its change count when the reading began, the file paths and the
// plain text found, and whether the reading is usable. Content marked as a password or as
// transient, and content whose owner never answered, is never read: it is `excluded`.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Pasteboard.h"

namespace corvessa {

enum class ZVMacClipboardKind { text = 0, files = 1 };

enum class ZVMacPasteboardReadStatus { ready = 0, excluded = 1, changed = 2 };

struct ZVMacPasteboardSnapshot {
    int64_t changeCount = 0;
    std::vector<std::string> filePaths;  // empty unless ready
    std::optional<std::string> text;     // absent unless ready
    ZVMacPasteboardReadStatus status = ZVMacPasteboardReadStatus::ready;

    bool operator==(const ZVMacPasteboardSnapshot&) const = default;

    // Reads on the calling thread.
    static ZVMacPasteboardSnapshot read(platform::Pasteboard& pasteboard);
};

// Type names whose presence keeps the clipboard's content on this machine.
bool isExcludedPasteboardType(const std::string& type);

// The general pasteboard, read on the main queue (synchronously from any other thread). Callers
// must hold none of the clipboard, file bridge or feature locks: the main queue may be waiting
// for one of them.
ZVMacPasteboardSnapshot readGeneralPasteboardSnapshot();
// The same, but nothing when the change count still equals consumed.
std::optional<ZVMacPasteboardSnapshot> readPasteboardSnapshotIfChanged(std::optional<int64_t> consumed);

}  // namespace corvessa
