// A clipboard owner for tests: takes the CLIPBOARD selection of $DISPLAY (or the one named, such
// as a drag's XdndSelection) and answers requests the way the test asks (chosen targets, a
// password hint among them, silence, garbage, or a first answer that comes late, as from an owner
// too busy to answer at once), and counts the requests per target in a file.
// It returns once it owns the selection; a child serves until another owner takes over, the
// display goes away or its lifetime ends.
//
//   corvessa-selection-owner [--text-file PATH | --text TEXT | --text-hex HEX] [--targets A,B,...] [--silent]
//                            [--garbage] [--count-file PATH] [--lifetime SECONDS] [--selection NAME]
//                            [--first-answer-after MILLISECONDS]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string text;
    std::vector<std::string> targets = {"TARGETS", "UTF8_STRING"};
    bool silent = false;
    bool garbage = false;
    int firstAnswerAfterMs = 0;
    std::string countFile;
    int lifetime = 120;
    std::string selection = "CLIPBOARD";
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (flag == "--text") {
            const char* v = value();
            if (!v) return false;
            options.text = v;
        } else if (flag == "--text-hex") {
            const char* v = value();
            if (!v) return false;
            std::string hex = v;
            if (hex.size() % 2) return false;
            options.text.clear();
            for (size_t k = 0; k < hex.size(); k += 2) options.text.push_back(char(std::stoi(hex.substr(k, 2), nullptr, 16)));
        } else if (flag == "--text-file") {
            const char* v = value();
            if (!v) return false;
            std::ifstream in(v, std::ios::binary);
            if (!in) return false;
            std::stringstream buffer;
            buffer << in.rdbuf();
            options.text = buffer.str();
        } else if (flag == "--targets") {
            const char* v = value();
            if (!v) return false;
            options.targets.clear();
            std::stringstream list(v);
            std::string item;
            while (std::getline(list, item, ',')) options.targets.push_back(item);
        } else if (flag == "--silent") {
            options.silent = true;
        } else if (flag == "--garbage") {
            options.garbage = true;
        } else if (flag == "--count-file") {
            const char* v = value();
            if (!v) return false;
            options.countFile = v;
        } else if (flag == "--selection") {
            const char* v = value();
            if (!v) return false;
            options.selection = v;
        } else if (flag == "--first-answer-after") {
            const char* v = value();
            if (!v) return false;
            options.firstAnswerAfterMs = std::atoi(v);
        } else if (flag == "--lifetime") {
            const char* v = value();
            if (!v) return false;
            options.lifetime = std::atoi(v);
        } else {
            return false;
        }
    }
    return true;
}

void writeCounts(const std::string& path, const std::map<std::string, int>& counts) {
    if (path.empty()) return;
    std::string temporary = path + ".new";
    {
        std::ofstream out(temporary);
        for (const auto& [target, count] : counts) out << target << " " << count << "\n";
    }
    std::rename(temporary.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: see the header of SelectionOwnerMain.cpp\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 3;
    Atom clipboard = XInternAtom(display, options.selection.c_str(), False);
    Atom targetsAtom = XInternAtom(display, "TARGETS", False);
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, window, PropertyChangeMask);
    // A timestamp from the server for the ownership claim.
    XChangeProperty(display, window, XA_WM_NAME, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    do {
        XNextEvent(display, &event);
    } while (event.type != PropertyNotify);
    Time owned = event.xproperty.time;
    XSetSelectionOwner(display, clipboard, window, owned);
    if (XGetSelectionOwner(display, clipboard) != window) return 4;
    XSync(display, False);

    std::map<std::string, int> counts;
    writeCounts(options.countFile, counts);
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) return 5;
    if (child > 0) _exit(0);  // the caller goes on; the child keeps the connection and serves
    setsid();

    std::vector<long> offered;
    for (const auto& name : options.targets) offered.push_back(long(XInternAtom(display, name.c_str(), False)));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(options.lifetime);
    int fd = ConnectionNumber(display);
    while (std::chrono::steady_clock::now() < end) {
        if (XPending(display) == 0) {
            pollfd descriptor{fd, POLLIN, 0};
            if (poll(&descriptor, 1, 500) > 0 && (descriptor.revents & (POLLERR | POLLHUP))) break;
            if (XPending(display) == 0) continue;
        }
        XNextEvent(display, &event);
        if (event.type == SelectionClear) break;
        if (event.type != SelectionRequest) continue;
        const XSelectionRequestEvent& request = event.xselectionrequest;
        char* name = XGetAtomName(display, request.target);
        counts[name ? name : "?"] += 1;
        if (name) XFree(name);
        writeCounts(options.countFile, counts);
        if (options.silent) continue;
        if (options.firstAnswerAfterMs > 0) {
            usleep(useconds_t(options.firstAnswerAfterMs) * 1000);
            options.firstAnswerAfterMs = 0;
        }
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        Atom property = request.property != None ? request.property : request.target;
        bool offeredTarget = false;
        for (long atom : offered) offeredTarget = offeredTarget || Atom(atom) == request.target;
        if (options.garbage) {
            const char junk[] = "\x01\xff garbage \xfe";
            XChangeProperty(display, request.requestor, property, XA_INTEGER, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(junk), sizeof(junk) - 1);
            reply.property = property;
        } else if (request.target == targetsAtom) {
            XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered.data()), int(offered.size()));
            reply.property = property;
        } else if (offeredTarget) {
            XChangeProperty(display, request.requestor, property, request.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(options.text.data()), int(options.text.size()));
            reply.property = property;
        }
        XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display);
    }
    XCloseDisplay(display);
    return 0;
}
