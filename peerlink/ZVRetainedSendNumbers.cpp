#include "peerlink/ZVRetainedSendNumbers.h"

namespace corvessa {

ZVRetainedSendNumbers& ZVRetainedSendNumbers::shared() {
    static ZVRetainedSendNumbers* instance = new ZVRetainedSendNumbers();  // lives as long as the process
    return *instance;
}

void ZVRetainedSendNumbers::store(const platform::Sha256Digest& keyDigest, uint8_t role, uint32_t epoch,
                                  const ZVSendSequence& sequence) {
    std::lock_guard<std::mutex> guard(lock_);
    sequences_[{keyDigest, role, epoch}] = sequence;
}

std::optional<ZVSendSequence> ZVRetainedSendNumbers::find(const platform::Sha256Digest& keyDigest, uint8_t role,
                                                          uint32_t epoch) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = sequences_.find({keyDigest, role, epoch});
    if (it == sequences_.end()) return std::nullopt;
    return it->second;
}

}  // namespace corvessa
