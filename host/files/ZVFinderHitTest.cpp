#include "host/files/ZVFinderHitTest.h"

#include <cctype>

#include "files/storage/ZVMacFileSystem.h"
#include "platform/FileSystem.h"

namespace corvessa {

namespace {

using Kind = platform::DropElementValue::Kind;
constexpr int kMaximumWalk = 16;
constexpr int kMaximumChildren = 600;
constexpr int kMaximumDepth = 4;

std::optional<std::string> pathOfFileURL(const std::string& url) {
    const std::string scheme = "file://";
    if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
    std::string rest = url.substr(scheme.size());
    if (rest.compare(0, 9, "localhost") == 0) rest = rest.substr(9);
    if (rest.empty() || rest[0] != '/') return std::nullopt;
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
            path.push_back(char(std::stoi(rest.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            path.push_back(rest[i]);
        }
    }
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

bool isElement(const platform::DropElementValue& value) { return value.kind == Kind::element; }

}  // namespace

std::optional<std::string> fileURLFromAccessibilityValue(const platform::DropElementValue& value) {
    if (value.kind == Kind::url) return pathOfFileURL(value.text);
    if (value.kind == Kind::text) {
        if (auto path = pathOfFileURL(value.text)) return path;
        if (value.text.empty() || value.text[0] != '/') return std::nullopt;
        return value.text;
    }
    return std::nullopt;
}

std::optional<std::string> commonParentDirectory(const std::vector<std::string>& paths) {
    if (paths.empty()) return std::nullopt;
    const std::string parent = parentOf(standardizedPath(paths[0]));
    for (const auto& path : paths)
        if (parentOf(standardizedPath(path)) != parent) return std::nullopt;
    if (!platform::isFolder(parent)) return std::nullopt;
    return parent;
}

bool isDropTargetWindow(platform::DropElementProvider& provider, platform::DropElement element) {
    auto role = provider.attribute(element, "AXRole");
    if (role.kind != Kind::text || role.text != "AXWindow") return false;
    auto subrole = provider.attribute(element, "AXSubrole");
    return subrole.kind == Kind::text &&
           (subrole.text == "AXStandardWindow" || subrole.text == "AXDialog" || subrole.text == "AXFloatingWindow");
}

std::optional<std::string> contentDirectoryFromChildren(platform::DropElementProvider& provider,
                                                        platform::DropElement element) {
    std::vector<platform::DropElement> frontier{element};
    int examined = 0;
    for (int depth = 0;;) {
        std::vector<platform::DropElement> next;
        std::vector<std::string> best;
        bool exhausted = false;
        for (auto parent : frontier) {
            if (exhausted) break;
            auto children = provider.attribute(parent, "AXChildren");
            std::vector<std::string> items;
            if (children.kind == Kind::elements) {
                for (auto child : children.elements) {
                    if (++examined > kMaximumChildren) {
                        exhausted = true;
                        break;
                    }
                    auto url = provider.attribute(child, "AXURL");
                    std::optional<std::string> path = fileURLFromAccessibilityValue(url);
                    if (path) {
                        items.push_back(*path);
                    } else {
                        next.push_back(child);
                    }
                }
            }
            if (items.size() > best.size()) best = items;
        }
        if (!best.empty()) return commonParentDirectory(best);
        if (examined > kMaximumChildren || next.empty()) return std::nullopt;
        if (++depth >= kMaximumDepth) return std::nullopt;
        frontier = std::move(next);
    }
}

std::optional<ZVFinderHitSummary> finderHitSummary(platform::DropElementProvider& provider, double x, double y) {
    auto hit = provider.elementAtPoint(float(x), float(y));
    if (!hit) return std::nullopt;
    ZVFinderHitSummary summary;
    bool targetWindowSeen = false;
    platform::DropElement current = *hit;
    for (int examined = 0;;) {
        if (provider.isFileManagerElement(current)) summary.isFinder = true;
        if (isDropTargetWindow(provider, current)) {
            summary.inBrowserWindow = true;
            targetWindowSeen = true;
        }
        ++examined;
        for (const char* name : {"AXURL", "AXDocument"}) {
            auto path = fileURLFromAccessibilityValue(provider.attribute(current, name));
            if (auto folder = path ? directoryOfPath(*path) : std::nullopt) {
                summary.elementDirectory = folder;
                break;
            }
        }
        if (summary.elementDirectory) break;
        auto parent = provider.attribute(current, "AXParent");
        if (!isElement(parent)) break;
        current = parent.element;
        if (examined >= kMaximumWalk) break;
    }
    auto window = provider.attribute(*hit, "AXWindow");
    if (!isElement(window) || !provider.isFileManagerElement(window.element)) return summary;
    const platform::DropElement w = window.element;
    summary.isFinder = true;
    if (isDropTargetWindow(provider, w)) {
        summary.inBrowserWindow = true;
        targetWindowSeen = true;
    }
    auto document = fileURLFromAccessibilityValue(provider.attribute(w, "AXDocument"));
    if (document) summary.windowDirectory = directoryOfPath(*document);
    if (summary.elementDirectory || summary.windowDirectory || !targetWindowSeen) return summary;
    auto role = provider.attribute(*hit, "AXRole");
    if (role.kind == Kind::text && role.text == "AXWindow") return summary;
    auto content = contentDirectoryFromChildren(provider, *hit);
    if (!content) return summary;
    auto title = provider.attribute(w, "AXTitle");
    if (title.kind != Kind::text || title.text.empty()) return summary;
    std::string last = *content == "/" ? "/" : content->substr(content->rfind('/') + 1);
    if (title.text == provider.displayName(*content) || title.text == last) summary.contentDirectory = content;
    return summary;
}

}  // namespace corvessa
