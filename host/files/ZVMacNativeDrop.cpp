#include "host/files/ZVMacNativeDrop.h"

#include <cerrno>
#include <cmath>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/storage/ZVMacFileSystem.h"
#include "platform/Errno.h"
#include "platform/FileSystem.h"
#include "platform/Uuid.h"

namespace corvessa {

namespace {

std::string lastComponent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// The platform's file operations report in the wire's numbering already.
ZVFileReason writingReason(int portableError) { return fileReasonForErrno(portableError, true); }

}  // namespace

const char* dropResolutionText(ZVDropResolution resolution) {
    switch (resolution) {
        case ZVDropResolution::elementURL: return "element-url";
        case ZVDropResolution::windowDocument: return "window-document";
        case ZVDropResolution::desktop: return "desktop";
        case ZVDropResolution::finderWindowUnresolved: return "finder-window-unresolved";
        case ZVDropResolution::notFinder: return "not-finder";
        case ZVDropResolution::noElement: return "no-element";
    }
    return "";
}

std::pair<std::optional<std::string>, ZVDropResolution> chooseDropDirectory(const ZVFinderHitSummary& summary,
                                                                            const std::optional<std::string>& desktop) {
    if (summary.elementDirectory) return {summary.elementDirectory, ZVDropResolution::elementURL};
    if (summary.windowDirectory) return {summary.windowDirectory, ZVDropResolution::windowDocument};
    if (summary.isFinder && !summary.inBrowserWindow) return {desktop, ZVDropResolution::desktop};
    if (summary.isFinder) return {std::nullopt, ZVDropResolution::finderWindowUnresolved};
    return {std::nullopt, ZVDropResolution::notFinder};
}

std::optional<std::pair<uint32_t, uint32_t>> normalizedPixelPoint(int32_t x, int32_t y, double width, double height) {
    if (!std::isfinite(width) || !std::isfinite(height)) return std::nullopt;
    const double w = std::floor(width);
    const double h = std::floor(height);
    if (w <= 0 || h <= 0 || w > 1e9 || h > 1e9 || x < 0 || y < 0 || x >= w || y >= h) return std::nullopt;
    auto scale = [](int64_t c, int64_t n) -> uint32_t {
        if (n == 1) return 0;
        return uint32_t((c * 65535 + (n - 1) / 2) / (n - 1));
    };
    return std::make_pair(scale(x, int64_t(w)), scale(y, int64_t(h)));
}

std::optional<std::string> directoryOfPath(const std::string& path) {
    if (path.empty() || path[0] != '/') return std::nullopt;
    std::string standard = standardizedPath(path);
    struct stat status {};
    if (::stat(standard.c_str(), &status) != 0) return std::nullopt;
    if (S_ISDIR(status.st_mode)) return standard;
    if (S_ISREG(status.st_mode)) {
        size_t slash = standard.rfind('/');
        return slash == 0 ? std::string("/") : standard.substr(0, slash);
    }
    return std::nullopt;
}

ZVMacNativeDrop::ZVMacNativeDrop(std::optional<std::string> desktop, HitSummary hitSummary, ScreenFrame frame)
    : screenFrame(std::move(frame)), desktop_(std::move(desktop)), hitSummary_(std::move(hitSummary)) {
    resolveDestination = [this](double x, double y) { return resolveFinderDestination(x, y); };
}

std::optional<std::string> ZVMacNativeDrop::desktopDirectory() const {
    if (!desktop_ || desktop_->empty() || desktop_->front() != '/') return std::nullopt;
    const std::string desktop = standardizedPath(*desktop_);
    // A fresh home or a session without the desktop's tools has no desktop folder yet: each
    // missing level is made, as the tools would have made it.
    for (size_t slash = desktop.find('/', 1); !platform::isFolder(desktop); slash = desktop.find('/', slash + 1)) {
        std::string level = desktop.substr(0, slash);
        if (!platform::isFolder(level) && ::mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
        if (slash == std::string::npos) break;
    }
    if (!platform::isFolder(desktop)) return std::nullopt;
    return desktop;
}

std::optional<std::string> ZVMacNativeDrop::resolveFinderDestination(double x, double y) {
    auto summary = hitSummary_ ? hitSummary_(x, y) : std::nullopt;
    if (!summary) {
        diagnostics.resolution = dropResolutionText(ZVDropResolution::noElement);
        return std::nullopt;
    }
    auto [folder, code] = chooseDropDirectory(*summary, desktopDirectory());
    diagnostics.resolution = dropResolutionText(code);
    return folder;
}

ZVFileReason ZVMacNativeDrop::drop(const std::vector<std::string>& paths, double x, double y) {
    diagnostics.resolution.clear();
    if (!std::isfinite(x) || !std::isfinite(y)) {
        diagnostics.screenPoint.reset();
        return ZVFileReason::cancelled;
    }
    diagnostics.screenPoint = std::make_pair(x, y);
    if (paths.empty() || !resolveDestination) return ZVFileReason::cancelled;
    auto destination = resolveDestination(x, y);
    if (!destination) return ZVFileReason::cancelled;
    return placeItems(paths, standardizedPath(*destination));
}

ZVFileReason ZVMacNativeDrop::check(const std::vector<std::string>& names, double x, double y) {
    diagnostics.resolution.clear();
    if (!std::isfinite(x) || !std::isfinite(y)) {
        diagnostics.screenPoint.reset();
        return ZVFileReason::none;
    }
    diagnostics.screenPoint = std::make_pair(x, y);
    if (names.empty() || !resolveDestination) return ZVFileReason::none;
    auto destination = resolveDestination(x, y);
    if (!destination) return ZVFileReason::none;
    return refusalAt(names, standardizedPath(*destination));
}

ZVFileReason ZVMacNativeDrop::refusalAt(const std::vector<std::string>& names, const std::string& destination) {
    if (destination.empty() || destination[0] != '/' || !platform::isFolder(destination)) return ZVFileReason::notFound;
    const std::string base = destination == "/" ? "" : destination;
    for (const auto& name : names)
        if (exists(base + "/" + name)) return ZVFileReason::alreadyExists;
    // As the placement would write: a read-only mount refuses even the superuser.
    if (::faccessat(AT_FDCWD, destination.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return writingReason(platform::portableErrno(errno));
    return ZVFileReason::none;
}

ZVFileReason ZVMacNativeDrop::placeItems(const std::vector<std::string>& paths, const std::string& destination) {
    if (destination.empty() || destination[0] != '/' || !platform::isFolder(destination)) return ZVFileReason::notFound;
    const std::string base = destination == "/" ? "" : destination;
    std::vector<std::pair<std::string, std::string>> items;  // source, name
    std::set<std::string> names;
    for (const auto& path : paths) {
        if (path.empty() || path[0] != '/') return ZVFileReason::protocol;
        std::string source = standardizedPath(path);
        std::string name = lastComponent(source);
        if (name.empty() || !names.insert(name).second) return ZVFileReason::protocol;
        if (!exists(source)) return ZVFileReason::notFound;
        if (exists(base + "/" + name)) return ZVFileReason::alreadyExists;
        items.emplace_back(source, name);
    }
    const std::string temporary = base + "/.zelvane-drop-" + platform::newUuidText();
    if (int error = platform::makeFolder(temporary)) return writingReason(error);
    for (const auto& [source, name] : items) {
        if (int error = platform::copyItemNoReplace(source, temporary + "/" + name)) {
            platform::removeItem(temporary);
            return writingReason(error);
        }
    }
    std::vector<std::string> moved;
    for (const auto& [source, name] : items) {
        // One rename that never replaces: an item that appeared at the target stays as it is.
        if (int error = platform::moveItemNoReplace(temporary + "/" + name, base + "/" + name)) {
            platform::removeItem(temporary);
            for (auto it = moved.rbegin(); it != moved.rend(); ++it) platform::removeItem(*it);
            return writingReason(error);
        }
        moved.push_back(base + "/" + name);
    }
    platform::removeItem(temporary);
    return ZVFileReason::none;
}

}  // namespace corvessa
