#pragma once
// The drag pasteboard: what a drag in progress on this display carries. On X it is the
// XdndSelection of the drag's source, read through a connection of its own; its change count
// rises whenever an owner takes the selection (XFixes). An in-memory pasteboard stands in for
// tests.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvessa::platform {

struct DragPasteboardReading {
    int64_t changeCount = 0;
    std::vector<std::string> paths;  // local files on offer, in order; empty for none
};

class DragPasteboard {
public:
    virtual ~DragPasteboard() = default;
    // The local file paths of "text/uri-list"; may wait up to a second for a slow owner (an
    // owner that never answers is not asked again while it keeps the selection).
    virtual DragPasteboardReading read() = 0;
    // The change count now, without waiting for the display: a drag begun after this call
    // raises it. The selection is never taken from its owner, which may be a drag just begun.
    virtual int64_t changeCount() = 0;
};

// A new connection to the display named by $DISPLAY; none when it cannot be opened.
std::shared_ptr<DragPasteboard> makeX11DragPasteboard();

// The pasteboard in memory. onRead, when set, runs inside every read before it answers (tests
// use it to hold a read).
class MemoryDragPasteboard final : public DragPasteboard {
public:
    DragPasteboardReading read() override {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> guard(lock_);
            hook = onRead;
        }
        DragPasteboardReading reading;
        {
            std::lock_guard<std::mutex> guard(lock_);
            reading = current_;
        }
        if (hook) hook();
        return reading;
    }
    int64_t changeCount() override {
        std::lock_guard<std::mutex> guard(lock_);
        return current_.changeCount;
    }
    // A new drag: the count rises.
    void setPaths(std::vector<std::string> paths) {
        std::lock_guard<std::mutex> guard(lock_);
        ++current_.changeCount;
        current_.paths = std::move(paths);
    }
    void setOnRead(std::function<void()> hook) {
        std::lock_guard<std::mutex> guard(lock_);
        onRead = std::move(hook);
    }

private:
    std::mutex lock_;
    std::function<void()> onRead;
    DragPasteboardReading current_{1, {}};
};

}  // namespace corvessa::platform
