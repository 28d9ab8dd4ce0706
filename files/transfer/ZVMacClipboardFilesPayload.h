#pragma once
// The payload of a clipboardFiles message: which clipboard origin and generation a set of
// copied files belongs to, a digest of the announced items, where the receiver stages them and
// their top-level names. Integers little-endian:
//   0 origin (16) | 16 generation u64 | 24 entry digest (32) | 56 transfer ID (16)
//   72 D u16 | 74 N u16 | 76 L u32 | 80 destination (D) | names: N x (u16 length, bytes)
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Bytes.h"

namespace corvessa {

struct ZVMacClipboardFilesAnnouncement {
    ZVBytes origin;       // 16 bytes
    uint64_t generation = 0;
    ZVBytes entryDigest;  // 32 bytes
    ZVBytes transferID;   // 16 bytes
    std::string destination;
    std::vector<std::string> names;
    bool operator==(const ZVMacClipboardFilesAnnouncement&) const = default;
};

inline constexpr size_t kClipboardFilesFixedBytes = 80;
inline constexpr size_t kMaximumAnnouncedNames = 128;
inline constexpr size_t kMaximumReceivedNames = 4096;
inline constexpr char kClipboardFolderPrefix[] = ".ZelvaneClipboard/";

// ".ZelvaneClipboard/" + the origin in lowercase hexadecimal + "-" + the generation + "-0".
std::string clipboardFilesDestination(const ZVBytes& origin, uint64_t generation);
// A name the sender may announce: a valid single component shorter than 65536 bytes.
bool isAnnounceableClipboardName(const std::string& name);
// None when a field is out of range or the payload would not fit in one file message.
std::optional<ZVBytes> encodeClipboardFilesPayload(const ZVMacClipboardFilesAnnouncement& announcement);
// None unless the payload is well formed for a message under this header transfer ID: the
// sizes add up exactly, the generation is not 0, 1 to 4096 names, and the destination and
// every name are valid UTF-8 relative paths (names a single component). The controller's
// folder rule is not checked here.
std::optional<ZVMacClipboardFilesAnnouncement> decodeClipboardFilesPayload(ZVByteView payload,
                                                                          ZVByteView headerTransferID);

}  // namespace corvessa
