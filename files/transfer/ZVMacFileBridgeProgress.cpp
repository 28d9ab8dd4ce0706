// Publishing a transfer's state and progress, deferred clean-ups and failed fetch waiters.
#include "files/transfer/ZVMacFileBridge.h"

namespace corvessa {

ZVMacTransferState ZVMacFileBridge::movingState(const SessionPointer& live) const {
    std::lock_guard<std::recursive_mutex> guard(manifestLock_);
    return live->paused ? ZVMacTransferState::paused : ZVMacTransferState::transferring;
}

void ZVMacFileBridge::publishTransferState(const SessionPointer& live, ZVMacTransferState state) {
    ZVMacTransferProgress progress;
    {
        std::lock_guard<std::recursive_mutex> guard(manifestLock_);
        uint64_t completed = live->receivedBytes();
        uint64_t total = live->totalBytes();
        ZVMacTransferRate rate{live->lastProgressAt, live->lastProgressBytes, live->smoothedBytesPerSecond};
        rate.sample(clock_(), completed);
        live->lastProgressAt = rate.lastAt;
        live->lastProgressBytes = rate.lastBytes;
        live->smoothedBytesPerSecond = rate.smoothed;

        progress.transferID = live->id;
        progress.outgoing = live->outgoing;
        progress.state = state;
        progress.completedBytes = completed;
        progress.totalBytes = total;
        progress.bytesPerSecond = rate.smoothed;
        progress.etaSeconds = state == ZVMacTransferState::completed || completed >= total
                                  ? 0
                                  : ZVMacTransferRate::etaSeconds(total - completed, rate.smoothed);
        progress.error = live->lastError;
        progress.destination = live->destination;
        progress.sourceMoved = live->moveSource;
        if (state == ZVMacTransferState::cancelled || state == ZVMacTransferState::failed) {
            if (live->peerReason != 0) {
                progress.reason = live->peerReason;
            } else if (live->reason != uint32_t(ZVFileReason::unspecified) &&
                       live->reason != uint32_t(ZVFileReason::cancelled)) {
                progress.reason = live->reason;
            }
        }
    }
    deliverToOwner([&] {
        if (onProgress) onProgress(progress);
        if (onPanelProgress) onPanelProgress(progress);
    });
    // A drop that ends before the receiver asked for anything did not reach it, unless it ended
    // done (an export of empty files only is asked for nothing).
    if (state == ZVMacTransferState::completed || state == ZVMacTransferState::failed ||
        state == ZVMacTransferState::cancelled)
        settleDrop(live, state == ZVMacTransferState::completed);
}

void ZVMacFileBridge::reportCleanupDeferred(const ZVMacTransferCleanupDeferral& deferral) {
    deliverToOwner([&] {
        if (onCleanupDeferred) onCleanupDeferred(deferral);
    });
}

void ZVMacFileBridge::failFetchCompletion(ZVByteView transferID, const std::string& message) {
    auto completion = fetchCompletions.remove(transferKey(transferID));
    if (!completion || !*completion) return;
    // Taken out of the registry first, so it is called exactly once.
    (*completion)(ZVFileTransferError{message, std::nullopt});
}

}  // namespace corvessa
