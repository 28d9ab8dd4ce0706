#include "client/media/ZVLossLevelGuard.h"

#include <algorithm>
#include <span>

#include "peerlink/ZVAudioStreamHealth.h"

namespace corvessa {

bool ZVLossLevelGuard::apply(int16_t* samples, size_t count, bool concealed) {
    const int peak = pcm16PeakMagnitude(std::span<const int16_t>(samples, count));
    const bool recovering = concealed || sinceLoss_ < kRecoveryBlocks;
    if (!concealed && sinceLoss_ < kRecoveryBlocks) ++sinceLoss_;
    if (!recovering) {
        peaks_[recorded_++ % kHistoryBlocks] = uint16_t(peak);
        return false;
    }
    // Before any clean block there is nothing to go by.
    if (recorded_ == 0) return false;
    const int reference = *std::max_element(peaks_.begin(), peaks_.begin() + ptrdiff_t(std::min(recorded_, kHistoryBlocks)));
    if (peak <= reference) return false;
    for (size_t i = 0; i < count; ++i) samples[i] = int16_t(int64_t(samples[i]) * reference / peak);
    return true;
}

void ZVLossLevelGuard::reset() {
    sinceLoss_ = kRecoveryBlocks;
    recorded_ = 0;
}

}  // namespace corvessa
