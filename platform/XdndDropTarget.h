#pragma once
// Drops of local files onto a top-level window of $DISPLAY that belongs to someone else's
// connection (SDL's, which answers XDND for its windows by itself): the window is given
// XdndProxy naming an unmapped window of a connection and thread of our own, XdndAware 5 and
// naming itself as its proxy, so every source talks to us instead. At XdndEnter a drag without
// "text/uri-list" is refused for good; with it the list is converted at the first XdndPosition
// (at most 1 s), with that message's timestamp (Qt serves a drag's selection only to requests
// that carry the time of a position or of the drop), and its local file paths kept; when that
// answer was empty it is asked again at XdndDrop with the drop's timestamp. Each XdndPosition
// asks whether those paths may drop at the point and answers XdndStatus; XdndDrop hands them
// over and answers XdndFinished with the result.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/X11Errors.h"

namespace corvessa::platform {

class XdndDropTarget {
public:
    // The drag's local paths (empty when it offers none) and the pointer in the window's pixels
    // (origin at the top left). Called on the target's thread.
    using Decision = std::function<bool(const std::vector<std::string>& paths, int x, int y)>;

    // Drags that save one item themselves (XDS, XdndDirectSave0) rather than carry files: place
    // answers the full path the proposed name should be saved at, at the point, or "" to refuse;
    // saved hears afterwards whether the source answered "S". "E" and "F" are failures: the
    // octet-stream fallback that "F" asks for is not offered.
    struct DirectSave {
        std::function<std::string(const std::string& name, int x, int y)> place;
        std::function<void(const std::string& path, bool saved)> saved;
    };

    // Proxies drops for `window`. None when the display cannot be opened or the window is gone.
    static std::unique_ptr<XdndDropTarget> install(unsigned long window, Decision canAccept, Decision perform,
                                                   DirectSave directSave = {});
    // Takes the proxy off the window (when it still names ours) and stops the thread.
    ~XdndDropTarget();
    XdndDropTarget(const XdndDropTarget&) = delete;
    XdndDropTarget& operator=(const XdndDropTarget&) = delete;

    unsigned long proxyWindow() const { return proxy_; }

private:
    XdndDropTarget() = default;
    void run();
    struct Message {
        unsigned long type = 0;
        long l[5] = {0, 0, 0, 0, 0};
    };
    void handleMessage(const Message& message);
    void answer(unsigned long type, long l1, long l2, long l3, long l4);
    // `time`: the timestamp of the XDND message being answered (never CurrentTime).
    std::vector<std::string> convertURIList(unsigned long time);
    std::string readDirectSaveName();
    // Names the path on the source and asks it to save there; true for its "S".
    bool requestDirectSave(const std::string& path);

    std::unique_ptr<X11Connection> connection_;
    unsigned long window_ = 0;
    unsigned long proxy_ = 0;
    unsigned long root_ = 0;
    Decision canAccept_;
    Decision perform_;
    DirectSave directSave_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;

    // The drag in progress.
    unsigned long source_ = 0;
    int version_ = 0;
    bool offersFiles_ = false;
    bool offersSave_ = false;
    bool contentRead_ = false;  // the first position has asked for the content
    std::string saveName_;  // the proposed name of a direct-save drag
    long requestedAction_ = 0;
    std::vector<std::string> paths_;
    bool accepted_ = false;
    int lastX_ = 0, lastY_ = 0;
};

}  // namespace corvessa::platform
