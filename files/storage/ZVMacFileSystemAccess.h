#pragma once
// How the file services reach the local disk for browsing and for the peer's file operations.
// ZVMacFileSystem provides it; every operation may be called from several threads at once.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/storage/ZVMacFileRecords.h"
#include "files/storage/ZVSystemError.h"

namespace corvessa {

struct ZVMacVolumeCapacity {
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
};

class ZVMacFileSystemAccess {
public:
    virtual ~ZVMacFileSystemAccess() = default;

    virtual const std::string& filesystemRoot() const = 0;
    // The user's home folder, standardised: what "~" stands for in a typed path.
    virtual const std::string& home() const = 0;

    // The roots a browser shows first, each with its capacity.
    virtual std::vector<ZVMacFileRoot> roots() const = 0;
    // Both 0 when the volume cannot be read.
    virtual ZVMacVolumeCapacity capacity(const std::string& path) const = 0;
    // One page, listing and sorting the whole folder for this call.
    virtual ZVMacFilePage listPage(const std::string& path, int64_t pageIndex, int64_t pageSize) const = 0;
    // The whole folder, read and sorted once, for serving every page of one request from it.
    virtual ZVMacFolderListing listFolder(const std::string& path) const = 0;

    // For items that must exist: links resolved; none when invalid, missing or outside the root.
    virtual std::optional<std::string> canonicalExistingPath(const std::string& path) const = 0;
    // For an item about to be created, moved or removed: the parent's links resolved, the last
    // component kept as it is.
    virtual std::optional<std::string> canonicalTargetPath(const std::string& path) const = 0;
    // For a destination that may not exist yet: the deepest existing ancestor resolved and the
    // rest appended. No validity or root check.
    virtual std::optional<std::string> canonicalPathThroughExistingAncestor(const std::string& path) const = 0;
    // Whether nothing is at the path as given: it, or a folder on the way to it, does not exist.
    // False when the item is there or cannot be looked at for another reason.
    virtual bool isAbsent(const std::string& path) const = 0;

    // The file operations of the service; none on success.
    virtual std::optional<ZVSystemError> createFolder(const std::string& path) const = 0;
    virtual std::optional<ZVSystemError> createFolders(const std::string& path) const = 0;
    virtual std::optional<ZVSystemError> moveItem(const std::string& from, const std::string& to) const = 0;
    virtual std::optional<ZVSystemError> copyItem(const std::string& from, const std::string& to) const = 0;
    virtual std::optional<ZVSystemError> removeItem(const std::string& path) const = 0;
};

}  // namespace corvessa
