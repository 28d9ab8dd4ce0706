#include "files/storage/ZVMacFileRecords.h"

#include <algorithm>

namespace corvessa {

namespace {

// 100-nanosecond units from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochInWindowsUnits = 116'444'736'000'000'000;

}  // namespace

ZVMacFilePage pageOfListing(const ZVMacFolderListing& listing, int64_t pageIndex, int64_t pageSize) {
    ZVMacFilePage page;
    page.path = listing.path;
    page.pageIndex = pageIndex;
    page.error = listing.error;
    if (listing.error != 0 || pageIndex < 0 || pageSize < 1) return page;
    auto count = int64_t(listing.entries.size());
    // Computed without overflow: a start beyond the listing is an empty last page.
    int64_t start = pageIndex > count / pageSize ? count : std::min(count, pageIndex * pageSize);
    int64_t end = std::min(count, start + std::min(pageSize, count - start));
    page.entries.assign(listing.entries.begin() + start, listing.entries.begin() + end);
    page.hasMore = start < count && pageSize < count - start;
    return page;
}

uint64_t windowsFileTime(int64_t seconds, int64_t nanoseconds) {
    // Beyond these the sum leaves the 64-bit range; such times are not dates a file carries.
    constexpr int64_t limit = (INT64_MAX - kUnixEpochInWindowsUnits) / 10'000'000 - 1;
    if (seconds > limit) return 0;
    if (seconds < -kUnixEpochInWindowsUnits / 10'000'000 - 1) return 0;
    int64_t units = seconds * 10'000'000 + nanoseconds / 100 + kUnixEpochInWindowsUnits;
    return units > 0 ? uint64_t(units) : 0;
}

}  // namespace corvessa
