#include "platform/X11DropElementProvider.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <unistd.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/PasteboardText.h"
#include "platform/XdndSource.h"

namespace corvessa::platform {

namespace {

using Kind = DropElementValue::Kind;

bool hasProperty(Display* display, Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    int status = XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &type, &format, &count,
                                    &after, &data);
    if (data) XFree(data);
    return status == Success && type != None;
}

// The child of parent that holds the point (in parent's coordinates), if any.
std::optional<Window> childAt(Display* display, Window root, Window parent, int x, int y) {
    int childX = 0, childY = 0;
    Window child = None;
    if (!XTranslateCoordinates(display, root, parent, x, y, &childX, &childY, &child) || child == None)
        return std::nullopt;
    return child;
}

bool hasControlBytes(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7F; });
}

// The folder of the file an XDS target asked for: a local, absolute file URI without control
// bytes (this machine's own name counts as local).
std::optional<std::string> folderOfDirectSaveURI(std::string uri) {
    if (!uri.empty() && uri.back() == '\0') uri.pop_back();
    if (uri.empty() || hasControlBytes(uri)) return std::nullopt;
    const std::string scheme = "file://";
    if (uri.compare(0, scheme.size(), scheme) == 0) {
        size_t slash = uri.find('/', scheme.size());
        std::string host = uri.substr(scheme.size(), slash == std::string::npos ? std::string::npos : slash - scheme.size());
        char own[256] = {};
        if (!host.empty() && gethostname(own, sizeof(own) - 1) == 0 && host == own && slash != std::string::npos)
            uri = scheme + uri.substr(slash);
    }
    auto paths = pathsFromURIList(uri, false);
    if (paths.size() != 1) return std::nullopt;
    const std::string& path = paths[0];
    if (path.empty() || path[0] != '/' || hasControlBytes(path) || path.back() == '/') return std::nullopt;
    size_t slash = path.rfind('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

struct X11DropElementProvider::Probe {
    std::unique_ptr<XdndSource> source;
    bool dropped = false;
    std::optional<std::string> folder;
};

std::unique_ptr<X11DropElementProvider> X11DropElementProvider::open() {
    auto connection = X11Connection::open();
    if (!connection) return nullptr;
    return std::unique_ptr<X11DropElementProvider>(new X11DropElementProvider(std::move(connection)));
}

X11DropElementProvider::X11DropElementProvider(std::unique_ptr<X11Connection> connection)
    : connection_(std::move(connection)) {
    root_ = DefaultRootWindow(connection_->get());
}

std::optional<DropElement> X11DropElementProvider::elementAtPoint(float x, float y) {
    std::lock_guard<std::mutex> guard(lock_);
    if (connection_->lost() || !std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    Display* display = connection_->get();
    const int px = int(std::floor(x)), py = int(std::floor(y));
    probeX_ = x;
    probeY_ = y;
    auto top = childAt(display, root_, root_, px, py);
    if (!top) return root_;  // the bare desktop
    const Atom wmState = XInternAtom(display, "WM_STATE", False);
    // A window manager frames the client: look down the windows under the point for it.
    Window current = *top;
    for (int depth = 0; depth < 8; ++depth) {
        if (hasProperty(display, current, wmState)) return current;
        auto below = childAt(display, root_, current, px, py);
        if (!below) break;
        current = *below;
    }
    return *top;
}

std::optional<std::string> X11DropElementProvider::windowType(unsigned long window) {
    Display* display = connection_->get();
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    if (XGetWindowProperty(display, window, property, 0, 16, False, XA_ATOM, &type, &format, &count, &after, &data) !=
            Success ||
        !data || count == 0 || format != 32) {
        if (data) XFree(data);
        return std::nullopt;
    }
    Atom first = reinterpret_cast<Atom*>(data)[0];
    XFree(data);
    char* name = XGetAtomName(display, first);
    if (!name) return std::nullopt;
    std::string text = name;
    XFree(name);
    return text;
}

DropElementValue X11DropElementProvider::attribute(DropElement element, const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    DropElementValue value;
    if (connection_->lost()) return value;
    Display* display = connection_->get();
    const bool isRoot = element == root_;
    auto type = isRoot ? std::nullopt : windowType(element);
    const bool desktop = isRoot || type == "_NET_WM_WINDOW_TYPE_DESKTOP";
    if (name == "AXRole") {
        value.kind = Kind::text;
        value.text = desktop ? "AXGroup" : "AXWindow";
    } else if (name == "AXSubrole") {
        if (desktop) return value;
        // Without a type a managed window counts as a normal one.
        std::string kind = type.value_or("_NET_WM_WINDOW_TYPE_NORMAL");
        value.kind = Kind::text;
        if (kind == "_NET_WM_WINDOW_TYPE_NORMAL") value.text = "AXStandardWindow";
        else if (kind == "_NET_WM_WINDOW_TYPE_DIALOG") value.text = "AXDialog";
        else if (kind == "_NET_WM_WINDOW_TYPE_UTILITY") value.text = "AXFloatingWindow";
        else value.kind = Kind::none;
    } else if (name == "AXWindow") {
        if (desktop) return value;
        value.kind = Kind::element;
        value.element = element;
    } else if (name == "AXURL" || name == "AXDocument") {
        if (desktop) return value;
        value.kind = Kind::none;
        if (auto folder = probeFolder(element)) {
            value.kind = Kind::text;
            value.text = *folder;
        }
    } else if (name == "AXTitle") {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, element, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
                               XInternAtom(display, "UTF8_STRING", False), &type, &format, &count, &after,
                               &data) == Success &&
            data && format == 8) {
            value.kind = Kind::text;
            value.text.assign(reinterpret_cast<char*>(data), count);
        }
        if (data) XFree(data);
    }
    return value;
}

std::optional<std::string> X11DropElementProvider::probeFolder(unsigned long window) {
    if (probeName_.empty() || window == root_) return std::nullopt;
    if (auto known = probes_.find(window); known != probes_.end()) return known->second->folder;
    auto probe = std::make_shared<Probe>();
    probes_[window] = probe;
    probe->source = XdndSource::open({"XdndDirectSave0"}, {});
    if (!probe->source) return std::nullopt;
    auto target = probe->source->targetFor(window);
    if (!target) {
        probe->source.reset();
        return std::nullopt;
    }
    probe->source->setDirectSaveName(probeName_);
    const auto deadline = std::chrono::steady_clock::now() + kProbeLimit;
    auto remaining = [&] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    auto status = probe->source->moveTo(int(std::floor(probeX_)), int(std::floor(probeY_)), remaining(), target);
    if (!status || !status->accepted || !probe->source->drop()) {
        probe->source.reset();
        return std::nullopt;
    }
    probe->dropped = true;
    auto uri = probe->source->waitDirectSaveRequest(remaining());
    if (!uri) return std::nullopt;
    probe->folder = folderOfDirectSaveURI(*uri);
    if (!probe->folder) {
        probe->source->answerDirectSave('E');
        return std::nullopt;
    }
    if (!firstFolderWindow_) firstFolderWindow_ = window;
    return probe->folder;
}

void X11DropElementProvider::beginDrop(std::string firstItemName) {
    std::lock_guard<std::mutex> guard(lock_);
    probes_.clear();
    firstFolderWindow_.reset();
    probeName_ = std::move(firstItemName);
}

void X11DropElementProvider::finishDrop(bool placedAtProbedFolder) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [window, probe] : probes_) {
        if (!probe->source) continue;
        const bool placed = placedAtProbedFolder && firstFolderWindow_ == window;
        probe->source->answerDirectSave(placed ? 'S' : 'E');
        if (probe->dropped) probe->source->waitFinished(kProbeLimit);
        probe->source.reset();
    }
    probes_.clear();
    firstFolderWindow_.reset();
    probeName_.clear();
}

bool X11DropElementProvider::isFileManagerElement(DropElement element) {
    std::lock_guard<std::mutex> guard(lock_);
    if (connection_->lost()) return false;
    if (element == root_ || windowType(element) == "_NET_WM_WINDOW_TYPE_DESKTOP") return true;
    XClassHint hint{};
    if (!XGetClassHint(connection_->get(), element, &hint)) return false;
    auto known = [](const char* text) {
        if (!text) return false;
        std::string lower = text;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        for (const char* name : {"nautilus", "nemo", "caja", "thunar", "pcmanfm", "dolphin"})
            if (lower == name) return true;
        return false;
    };
    bool fileManager = known(hint.res_name) || known(hint.res_class);
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return fileManager;
}

}  // namespace corvessa::platform
