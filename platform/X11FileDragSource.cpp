// File drags out of this program's windows as an XDND source beside SDL. SDL keeps the pointer
// grabbed while the button is held, so the drag follows the pointer by asking the server
// (XQueryPointer on a connection of its own) rather than through events; the XDND talk itself
// is the engine's, which owns XdndSelection and serves the files as "text/uri-list", or the
// name of a promised item as XdndDirectSave0 (XDS).
#include <X11/Xlib.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/DispatchQueue.h"
#include "platform/FileDragSource.h"
#include "platform/PasteboardText.h"
#include "platform/X11Errors.h"
#include "platform/XdndSource.h"

namespace corvessa::platform {

namespace {

using namespace std::chrono_literals;

constexpr auto kFollowInterval = 15ms;
constexpr auto kStatusWait = 1000ms;
// Targets copy after the drop; the answer that they are done may take a while.
constexpr auto kFinishedWait = 10s;

// Follows the pointer until the primary button goes up, then drops on the target that accepted
// the last position; false (the drag left) when none did or the button was up from the start.
bool followAndDrop(XdndSource& source, X11Connection& pointer) {
    Display* display = pointer.get();
    const ::Window root = DefaultRootWindow(display);
    int lastX = INT_MIN, lastY = INT_MIN;
    bool moved = false;
    std::optional<XdndAnswer> status;
    while (true) {
        ::Window rootReturn = 0, childReturn = 0;
        int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
        unsigned int mask = 0;
        if (pointer.lost() || !XQueryPointer(display, root, &rootReturn, &childReturn, &rootX, &rootY, &windowX,
                                             &windowY, &mask)) {
            source.leave();
            return false;
        }
        if (!(mask & Button1Mask)) break;
        if (rootX != lastX || rootY != lastY) {
            status = source.moveTo(rootX, rootY, kStatusWait);
            lastX = rootX;
            lastY = rootY;
            moved = true;
        }
        std::this_thread::sleep_for(kFollowInterval);
    }
    // A button already up when the drag began: it ends with nothing dropped.
    if (!moved || !status || !status->accepted) {
        source.leave();
        return false;
    }
    return source.drop();
}

// A drop, then the target's word that it has the files.
bool followPointer(XdndSource& source, X11Connection& pointer) {
    if (!followAndDrop(source, pointer)) return false;
    auto finished = source.waitFinished(kFinishedWait);
    if (!finished) source.leave();
    return finished && finished->accepted;
}

class X11FileDragSource final : public FileDragSource {
public:
    bool begin(const std::vector<std::string>& paths, double, double, Ended ended) override {
        const std::string list = uriListFromPaths(paths, false);
        std::shared_ptr<XdndSource> source =
            XdndSource::open({"text/uri-list"}, [list](const std::string& type) -> std::optional<std::string> {
                if (type == "text/uri-list") return list;
                return std::nullopt;
            });
        std::shared_ptr<X11Connection> pointer = X11Connection::open();
        if (!source || !pointer) return false;
        // The drag runs on its own: neither the main queue nor the bridge's worker waits for it.
        std::thread([source, pointer, ended = std::move(ended)]() mutable {
            setCurrentThreadName("com.corvessa.drag-out");
            bool copied = followPointer(*source, *pointer);
            source.reset();
            if (ended) ended(copied);
        }).detach();
        return true;
    }
};

// The promise's drag: after the drop the target names a file URI; only a local one is written.
bool followPromise(XdndSource& source, X11Connection& pointer, const FilePromiseDragSource::Write& write) {
    if (!followAndDrop(source, pointer)) return false;
    auto uri = source.waitDirectSaveRequest(kFinishedWait);
    if (!uri) {
        source.leave();
        return false;
    }
    auto paths = pathsFromURIList(*uri + "\r\n", false);
    bool written = false;
    if (paths.size() == 1 && write) {
        std::mutex lock;
        std::condition_variable changed;
        std::optional<bool> answer;
        write(paths[0], [&lock, &changed, &answer](bool ok) {
            std::lock_guard<std::mutex> guard(lock);
            answer = ok;
            changed.notify_all();
        });
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return answer.has_value(); });
        written = *answer;
    }
    source.answerDirectSave(written ? 'S' : 'E');
    source.waitFinished(kFinishedWait);
    return written;
}

class X11FilePromiseDragSource final : public FilePromiseDragSource {
public:
    bool begin(const std::string& name, Write write, Ended ended) override {
        std::shared_ptr<XdndSource> source =
            XdndSource::open({"XdndDirectSave0"}, [](const std::string&) -> std::optional<std::string> {
                return std::nullopt;
            });
        std::shared_ptr<X11Connection> pointer = X11Connection::open();
        if (!source || !pointer) return false;
        source->setDirectSaveName(name);
        std::thread([source, pointer, write = std::move(write), ended = std::move(ended)]() mutable {
            setCurrentThreadName("com.corvessa.promise-drag");
            bool written = followPromise(*source, *pointer, write);
            source.reset();
            if (ended) ended(written);
        }).detach();
        return true;
    }
};

}  // namespace

std::shared_ptr<FilePromiseDragSource> makeX11FilePromiseDragSource() {
    if (!X11Connection::open()) return nullptr;
    return std::make_shared<X11FilePromiseDragSource>();
}

std::shared_ptr<FileDragSource> makeX11FileDragSource() {
    if (!X11Connection::open()) return nullptr;
    return std::make_shared<X11FileDragSource>();
}

}  // namespace corvessa::platform
