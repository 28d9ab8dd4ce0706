#pragma once
// Staging files kept open between the chunks of one entry, so a chunk costs its write and its
// flush rather than an open and a close as well. A file is taken out while a chunk uses it and
// put back afterwards; two chunks of one entry at once simply open the file twice. The checks
// every write makes on the file (owner, mode, one link, still the file its path names) are the
// writer's, not this cache's. A transfer that is ending is sealed: its staged data is about to be
// removed, and no write of it may bring a file back or hold the space of one removed.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "platform/FileSystem.h"

namespace corvessa {

class ZVMacStagingFiles {
public:
    static constexpr size_t capacity = 8;

    // The file kept for this transfer, entry and path, or an invalid descriptor.
    platform::FileDescriptor take(ZVByteView transferID, uint32_t entry, const std::string& path);
    // Keeps an open file; the oldest kept file is closed when there is no room, and the file of
    // a sealed transfer at once.
    void keep(ZVByteView transferID, uint32_t entry, std::string path, platform::FileDescriptor file);
    // Closes every file kept for the transfer.
    void forget(ZVByteView transferID);

    // A chunk's write claimed while it is under way: true when no other write of the same chunk
    // is, so that a repeat of a chunk never writes beside (or after) the chunk's own write.
    bool claimWrite(ZVByteView transferID, uint32_t entry, uint64_t chunk);
    void releaseWrite(ZVByteView transferID, uint32_t entry, uint64_t chunk);

    // A chunk's write into the staged file begins: false once the transfer is sealed, and then
    // nothing may be written. Every true is followed by endWrite, which closes the file when the
    // transfer was sealed meanwhile and then returns false.
    bool beginWrite(ZVByteView transferID);
    bool endWrite(ZVByteView transferID, platform::FileDescriptor& file);
    // No write of the transfer begins any more; returns once the writes under way have ended
    // and their files are closed, with the kept files closed too.
    void seal(ZVByteView transferID);

    // How many sealed transfers are remembered: a sealed transfer never takes data again in
    // this process, so only one whose chunks may still be on their way matters.
    static constexpr size_t sealedCapacity = 256;

private:
    bool sealedLocked(ZVByteView transferID) const;

    struct Kept {
        ZVBytes transferID;
        uint32_t entry = 0;
        std::string path;
        platform::FileDescriptor file;
    };
    std::mutex lock_;
    std::deque<Kept> kept_;
    struct Writing {
        ZVBytes transferID;
        uint32_t entry = 0;
        uint64_t chunk = 0;
    };
    std::vector<Writing> writing_;
    struct Writers {
        ZVBytes transferID;
        size_t count = 0;
    };
    std::vector<Writers> writers_;  // writes under way, by transfer
    std::deque<ZVBytes> sealed_;
    std::condition_variable writeEnded_;
};

}  // namespace corvessa
