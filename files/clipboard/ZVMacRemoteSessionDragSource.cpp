#include "files/clipboard/ZVMacRemoteSessionDragSource.h"

#include <cmath>
#include <set>

#include "files/storage/ZVMacFileSystem.h"
#include "platform/FileSystem.h"
#include "platform/Uuid.h"

namespace corvessa {

namespace {

constexpr double kTolerance = 16;

bool fitsInt32(double value) {
    return std::isfinite(value) && value >= -2147483648.0 && value <= 2147483647.0;
}

std::string lastComponent(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

ZVMacRemoteSessionDragSource::ZVMacRemoteSessionDragSource(std::string cacheRoot, Begin begin)
    : cacheRoot_(standardizedPath(cacheRoot)), begin_(std::move(begin)) {}

std::string ZVMacRemoteSessionDragSource::defaultCacheRoot() {
    auto caches = platform::userFolder(platform::UserFolder::caches);
    return caches ? (*caches == "/" ? "" : *caches) + "/Corvessa/session-drags" : std::string();
}

std::optional<std::pair<int32_t, int32_t>> ZVMacRemoteSessionDragSource::recordBoundaryPoint(double x, double y) {
    if (active_ || !fitsInt32(x) || !fitsInt32(y)) return std::nullopt;
    boundaryPoint_ = std::make_pair(x, y);
    // std::round rounds halves away from zero; the range check keeps the result within Int32.
    return std::make_pair(int32_t(std::round(x)), int32_t(std::round(y)));
}

void ZVMacRemoteSessionDragSource::forgetBoundaryPoint() {
    if (!active_) boundaryPoint_.reset();
}

bool ZVMacRemoteSessionDragSource::beginDrag(const std::vector<std::string>& paths, int32_t x, int32_t y) {
    if (active_ || paths.empty() || !boundaryPoint_ || std::fabs(boundaryPoint_->first - x) > kTolerance ||
        std::fabs(boundaryPoint_->second - y) > kTolerance)
        return false;
    boundaryPoint_.reset();
    // The drop before is over by now: its target had the whole drag to copy.
    if (droppedRoot_) {
        platform::removeItem(*droppedRoot_);
        droppedRoot_.reset();
    }
    if (cacheRoot_.empty()) return false;
    const std::string root = cacheRoot_ + "/" + platform::newUuidText();
    std::vector<std::string> moved;
    bool ok = platform::makeFolders(root) == 0;
    std::set<std::string> names;
    for (size_t i = 0; ok && i < paths.size(); ++i) {
        const std::string source = standardizedPath(paths[i]);
        const std::string name = lastComponent(source);
        std::string resolved;
        ok = !source.empty() && source[0] == '/' && !name.empty() && name != "." && name != ".." &&
             names.insert(name).second && platform::resolveExistingPath(source, resolved) == 0;
        if (ok) ok = platform::moveItemNoReplace(source, root + "/" + name) == 0;
        if (ok) moved.push_back(root + "/" + name);
    }
    if (!ok) {
        platform::removeItem(root);
        removeCacheRootWhenEmpty();
        return false;
    }
    activeRoot_ = root;
    active_ = true;
    if (!begin_ || !begin_(moved, double(x), double(y))) {
        clearCache();
        return false;
    }
    return true;
}

void ZVMacRemoteSessionDragSource::dragEnded(bool dropped) {
    if (dropped && activeRoot_) {
        droppedRoot_ = activeRoot_;
        activeRoot_.reset();
        active_ = false;
        boundaryPoint_.reset();
        return;
    }
    clearCache();
}

void ZVMacRemoteSessionDragSource::clearCache() {
    if (activeRoot_) platform::removeItem(*activeRoot_);
    if (droppedRoot_) platform::removeItem(*droppedRoot_);
    activeRoot_.reset();
    droppedRoot_.reset();
    active_ = false;
    boundaryPoint_.reset();
    removeCacheRootWhenEmpty();
}

void ZVMacRemoteSessionDragSource::removeCacheRootWhenEmpty() {
    std::vector<std::string> names;
    if (!cacheRoot_.empty() && platform::listFolderNames(cacheRoot_, names) == 0 && names.empty())
        platform::removeItem(cacheRoot_);
}

}  // namespace corvessa
