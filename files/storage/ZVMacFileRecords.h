#pragma once
// The file records several subsystems share: one item of a folder listing, one root of the roots
// list, one page of a listing, and the path style of a side. Times are Windows file times
// (100-nanosecond units since 1601-01-01 UTC) and drive types Windows drive-type numbers, since
// the peer may be a Windows machine.
#include <cstdint>
#include <string>
#include <vector>

#include "files/storage/ZVFileReason.h"

namespace corvessa {

// Path syntax of a side; this program is always posix.
enum class ZVFileRootStyle : uint16_t { unknown = 0, windows = 1, posix = 2 };

struct ZVMacFileEntry {
    std::string name;           // last path component
    std::string path;           // full local path of the item
    uint64_t size = 0;          // bytes; 0 when none or negative
    uint64_t modifiedTime = 0;  // Windows file time; 0 when none
    bool directory = false;     // leads to a folder (a link is followed)
    bool symbolicLink = false;

    bool operator==(const ZVMacFileEntry&) const = default;
};

struct ZVMacFileRoot {
    std::string name;  // display name
    std::string path;  // standardised local path
    bool ready = false;  // the path exists and is a folder
    uint32_t driveType = 0;  // 3 fixed, 2 removable
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
    ZVFileRootStyle rootStyle = ZVFileRootStyle::posix;

    bool operator==(const ZVMacFileRoot&) const = default;
};

struct ZVMacFilePage {
    std::string path;  // canonical folder path; the request's path when the request was refused
    int64_t pageIndex = 0;
    std::vector<ZVMacFileEntry> entries;
    bool hasMore = false;
    int32_t error = 0;  // POSIX error number of the listing (macOS numbering); 0 on success
    ZVFileReason reason = ZVFileReason::none;
    // Read from a peer's page: the names it listed that cannot be shown or reached here (a "\"
    // or a control byte in a name), left out of the entries; bytes that are not UTF-8 as "?".
    std::vector<std::string> leftOutNames;
};

// A whole folder read and sorted once, from which pages are cut.
struct ZVMacFolderListing {
    std::string path;  // as ZVMacFilePage::path
    std::vector<ZVMacFileEntry> entries;  // folders first, then by name in the user's order
    int32_t error = 0;
};

// The page of a listing: entries pageIndex·pageSize up to the next pageSize, with hasMore when
// entries follow; an error listing gives its error and no entries. Index and size must be
// positive (index may be 0).
ZVMacFilePage pageOfListing(const ZVMacFolderListing& listing, int64_t pageIndex, int64_t pageSize);

// A time of the Unix clock as a Windows file time; 0 for a time at or before 1601.
uint64_t windowsFileTime(int64_t seconds, int64_t nanoseconds);

}  // namespace corvessa
