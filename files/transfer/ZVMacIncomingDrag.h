#pragma once
// The receiving side of one drag export: the manifest announced so far, the range requests in
// flight for the one file being rebuilt, and its open write handles. Completed drags are queued
// as completions and handed to the application's drop after the bridge lock is released.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "files/storage/ZVFileReason.h"
#include "files/transfer/PeerTransferSession.h"
#include "files/transfer/ZVMacBackgroundFlush.h"
#include "platform/FileSystem.h"

namespace corvessa {

struct ZVMacPendingDragRange {
    size_t entryIndex = 0;
    uint64_t offset = 0;
    uint32_t bytes = 0;
};

struct ZVMacIncomingDrag {
    using Pointer = std::shared_ptr<ZVMacIncomingDrag>;

    ZVBytes id;
    int32_t x = 0;
    int32_t y = 0;
    uint32_t expectedEntries = 0;
    std::string staging;
    // An exclusive flock on the staging folder for as long as the drag, and the drop after it,
    // use it: the start-up clean-up of any program sharing the folder leaves it alone while held,
    // and a crashed receiver's lock is gone with it.
    std::shared_ptr<platform::FileDescriptor> stagingHold;
    uint32_t nextPage = 1;
    std::vector<ZVMacTransferEntry> entries;
    std::set<std::string> names;  // each entry's relative path, once
    // The chunks the entries so far are cut into: bounded like an ordinary transfer's.
    uint64_t chunks = 0;
    size_t activeEntry = 0;
    uint64_t activeOffset = 0;
    uint64_t requestID = 0;
    std::map<uint64_t, ZVMacPendingDragRange> pendingRanges;
    std::map<size_t, int> outputs;  // open file descriptors by entry index
    // Flushes of the file being written while it arrives; each file still gets its own at its end.
    ZVMacBackgroundFlush flushes;
    // When the exporter last moved the drag on (its begin, a page, a range): a drag that waits
    // longer than kDragStallNanoseconds for it fails and gives back its staging and slot.
    uint64_t lastProgressAt = 0;
    // The application's check refused it (and told of that itself).
    bool refusedByCheck = false;
};

inline constexpr uint64_t kDragStallNanoseconds = 30'000'000'000ULL;

struct ZVMacIncomingDragCompletion {
    ZVBytes id;
    int32_t x = 0;
    int32_t y = 0;
    std::string staging;
    std::shared_ptr<platform::FileDescriptor> stagingHold;
    std::vector<std::string> roots;
    bool success = false;
    ZVFileReason reason = ZVFileReason::none;
    // The top-level items the manifest named, for the report of a failure.
    size_t items = 0;
    // Refused by the application's check, which told of it itself.
    bool refusedByCheck = false;
};

// The first components of the entries' relative paths, once each, in manifest order.
std::vector<std::string> dragTopLevelNames(const std::vector<ZVMacTransferEntry>& entries);

}  // namespace corvessa
