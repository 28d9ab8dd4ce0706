#include "files/storage/ZVMacFileSystem.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include <sys/stat.h>

#include "files/storage/ZVRootedPaths.h"
#include "platform/Collation.h"
#include "platform/FileSystem.h"

namespace corvessa {

namespace {

constexpr int32_t kInvalidArgument = 22;
constexpr uint32_t kFixedDrive = 3;
constexpr uint32_t kRemovableDrive = 2;

std::optional<ZVSystemError> failure(int code) {
    if (code == 0) return std::nullopt;
    return ZVSystemError::posix(code);
}

bool exists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Hidden items are those whose name begins with a dot.
bool isVisibleName(std::string_view name) { return !name.empty() && name.front() != '.'; }

}  // namespace

std::string standardizedPath(const std::string& path) {
    std::vector<std::string_view> kept;
    std::string_view rest(path);
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(piece);
    }
    if (kept.empty()) return "/";
    std::string result;
    for (auto piece : kept) {
        result.push_back('/');
        result.append(piece);
    }
    return result;
}

std::shared_ptr<ZVMacFileSystem> ZVMacFileSystem::makeDefault() {
    std::string home = platform::homeDirectory().value_or("/");
    // Without a user name there is no volumes folder, and so no volumes.
    std::string volumes = platform::removableVolumesFolder().value_or("/media/.none");
    // The user's own standard folders, wherever the desktop keeps them.
    using platform::StandardFolder;
    StandardFolders folders;
    for (const auto& [folder, display] : {std::pair{StandardFolder::desktop, "Desktop"},
                                          {StandardFolder::documents, "Documents"},
                                          {StandardFolder::downloads, "Downloads"},
                                          {StandardFolder::pictures, "Pictures"},
                                          {StandardFolder::movies, "Videos"}}) {
        if (auto path = platform::standardFolder(folder)) folders.emplace_back(display, *path);
    }
    return std::make_shared<ZVMacFileSystem>(home, "/", volumes, std::move(folders));
}

ZVMacFileSystem::ZVMacFileSystem(const std::string& home, const std::string& filesystemRoot,
                                 const std::string& volumesRoot, StandardFolders standardFolders)
    : home_(standardizedPath(home)),
      filesystemRoot_(standardizedPath(filesystemRoot)),
      volumesRoot_(standardizedPath(volumesRoot)),
      standardFolders_(std::move(standardFolders)) {
    if (standardFolders_.empty()) {
        for (const auto& [folder, display] : {std::pair{"Desktop", "Desktop"},
                                              {"Documents", "Documents"},
                                              {"Downloads", "Downloads"},
                                              {"Pictures", "Pictures"},
                                              {"Movies", "Videos"}}) {
            standardFolders_.emplace_back(display, joined(home_, folder));
        }
    }
}

std::vector<ZVMacFileRoot> ZVMacFileSystem::roots() const {
    std::vector<ZVMacFileRoot> roots;
    std::set<std::string> listed;
    auto add = [&](const std::string& name, const std::string& path, uint32_t driveType) {
        if (!listed.insert(path).second) return;
        ZVMacFileRoot root;
        root.name = name;
        root.path = path;
        root.driveType = driveType;
        roots.push_back(std::move(root));
    };

    add("Home", home_, kFixedDrive);
    for (const auto& [display, folder] : standardFolders_) {
        std::string path = standardizedPath(folder);
        if (exists(path)) add(display, path, kFixedDrive);
    }
    add("Filesystem /", filesystemRoot_, kFixedDrive);

    std::vector<std::string> names;
    if (platform::listFolderNames(volumesRoot_, names) == 0) {
        // A name that is not UTF-8 cannot be shown or sent as text.
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [](const std::string& name) { return !platform::isValidUTF8(name); }),
                    names.end());
        const auto& collation = platform::Collation::current();
        std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
            int order = collation.compare(a, b);
            return order != 0 ? order < 0 : a < b;
        });
        for (const auto& name : names) add(name, standardizedPath(joined(volumesRoot_, name)), kRemovableDrive);
    }

    for (auto& root : roots) {
        root.ready = platform::isFolder(root.path);
        auto space = capacity(root.path);
        root.freeBytes = space.freeBytes;
        root.totalBytes = space.totalBytes;
        root.rootStyle = ZVFileRootStyle::posix;
    }
    return roots;
}

ZVMacVolumeCapacity ZVMacFileSystem::capacity(const std::string& path) const {
    auto volume = platform::volumeCapacity(path);
    if (!volume) return {};
    return ZVMacVolumeCapacity{volume->freeBytes, volume->totalBytes};
}

