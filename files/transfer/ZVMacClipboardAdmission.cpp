#include "files/transfer/ZVMacClipboardAdmission.h"

namespace corvessa {

std::optional<ZVMacClipboardAdmission> admitClipboardAnnouncement(ZVMacClipboardFileState&, ZVBytes identifier,
                                                                  uint64_t generation,
                                                                  const platform::Sha256Digest& digest) {
    return ZVMacClipboardAdmission{std::move(identifier), generation, digest};
}

}  // namespace corvessa
