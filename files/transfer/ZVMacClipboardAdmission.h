#pragma once
// What the clipboard file state gives an admitted clipboardFiles announcement; it travels with
// the message into the bridge's handler.
#include <cstdint>
#include <optional>

#include "common/Bytes.h"
#include "files/transfer/ZVMacClipboardFileState.h"
#include "platform/Crypto.h"

namespace corvessa {

struct ZVMacClipboardAdmission {
    ZVBytes identifier;        // the first 16 payload bytes
    uint64_t generation = 0;   // the payload's u64 at offset 16, never 0
    platform::Sha256Digest digest{};  // of the whole encoded message
};

// Asks the clipboard file state to admit an announcement. Until clipboard file transfers
// arrive every announcement is admitted: there is no older generation to refuse.
std::optional<ZVMacClipboardAdmission> admitClipboardAnnouncement(ZVMacClipboardFileState& state, ZVBytes identifier,
                                                                  uint64_t generation,
                                                                  const platform::Sha256Digest& digest);

}  // namespace corvessa
