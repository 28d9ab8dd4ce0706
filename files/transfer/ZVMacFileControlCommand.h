#pragma once
// The parent's "ZV_FILE_CONTROL" line: an action and a transfer ID, and for "conflict" an entry
// index, a decision and an apply-to-all flag. Tokens are separated by spaces; empty tokens are
// ignored. A line that fails any check means nothing.
//
//   ZV_FILE_CONTROL pause|resume|cancel|retry <32 hex digits> [ignored tokens]
//   ZV_FILE_CONTROL conflict <32 hex digits> <entry index> <decision 1-4> <0|1>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/Bytes.h"
#include "files/transfer/PeerTransferSession.h"

namespace corvessa {

inline constexpr size_t kMaximumFileControlLineBytes = 1024;

struct ZVMacFileControlCommand {
    enum class Action { pause, resume, cancel, retry, conflict };
    Action action = Action::pause;
    ZVBytes transferID;  // 16 bytes
    // "conflict" only.
    int64_t entryIndex = 0;
    ZVMacFileConflictDecision decision = ZVMacFileConflictDecision::replace;
    bool applyToAll = false;
};

// Pairs of hexadecimal digits in either case; none for an odd count or a pair that is not hex.
std::optional<ZVBytes> dataFromHexString(std::string_view text);

// The transfer ID of a line that may be queued: at most 1024 bytes, at least three tokens, the
// word "ZV_FILE_CONTROL" first and an ID of 16 bytes third.
std::optional<ZVBytes> fileControlTransferID(std::string_view line);
// The whole command; none for anything the grammar refuses.
std::optional<ZVMacFileControlCommand> parseFileControlCommand(std::string_view line);

}  // namespace corvessa
