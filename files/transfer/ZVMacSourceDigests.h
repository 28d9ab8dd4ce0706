#pragma once
// Digests of source files this process read whole, so that a transfer restored after a
// reconnect need not read a large unchanged source again to know it is unchanged. A digest is
// kept with the file's device, inode, size and change and modification times as they were
// before and after the read, and only when no write can have slipped past them: every write
// moves the change time, and the step of the kernel's coarse clock in which the file last
// changed had ended when the read began, so a write after that start cannot leave it as it was.
// A later look at the file trusts the digest only while all of these are still the same; the
// receiver's check of the whole file against the manifest digest stays behind it either way.
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/Bytes.h"

namespace corvessa {

class ZVMacSourceDigests {
public:
    static constexpr size_t capacity = 4096;

    // The SHA-256 of the file at path, as sha256OfFile reads it; kept when the file stood still.
    ZVBytes hash(const std::string& path, const std::function<bool()>& cancelled, std::vector<uint8_t>& buffer);
    // Whether the file at path is a regular file of size bytes still holding the content a kept
    // digest equal to digest was taken from; false when nothing is known.
    bool holds(const std::string& path, uint64_t size, ZVByteView digest);

private:
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{}, changed{};
        bool operator==(const Identity& other) const;
    };
    static std::optional<Identity> identityOf(const struct stat& status);

    struct Kept {
        std::string path;
        Identity identity;
        ZVBytes digest;
    };
    std::mutex lock_;
    std::deque<Kept> kept_;  // oldest first
};

}  // namespace corvessa
