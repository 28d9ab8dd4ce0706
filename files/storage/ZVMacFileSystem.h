#pragma once
// The local disk as the file services browse it: the roots (home, five standard folders, the
// whole file system and the mounted volumes), folder pages with sizes, times and attributes,
// canonical forms of paths that arrive from the peer, and the peer's file operations, which
// never overwrite. Immutable after construction.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "files/storage/ZVMacFileSystemAccess.h"

namespace corvessa {

class ZVMacFileSystem : public ZVMacFileSystemAccess {
public:
    // The programs' file system: the user's home, "/", and "/media/<user>", where the system
    // mounts removable volumes.
    static std::shared_ptr<ZVMacFileSystem> makeDefault();
    // Paths are standardised here. The standard folders are (display name, path) pairs in root
    // order; none given means the folders below home that the display names stand for.
    using StandardFolders = std::vector<std::pair<std::string, std::string>>;
    ZVMacFileSystem(const std::string& home, const std::string& filesystemRoot, const std::string& volumesRoot,
                    StandardFolders standardFolders = {});

    const std::string& home() const override { return home_; }
    const std::string& filesystemRoot() const override { return filesystemRoot_; }
    const std::string& volumesRoot() const { return volumesRoot_; }

    std::vector<ZVMacFileRoot> roots() const override;
    ZVMacVolumeCapacity capacity(const std::string& path) const override;
    ZVMacFilePage listPage(const std::string& path, int64_t pageIndex, int64_t pageSize) const override;
    ZVMacFolderListing listFolder(const std::string& path) const override;

    std::optional<std::string> canonicalExistingPath(const std::string& path) const override;
    std::optional<std::string> canonicalTargetPath(const std::string& path) const override;
    std::optional<std::string> canonicalPathThroughExistingAncestor(const std::string& path) const override;
    bool isAbsent(const std::string& path) const override;

    std::optional<ZVSystemError> createFolder(const std::string& path) const override;
    std::optional<ZVSystemError> createFolders(const std::string& path) const override;
    std::optional<ZVSystemError> moveItem(const std::string& from, const std::string& to) const override;
    std::optional<ZVSystemError> copyItem(const std::string& from, const std::string& to) const override;
    std::optional<ZVSystemError> removeItem(const std::string& path) const override;

private:
    std::string home_;
    std::string filesystemRoot_;
    std::string volumesRoot_;
    StandardFolders standardFolders_;
};

// The path without empty and "." components, ".." taken back textually and no trailing "/";
// "/" stays "/". For absolute paths.
std::string standardizedPath(const std::string& path);

}  // namespace corvessa
