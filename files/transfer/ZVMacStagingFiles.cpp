#include "files/transfer/ZVMacStagingFiles.h"

#include <algorithm>

namespace corvessa {

namespace {

bool sameID(ZVByteView a, ZVByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace

platform::FileDescriptor ZVMacStagingFiles::take(ZVByteView transferID, uint32_t entry, const std::string& path) {
    std::lock_guard guard(lock_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->entry == entry && it->path == path && sameID(it->transferID, transferID)) {
            platform::FileDescriptor file = std::move(it->file);
            kept_.erase(it);
            return file;
        }
    }
    return {};
}

void ZVMacStagingFiles::keep(ZVByteView transferID, uint32_t entry, std::string path, platform::FileDescriptor file) {
    if (!file.valid()) return;
    std::deque<Kept> closed;  // closed after the lock
    std::lock_guard guard(lock_);
    if (sealedLocked(transferID)) {
        file.reset();
        return;
    }
    while (kept_.size() >= capacity) {
        closed.push_back(std::move(kept_.front()));
        kept_.pop_front();
    }
    kept_.push_back(Kept{ZVBytes(transferID.begin(), transferID.end()), entry, std::move(path), std::move(file)});
}

void ZVMacStagingFiles::forget(ZVByteView transferID) {
    std::deque<Kept> closed;
    std::lock_guard guard(lock_);
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (sameID(it->transferID, transferID)) {
            closed.push_back(std::move(*it));
            it = kept_.erase(it);
        } else {
            ++it;
        }
    }
}

bool ZVMacStagingFiles::claimWrite(ZVByteView transferID, uint32_t entry, uint64_t chunk) {
    std::lock_guard guard(lock_);
    for (const auto& writing : writing_)
        if (writing.entry == entry && writing.chunk == chunk && sameID(writing.transferID, transferID)) return false;
    writing_.push_back(Writing{ZVBytes(transferID.begin(), transferID.end()), entry, chunk});
    return true;
}

bool ZVMacStagingFiles::sealedLocked(ZVByteView transferID) const {
    return std::any_of(sealed_.begin(), sealed_.end(), [&](const ZVBytes& id) { return sameID(id, transferID); });
}

bool ZVMacStagingFiles::beginWrite(ZVByteView transferID) {
    std::lock_guard guard(lock_);
    if (sealedLocked(transferID)) return false;
    auto found = std::find_if(writers_.begin(), writers_.end(),
                              [&](const Writers& writers) { return sameID(writers.transferID, transferID); });
    if (found == writers_.end())
        found = writers_.insert(writers_.end(), Writers{ZVBytes(transferID.begin(), transferID.end()), 0});
    ++found->count;
    return true;
}

bool ZVMacStagingFiles::endWrite(ZVByteView transferID, platform::FileDescriptor& file) {
    std::lock_guard guard(lock_);
    const bool sealed = sealedLocked(transferID);
    // Closed before the seal can return: a file removed under it gives its space back only then.
    if (sealed) file.reset();
    auto found = std::find_if(writers_.begin(), writers_.end(),
                              [&](const Writers& writers) { return sameID(writers.transferID, transferID); });
    if (found != writers_.end() && --found->count == 0) writers_.erase(found);
    writeEnded_.notify_all();
    return !sealed;
}

void ZVMacStagingFiles::seal(ZVByteView transferID) {
    forget(transferID);
    std::unique_lock guard(lock_);
    if (!sealedLocked(transferID)) {
        if (sealed_.size() >= sealedCapacity) sealed_.pop_front();
        sealed_.emplace_back(transferID.begin(), transferID.end());
    }
    writeEnded_.wait(guard, [&] {
        return std::none_of(writers_.begin(), writers_.end(),
                            [&](const Writers& writers) { return sameID(writers.transferID, transferID); });
    });
}

void ZVMacStagingFiles::releaseWrite(ZVByteView transferID, uint32_t entry, uint64_t chunk) {
    std::lock_guard guard(lock_);
    auto found = std::find_if(writing_.begin(), writing_.end(), [&](const Writing& writing) {
        return writing.entry == entry && writing.chunk == chunk && sameID(writing.transferID, transferID);
    });
    if (found != writing_.end()) writing_.erase(found);
}

}  // namespace corvessa
