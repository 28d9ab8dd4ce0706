// A test-only XDND source on $DISPLAY, built on the platform's engine: it drags local files (as
// "text/uri-list" and "text/plain") or any URIs to a root point, or to a point of a window
// found by its title, then drops there or holds the drag for a while and leaves. With --save it
// is a direct-save source (XdndDirectSave0) instead: it proposes NAME, and when the target names
// a path it writes TEXT there and answers "S" (or the --answer given, writing nothing).
//
//   corvessa-xdnd-drag (--file PATH | --uri URI)... (--root X,Y | --window TITLE --at FX,FY)
//                      [--hold SECONDS] [--expect accepted|refused]
//   corvessa-xdnd-drag --save NAME [--content TEXT] [--answer S|E|F] (--root ... | --window ...)
//
// A direct save also prints "save PATH" (or "save none") after the drop.
// It prints "point X Y", then "status accepted|refused ACTION" (or "status none"), then after
// a drop "finished accepted|refused ACTION" (or "finished none"). With --expect the exit status
// says whether the target answered so (0) or not (1); 2 for bad usage or no display.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/PasteboardText.h"
#include "platform/XdndSource.h"

namespace {

using namespace std::chrono_literals;

std::optional<std::string> windowTitle(Display* display, Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    for (Atom property : {XInternAtom(display, "_NET_WM_NAME", False), XA_WM_NAME}) {
        if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type, &format, &count,
                               &after, &data) == Success &&
            data && format == 8) {
            std::string title(reinterpret_cast<char*>(data), count);
            XFree(data);
            return title;
        }
        if (data) XFree(data);
        data = nullptr;
    }
    return std::nullopt;
}

// A viewable window whose title holds `title`, anywhere in the tree.
std::optional<Window> findWindow(Display* display, Window parent, const std::string& title) {
    Window root = None, up = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, parent, &root, &up, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = count; i-- > 0 && !found;) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        auto name = windowTitle(display, children[i]);
        if (name && name->find(title) != std::string::npos) found = children[i];
        else found = findWindow(display, children[i], title);
    }
    if (children) XFree(children);
    return found;
}

bool parsePair(const char* text, double& a, double& b) { return std::sscanf(text, "%lf,%lf", &a, &b) == 2; }

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> paths, uris;
    std::optional<std::string> title, expect, save;
    std::string content, saveAnswer = "S";
    double x = -1, y = -1;
    bool root = false;
    double hold = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--file") paths.push_back(argv[i + 1]);
        else if (option == "--uri") uris.push_back(argv[i + 1]);
        else if (option == "--root") root = parsePair(argv[i + 1], x, y);
        else if (option == "--window") title = argv[i + 1];
        else if (option == "--at") parsePair(argv[i + 1], x, y);
        else if (option == "--hold") hold = std::atof(argv[i + 1]);
        else if (option == "--expect") expect = argv[i + 1];
        else if (option == "--save") save = argv[i + 1];
        else if (option == "--content") content = argv[i + 1];
        else if (option == "--answer") saveAnswer = argv[i + 1];
        else return 2;
    }
    if ((paths.empty() && uris.empty() && !save) || x < 0 || y < 0 || (!root && !title)) return 2;
    std::string list = paths.empty() ? "" : corvessa::platform::uriListFromPaths(paths, false);
    for (const auto& uri : uris) list += uri + "\r\n";

    int rootX = int(x), rootY = int(y);
    if (title) {
        Display* display = XOpenDisplay(nullptr);
        if (!display) return 2;
        std::optional<Window> window;
        for (auto deadline = std::chrono::steady_clock::now() + 30s; !window && std::chrono::steady_clock::now() < deadline;) {
            window = findWindow(display, DefaultRootWindow(display), *title);
            if (!window) std::this_thread::sleep_for(100ms);
        }
        XWindowAttributes attributes;
        if (!window || !XGetWindowAttributes(display, *window, &attributes)) return 2;
        Window child = None;
        XTranslateCoordinates(display, *window, DefaultRootWindow(display), int(x * attributes.width),
                              int(y * attributes.height), &rootX, &rootY, &child);
        XCloseDisplay(display);
    }
    auto source = save ? corvessa::platform::XdndSource::open(
                             {"XdndDirectSave0"}, [](const std::string&) -> std::optional<std::string> { return {}; })
                       : corvessa::platform::XdndSource::open({"text/uri-list", "text/plain"},
                                                              [list](const std::string&) -> std::optional<std::string> {
                                                                  return list;
                                                              });
    if (!source) return 2;
    if (save) source->setDirectSaveName(*save);
    std::printf("point %d %d\n", rootX, rootY);
    std::optional<corvessa::platform::XdndAnswer> status;
    // The target may not be there yet (a window still mapping): try for a while.
    for (auto deadline = std::chrono::steady_clock::now() + 30s; !status && std::chrono::steady_clock::now() < deadline;) {
        status = source->moveTo(rootX, rootY, 5s);
        if (!status) std::this_thread::sleep_for(200ms);
    }
    if (status) std::printf("status %s %s\n", status->accepted ? "accepted" : "refused", status->action.c_str());
    else std::printf("status none\n");
    std::fflush(stdout);
    bool accepted = status && status->accepted;
    if (hold >= 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(hold));
        source->leave();
    } else if (source->drop()) {
        if (save) {
            auto uri = source->waitDirectSaveRequest(60s);
            auto named = uri ? corvessa::platform::pathsFromURIList(*uri + "\r\n", false) : std::vector<std::string>();
            if (named.size() == 1) {
                std::printf("save %s\n", named[0].c_str());
                if (saveAnswer == "S") std::ofstream(named[0], std::ios::binary) << content;
                source->answerDirectSave(saveAnswer.empty() ? 'S' : saveAnswer[0]);
            } else {
                std::printf("save none\n");
            }
            std::fflush(stdout);
        }
        auto finished = source->waitFinished(60s);
        if (finished) std::printf("finished %s %s\n", finished->accepted ? "accepted" : "refused", finished->action.c_str());
        else std::printf("finished none\n");
        accepted = finished && finished->accepted;
    }
    std::fflush(stdout);
    if (!expect) return 0;
    return (*expect == "accepted") == accepted ? 0 : 1;
}
