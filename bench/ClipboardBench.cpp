// Reading 1 MiB of clipboard text that another X client holds (xclip, served with INCR) on a
// private Xvfb: the pasteboard snapshot the poll takes (BM_PasteboardSnapshot1MiB: targets,
// text, and the checks around them) against one bare XConvertSelection of UTF8_STRING with
// INCR (BM_RawSelectionRead1MiB). Each snapshot meets a new owner, as a poll does.
#include <benchmark/benchmark.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PrivateXvfb.h"
#include "files/clipboard/ZVMacPasteboardSnapshot.h"
#include "platform/Pasteboard.h"

using namespace corvessa;

namespace {

constexpr size_t kTextBytes = 1048576;

// The 1 MiB text in a file xclip serves, on the benchmarks' private display.
class ClipboardXvfb {
public:
    static ClipboardXvfb& shared() {
        static ClipboardXvfb server;
        return server;
    }
    const std::string& display() const { return PrivateXvfb::shared().display(); }
    ~ClipboardXvfb() {
        if (!file_.empty()) ::unlink(file_.c_str());
    }
    // xclip takes the clipboard with the 1 MiB text (and keeps serving it).
    bool copyText() const {
        std::string command = "DISPLAY=" + display() + " xclip -selection clipboard -i " + file_ + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

private:
    ClipboardXvfb() {
        if (display().empty()) return;
        file_ = "/tmp/corvessa-bench-clipboard-" + std::to_string(::getpid());
        std::ofstream(file_, std::ios::binary) << std::string(kTextBytes, 'q');
    }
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
