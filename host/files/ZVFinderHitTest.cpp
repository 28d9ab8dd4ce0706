#include "host/files/ZVFinderHitTest.h"

#include <cctype>

namespace corvessa {

namespace {

using Kind = platform::DropElementValue::Kind;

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

bool isDropTargetWindow(platform::DropElementProvider& provider, platform::DropElement element) {
    auto role = provider.attribute(element, "AXRole");
    if (role.kind != Kind::text || role.text != "AXWindow") return false;
    auto subrole = provider.attribute(element, "AXSubrole");
    return subrole.kind == Kind::text &&
           (subrole.text == "AXStandardWindow" || subrole.text == "AXDialog" || subrole.text == "AXFloatingWindow");
}

std::optional<ZVFinderHitSummary> finderHitSummary(platform::DropElementProvider& provider, double x, double y) {
    auto hit = provider.elementAtPoint(float(x), float(y));
    if (!hit) return std::nullopt;
    // The element found is the window (or the desktop) there: the window system knows no
    // elements inside a window, so neither a parent chain nor a window's content is read.
    ZVFinderHitSummary summary;
    summary.isFinder = provider.isFileManagerElement(*hit);
    summary.inBrowserWindow = isDropTargetWindow(provider, *hit);
    for (const char* name : {"AXURL", "AXDocument"}) {
        auto path = fileURLFromAccessibilityValue(provider.attribute(*hit, name));
        if (auto folder = path ? directoryOfPath(*path) : std::nullopt) {
            summary.elementDirectory = folder;
            break;
        }
    }
    auto window = provider.attribute(*hit, "AXWindow");
    if (!isElement(window) || !provider.isFileManagerElement(window.element)) return summary;
    const platform::DropElement w = window.element;
    summary.isFinder = true;
    if (isDropTargetWindow(provider, w)) summary.inBrowserWindow = true;
    auto document = fileURLFromAccessibilityValue(provider.attribute(w, "AXDocument"));
    if (document) summary.windowDirectory = directoryOfPath(*document);
    return summary;
}

}  // namespace corvessa
