#include "files/transfer/ZVMacSourceDigests.h"

#include <algorithm>

#include "files/transfer/ZVMacTransferManifest.h"

namespace corvessa {

namespace {

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

int64_t nanoseconds(const timespec& time) { return int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec; }

}  // namespace

bool ZVMacSourceDigests::Identity::operator==(const Identity& other) const {
    return device == other.device && inode == other.inode && size == other.size && sameTime(modified, other.modified) &&
           sameTime(changed, other.changed);
}

std::optional<ZVMacSourceDigests::Identity> ZVMacSourceDigests::identityOf(const struct stat& status) {
    if (!S_ISREG(status.st_mode)) return std::nullopt;
    return Identity{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

ZVBytes ZVMacSourceDigests::hash(const std::string& path, const std::function<bool()>& cancelled,
                                 std::vector<uint8_t>& buffer) {
    timespec started{}, step{};
    ::clock_gettime(CLOCK_REALTIME, &started);
    struct stat before {}, after {};
    ZVBytes digest = sha256OfFile(path, cancelled, buffer, before, after);
    auto identity = identityOf(before);
    // A write in the same step of the coarse clock as the change time seen could leave that time
    // as it was: the digest is kept only when that step ended before the read began.
    if (::clock_getres(CLOCK_REALTIME_COARSE, &step) != 0 || !identity || identityOf(after) != identity ||
        nanoseconds(identity->changed) + std::max<int64_t>(nanoseconds(step), 1'000'000) > nanoseconds(started))
        return digest;
    std::lock_guard<std::mutex> guard(lock_);
    std::erase_if(kept_, [&](const Kept& kept) { return kept.path == path; });
    if (kept_.size() >= capacity) kept_.pop_front();
    kept_.push_back(Kept{path, *identity, digest});
    return digest;
}

bool ZVMacSourceDigests::holds(const std::string& path, uint64_t size, ZVByteView digest) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || status.st_size < 0 || uint64_t(status.st_size) != size) return false;
    auto identity = identityOf(status);
    if (!identity) return false;
    std::lock_guard<std::mutex> guard(lock_);
    return std::any_of(kept_.begin(), kept_.end(), [&](const Kept& kept) {
        return kept.path == path && kept.identity == *identity &&
               std::equal(kept.digest.begin(), kept.digest.end(), digest.begin(), digest.end());
    });
}

}  // namespace corvessa
