#pragma once
// What the clipboard file state gives an admitted clipboardFiles announcement; it travels with
// the message into the bridge's handler.
#include <cstdint>
#include <optional>

#include "common/Bytes.h"
#include "files/transfer/ZVMacClipboardFileState.h"
#include "platform/Crypto.h"

namespace corvessa {

using ZVMacClipboardAdmission = ZVMacClipboardFileState::Admission;

// Asks the clipboard file state to admit an announcement: identifier = the first 16 payload
// bytes, generation = the payload's u64 at offset 16, digest = SHA-256 of the whole message.
std::optional<ZVMacClipboardAdmission> admitClipboardAnnouncement(ZVMacClipboardFileState& state, ZVBytes identifier,
                                                                  uint64_t generation,
                                                                  const platform::Sha256Digest& digest);

}  // namespace corvessa
