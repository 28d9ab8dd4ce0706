// Reading 1 MiB of clipboard text that another X client holds (xclip, served with INCR) on a
// private Xvfb: the pasteboard snapshot the poll takes (BM_PasteboardSnapshot1MiB: targets,
// text, and the checks around them) against one bare XConvertSelection of UTF8_STRING with
// INCR (BM_RawSelectionRead1MiB). Each snapshot meets a new owner, as a poll does.
#include <benchmark/benchmark.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "files/clipboard/ZVMacPasteboardSnapshot.h"
#include "platform/Pasteboard.h"

extern char** environ;

using namespace corvessa;

namespace {

constexpr size_t kTextBytes = 1048576;

// A private Xvfb for these benchmarks, never the user's display.
class ClipboardXvfb {
public:
    static ClipboardXvfb& shared() {
        static ClipboardXvfb server;
        return server;
    }
    const std::string& display() const { return display_; }
    ~ClipboardXvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // xclip takes the clipboard with the 1 MiB text (and keeps serving it).
    bool copyText() const {
        std::string command = "DISPLAY=" + display_ + " xclip -selection clipboard -i " + file_ + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

private:
    ClipboardXvfb() {
        const char* program = "/usr/bin/Xvfb";
        if (::access(program, X_OK) != 0) return;
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::vector<std::string> arguments = {program, "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                              "640x480x24", "-nolisten", "tcp", "-noreset"};
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        int result = posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (result != 0) {
            pid_ = -1;
            ::close(fds[0]);
            return;
        }
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(fds[0]);
        if (number.empty()) return;
        display_ = ":" + number;
        file_ = "/tmp/corvessa-bench-clipboard-" + std::to_string(::getpid());
        std::ofstream(file_, std::ios::binary) << std::string(kTextBytes, 'q');
    }
    pid_t pid_ = -1;
    std::string display_;
    std::string file_;
};

// One conversion on a bare connection, reading INCR pieces until the empty one.
size_t rawSelectionRead(Display* display, Window window, Atom clipboard, Atom utf8, Atom property, Atom incr) {
    XConvertSelection(display, clipboard, utf8, property, window, CurrentTime);
    XEvent event;
    do {
        XNextEvent(display, &event);
    } while (event.type != SelectionNotify);
    if (event.xselection.property == None) return 0;
    auto readOnce = [&](Atom& type) {
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(display, window, property, 0, long(kTextBytes), True, AnyPropertyType, &type, &format,
                           &items, &after, &data);
        if (data) XFree(data);
        return size_t(items);
    };
    Atom type;
    size_t total = readOnce(type);
    if (type != incr) return total;
    total = 0;
    while (true) {
        do {
            XNextEvent(display, &event);
        } while (!(event.type == PropertyNotify && event.xproperty.atom == property &&
                   event.xproperty.state == PropertyNewValue));
        size_t piece = readOnce(type);
        if (piece == 0) return total;
        total += piece;
    }
}

void BM_RawSelectionRead1MiB(benchmark::State& state) {
    auto& server = ClipboardXvfb::shared();
    if (server.display().empty() || !server.copyText()) return state.SkipWithError("Xvfb or xclip is not available");
    Display* display = XOpenDisplay(server.display().c_str());
    if (!display) return state.SkipWithError("no display");
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    Window window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, CopyFromParent, InputOnly,
                                  CopyFromParent, CWEventMask, &attributes);
    Atom clipboard = XInternAtom(display, "CLIPBOARD", False), utf8 = XInternAtom(display, "UTF8_STRING", False),
         property = XInternAtom(display, "BENCH_SELECTION", False), incr = XInternAtom(display, "INCR", False);
    for (auto _ : state) {
        size_t bytes = rawSelectionRead(display, window, clipboard, utf8, property, incr);
        if (bytes != kTextBytes) return state.SkipWithError("the owner did not give the whole text");
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTextBytes));
    XDestroyWindow(display, window);
    XCloseDisplay(display);
}
BENCHMARK(BM_RawSelectionRead1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PasteboardSnapshot1MiB(benchmark::State& state) {
    auto& server = ClipboardXvfb::shared();
    if (server.display().empty()) return state.SkipWithError("Xvfb is not available");
    ::setenv("DISPLAY", server.display().c_str(), 1);
    auto pasteboard = platform::makeX11Pasteboard();
    if (!pasteboard) return state.SkipWithError("no display");
    for (auto _ : state) {
        state.PauseTiming();
        int64_t before = pasteboard->changeCount();
        if (!server.copyText()) return state.SkipWithError("xclip is not available");
        while (pasteboard->changeCount() == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.ResumeTiming();
        auto snapshot = ZVMacPasteboardSnapshot::read(*pasteboard);
        if (!snapshot.text || snapshot.text->size() != kTextBytes) return state.SkipWithError("no whole text");
        benchmark::DoNotOptimize(snapshot);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTextBytes));
}
BENCHMARK(BM_PasteboardSnapshot1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
