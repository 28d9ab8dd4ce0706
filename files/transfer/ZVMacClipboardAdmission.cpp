#include "files/transfer/ZVMacClipboardAdmission.h"

namespace corvessa {

std::optional<ZVMacClipboardAdmission> admitClipboardAnnouncement(ZVMacClipboardFileState& state, ZVBytes identifier,
                                                                  uint64_t generation,
                                                                  const platform::Sha256Digest& digest) {
    return state.admitAnnouncement(identifier, generation, ZVBytes(digest.begin(), digest.end()));
}

}  // namespace corvessa
