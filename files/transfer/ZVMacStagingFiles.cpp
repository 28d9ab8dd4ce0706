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

void ZVMacStagingFiles::releaseWrite(ZVByteView transferID, uint32_t entry, uint64_t chunk) {
    std::lock_guard guard(lock_);
    auto found = std::find_if(writing_.begin(), writing_.end(), [&](const Writing& writing) {
        return writing.entry == entry && writing.chunk == chunk && sameID(writing.transferID, transferID);
    });
    if (found != writing_.end()) writing_.erase(found);
}

}  // namespace corvessa
