// A test-only XDND target on $DISPLAY that behaves as file managers do: a mapped window titled
// "corvessa-copy-target" (at --geometry, else the screen's right half), XdndAware through the platform's
// drop target, that accepts any drag of local files, answers the drop (XdndFinished) and only
// then copies the files into a folder. It prints "ready", then "dropped N" at the drop and
// "copied NAME" (or "failed NAME") for each file once copied, and exits.
//
//   corvessa-xdnd-copy-target --into DIR [--geometry WxH+X+Y] [--delay MILLISECONDS]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/XdndDropTarget.h"

int main(int argc, char** argv) {
    std::string into;
    int delay = 300;
    int x = -1, y = -1, w = 0, h = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--into") == 0) into = argv[i + 1];
        else if (std::strcmp(argv[i], "--geometry") == 0) {
            if (std::sscanf(argv[i + 1], "%dx%d+%d+%d", &w, &h, &x, &y) != 4) return 2;
        }
        else if (std::strcmp(argv[i], "--delay") == 0) delay = std::atoi(argv[i + 1]);
        else return 2;
    }
    if (into.empty()) return 2;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 2;
    const int screen = DefaultScreen(display);
    const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
    if (x < 0) {
        x = width / 2, y = 0, w = width / 2, h = height;
    }
    Window window = XCreateSimpleWindow(display, RootWindow(display, screen), x, y, unsigned(w), unsigned(h), 0, 0,
                                        WhitePixel(display, screen));
    XStoreName(display, window, "corvessa-copy-target");
    XSelectInput(display, window, StructureNotifyMask);
    XMapRaised(display, window);
    for (XEvent event;;) {
        XNextEvent(display, &event);
        if (event.type == MapNotify) break;
    }
    XFlush(display);

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> dropped;
    bool done = false;
    auto target = corvessa::platform::XdndDropTarget::install(
        window, [](const std::vector<std::string>& paths, int, int) { return !paths.empty(); },
        [&](const std::vector<std::string>& paths, int, int) {
            std::lock_guard<std::mutex> guard(lock);
            dropped = paths;
            done = true;
            changed.notify_all();
            return !paths.empty();
        });
    if (!target) return 2;
    std::printf("ready\n");
    std::fflush(stdout);
    {
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return done; });
    }
    std::printf("dropped %zu\n", dropped.size());
    std::fflush(stdout);
    // The source has had its XdndFinished by now; the copy comes after, as a file manager's does.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    for (const auto& path : dropped) {
        std::filesystem::path source(path);
        std::error_code error;
        std::filesystem::copy(source, std::filesystem::path(into) / source.filename(),
                              std::filesystem::copy_options::recursive, error);
        std::printf("%s %s\n", error ? "failed" : "copied", source.filename().c_str());
    }
    std::fflush(stdout);
    target.reset();
    XCloseDisplay(display);
    return 0;
}
