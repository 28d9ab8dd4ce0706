#include "peerlink/ZVRetainedSendNumbers.h"

namespace corvessa {

ZVRetainedSendNumbers& ZVRetainedSendNumbers::shared() {
    static ZVRetainedSendNumbers* instance = new ZVRetainedSendNumbers();  // lives as long as the process
    return *instance;
}

void ZVRetainedSendNumbers::store(const platform::Sha256Digest& keyDigest, uint8_t role, uint32_t epoch,
                                  const ZVSendSequence& sequence, bool sibling) {
    std::lock_guard<std::mutex> guard(lock_);
    records_[{keyDigest, role, epoch}] = Record{sequence, sibling};
}

std::optional<ZVRetainedSendNumbers::Record> ZVRetainedSendNumbers::find(const platform::Sha256Digest& keyDigest,
                                                                         uint8_t role, uint32_t epoch) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = records_.find({keyDigest, role, epoch});
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

}  // namespace corvessa