ZVMacFolderListing ZVMacFileSystem::listFolder(const std::string& path) const {
    ZVMacFolderListing listing;
    listing.path = path;
    if (!isValidLocalAbsolutePath(path)) {
        listing.error = kInvalidArgument;
        return listing;
    }
    std::string folder;
    if (int error = platform::resolveExistingPath(standardizedPath(path), folder)) {
        // A folder that is gone, or cannot be reached, is reported as such.
        listing.error = error;
        return listing;
    }
    if (!isPathWithinRoot(folder, filesystemRoot_) || !platform::isValidUTF8(folder)) {
        listing.error = kInvalidArgument;
        return listing;
    }
    listing.path = folder;

    std::vector<platform::FolderItem> items;
    if (int error = platform::listFolder(folder, isVisibleName, items)) {
        listing.error = error;
        return listing;
    }
    // A name that is not UTF-8 cannot travel or be shown as text: it is left out.
    items.erase(std::remove_if(items.begin(), items.end(),
                               [](const platform::FolderItem& item) { return !platform::isValidUTF8(item.name); }),
                items.end());

    struct Ordered {
        std::string key;
        size_t index;
        bool directory;
    };
    const auto& collation = platform::Collation::current();
    std::vector<Ordered> order;
    order.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) order.push_back({collation.sortKey(items[i].name), i, items[i].directory});
    // Folders first, then the user's order; names that order alike fall back on their bytes so
    // that an unchanged folder always lists the same way.
    std::sort(order.begin(), order.end(), [&](const Ordered& a, const Ordered& b) {
        if (a.directory != b.directory) return a.directory;
        if (a.key != b.key) return a.key < b.key;
        return items[a.index].name < items[b.index].name;
    });

    listing.entries.reserve(items.size());
    for (const auto& position : order) {
        auto& item = items[position.index];
        ZVMacFileEntry entry;
        entry.path = joined(folder, item.name);
        entry.name = std::move(item.name);
        // A folder has no size of its own to show (its st_size is the file system's bookkeeping);
        // a link keeps its own.
        entry.size = (item.directory && !item.symbolicLink) || item.size <= 0 ? 0 : uint64_t(item.size);
        entry.modifiedTime = windowsFileTime(item.modifiedSeconds, item.modifiedNanoseconds);
        entry.directory = item.directory;
        entry.symbolicLink = item.symbolicLink;
        listing.entries.push_back(std::move(entry));
    }
    return listing;
}

ZVMacFilePage ZVMacFileSystem::listPage(const std::string& path, int64_t pageIndex, int64_t pageSize) const {
    if (pageIndex < 0 || pageSize < 1 || pageSize > 4096) {
        ZVMacFilePage page;
        page.path = path;
        page.pageIndex = pageIndex;
        page.error = kInvalidArgument;
        return page;
    }
    return pageOfListing(listFolder(path), pageIndex, pageSize);
}

std::optional<std::string> ZVMacFileSystem::canonicalExistingPath(const std::string& path) const {
    if (!isValidLocalAbsolutePath(path)) return std::nullopt;
    std::string resolved;
    if (platform::resolveExistingPath(standardizedPath(path), resolved) != 0) return std::nullopt;
    if (!isPathWithinRoot(resolved, filesystemRoot_) || !platform::isValidUTF8(resolved)) return std::nullopt;
    return resolved;
}

std::optional<std::string> ZVMacFileSystem::canonicalTargetPath(const std::string& path) const {
    if (!isValidLocalAbsolutePath(path)) return std::nullopt;
    std::string standard = standardizedPath(path);
    if (standard == filesystemRoot_) return filesystemRoot_;
    if (standard == "/") return std::nullopt;
    size_t slash = standard.rfind('/');
    std::string parent = slash == 0 ? "/" : standard.substr(0, slash);
    auto resolvedParent = platform::resolveThroughExistingAncestor(parent);
    if (!resolvedParent || !isPathWithinRoot(*resolvedParent, filesystemRoot_)) return std::nullopt;
    std::string result = standardizedPath(joined(*resolvedParent, standard.substr(slash + 1)));
    if (!isPathWithinRoot(result, filesystemRoot_) || !platform::isValidUTF8(result)) return std::nullopt;
    return result;
}

bool ZVMacFileSystem::isAbsent(const std::string& path) const {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) return false;
    return errno == ENOENT || errno == ENOTDIR;
}

std::optional<std::string> ZVMacFileSystem::canonicalPathThroughExistingAncestor(const std::string& path) const {
    if (path.empty() || path.front() != '/') return std::nullopt;
    auto resolved = platform::resolveThroughExistingAncestor(standardizedPath(path));
    if (!resolved) return std::nullopt;
    return standardizedPath(*resolved);
}

std::optional<ZVSystemError> ZVMacFileSystem::createFolder(const std::string& path) const {
    return failure(platform::makeFolder(path));
}

std::optional<ZVSystemError> ZVMacFileSystem::createFolders(const std::string& path) const {
    return failure(platform::makeFolders(path));
}

std::optional<ZVSystemError> ZVMacFileSystem::moveItem(const std::string& from, const std::string& to) const {
    return failure(platform::moveItemNoReplace(from, to));
}

std::optional<ZVSystemError> ZVMacFileSystem::copyItem(const std::string& from, const std::string& to) const {
    return failure(platform::copyItemNoReplace(from, to));
}

std::optional<ZVSystemError> ZVMacFileSystem::removeItem(const std::string& path) const {
    return failure(platform::removeItem(path));
}

}  // namespace corvessa
