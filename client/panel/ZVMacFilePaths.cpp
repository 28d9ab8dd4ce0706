#include "client/panel/ZVMacFilePaths.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace corvessa {

namespace {

// The path a file URL of the text gives back: dot components gone, no trailing separator.
std::string standardized(const std::string& path) {
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

std::string resolved(const std::string& path) {
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(std::filesystem::path(standardized(path)), error);
    if (error) return standardized(path);
    return standardized(canonical.string());
}

std::string withBackslashes(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

}  // namespace

bool sameLocalPath(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    return resolved(a) == resolved(b);
}

std::optional<std::string> normalizedRemotePath(const std::string& path) {
    if (path.empty()) return std::nullopt;
    bool posix = path.front() == '/';
    std::string result = posix ? path : withBackslashes(path);
    char separator = posix ? '/' : '\\';
    while (result.size() > 1 && result.back() == separator) {
        if (!posix && result.size() == 3 && result[1] == ':') break;
        result.pop_back();
    }
    if (!posix) {
        std::transform(result.begin(), result.end(), result.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
    }
    return result;
}

std::optional<std::string> parentPath(const std::string& path) {
    if (path == "/") return std::nullopt;
    if (!path.empty() && path.front() == '/') {
        std::string trimmed = path;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        auto slash = trimmed.find_last_of('/');
        std::string parent = slash == std::string::npos ? std::string() : trimmed.substr(0, slash);
        while (!parent.empty() && parent.back() == '/') parent.pop_back();
        return parent.empty() ? std::string("/") : parent;
    }
    std::string drive = withBackslashes(path);
    if (drive.size() == 3 && drive[1] == ':' && drive[2] == '\\') return std::nullopt;
    auto slash = drive.find_last_of('\\');
    if (slash == std::string::npos) return std::nullopt;
    std::string parent = drive.substr(0, slash);
    if (parent.size() == 2 && parent[1] == ':') parent += '\\';
    return parent;
}

std::optional<std::string> pathFromHome(const std::string& typed, const std::string& home) {
    if (typed != "~" && typed.rfind("~/", 0) != 0) return typed;
    if (home.empty()) return std::nullopt;
    std::string rest = typed.substr(std::min<size_t>(typed.size(), 2));
    while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
    if (rest.empty()) return home;
    bool driveStyle = home.front() != '/';
    char separator = driveStyle ? '\\' : '/';
    if (driveStyle) std::replace(rest.begin(), rest.end(), '/', '\\');
    std::string path = home;
    if (path.back() != separator) path += separator;
    return path + rest;
}

std::vector<ZVMacFileEntry> quickFolderEntries(const std::string& path) {
    if (path.empty() || path.front() != '/') return {};
    std::string prefix = path;
    if (prefix == "/") {
        prefix.clear();
    } else {
        while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    }
    std::vector<ZVMacFileEntry> entries;
    for (const char* name : {"Applications", "Library", "System", "Users"}) {
        ZVMacFileEntry entry;
        entry.name = name;
        entry.path = prefix + "/" + name;
        entry.directory = true;
        entries.push_back(std::move(entry));
    }
    return entries;
}

namespace {

// The ready root holding the path: the longest of those that do (the first of equally long ones).
// Drive-style roots (holding "\") hold the paths below them after a "\".
int rootHolding(const std::vector<ZVMacFileRoot>& roots, const std::string& path, bool driveStyle) {
    int best = -1;
    for (size_t i = 0; i < roots.size(); ++i) {
        const auto& root = roots[i];
        if (!root.ready) continue;
        bool holds;
        if (root.path == "/") {
            holds = !path.empty() && path.front() == '/';
        } else {
            char separator = driveStyle && root.path.find('\\') != std::string::npos ? '\\' : '/';
            holds = path == root.path || (path.size() > root.path.size() && path.compare(0, root.path.size(), root.path) == 0 &&
                                          path[root.path.size()] == separator);
        }
        if (holds && (best < 0 || root.path.size() > roots[size_t(best)].path.size())) best = int(i);
    }
    return best;
}

int firstReady(const std::vector<ZVMacFileRoot>& roots, bool onlySlash) {
    for (size_t i = 0; i < roots.size(); ++i) {
        if (roots[i].ready && (!onlySlash || roots[i].path == "/")) return int(i);
    }
    return -1;
}

}  // namespace

int chooseRootItem(const std::vector<ZVMacFileRoot>& roots, const std::string& path, bool remote) {
    int chosen = rootHolding(roots, path, remote);
    if (chosen < 0 && remote) chosen = firstReady(roots, true);
    if (chosen < 0) chosen = firstReady(roots, false);
    return chosen;
}

std::vector<std::string> promiseDestinations(const std::string& path, const std::vector<std::string>& names) {
    if (names.size() == 1) return {path};
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::vector<std::string> destinations;
    for (const auto& name : names) destinations.push_back(folder + name);
    return destinations;
}

}  // namespace corvessa
