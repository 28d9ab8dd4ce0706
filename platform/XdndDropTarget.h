#pragma once
// Drops of local files onto a top-level window of $DISPLAY that belongs to someone else's
// connection (SDL's, which answers XDND for its windows by itself): the window is given
// XdndProxy naming an unmapped window of a connection and thread of our own, XdndAware 5 and
// naming itself as its proxy, so sources talk to us instead. Sources that address the window
// itself all the same (GTK 4 does after its first position) reach its owner's connection: when
// that connection is named, what it reads of them comes here unseen by it (XdndMessageRedirect),
// so every message of a drag is answered in this one place. At XdndEnter a drag without
// "text/uri-list" is refused for good; with it the list is converted at the first XdndPosition
// (at most 1 s), with that message's timestamp (Qt serves a drag's selection only to requests
// that carry the time of a position or of the drop), and its local file paths kept; when that
// answer was empty it is asked again at XdndDrop with the drop's timestamp. Each XdndPosition
// asks whether those paths may drop at the point and answers XdndStatus; XdndDrop hands them
// over and answers XdndFinished with the result, at once or once the taker says whether the drop
// was done: a source is never told a drop was done that was not.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/X11Errors.h"
#include "platform/XdndMessageRedirect.h"

namespace corvessa::platform {

class XdndDropTarget {
public:
    // The drag's local paths (empty when it offers none) and the pointer in the window's pixels
    // (origin at the top left). Called on the target's thread.
    using Decision = std::function<bool(const std::vector<std::string>& paths, int x, int y)>;

    // Says once, from any thread, whether a drop that was taken was done. Dropped uncalled (every
    // copy of it gone), it says not done.
    using Finish = std::function<void(bool done)>;
    // Takes a drop whose outcome is known only later: false refuses it at once; with true the
    // source waits for its XdndFinished until `finish` is called or the target goes (not done).
    using DeferredPerform =
        std::function<bool(const std::vector<std::string>& paths, int x, int y, Finish finish)>;

    // Drags that save one item themselves (XDS, XdndDirectSave0) rather than carry files: place
    // answers the full path the proposed name should be saved at, at the point, or "" to refuse;
    // saved hears afterwards whether the source answered "S". "E" and "F" are failures: the
    // octet-stream fallback that "F" asks for is not offered.
    struct DirectSave {
        std::function<std::string(const std::string& name, int x, int y)> place;
        std::function<void(const std::string& path, bool saved)> saved;
    };

    // Proxies drops for `window`, and takes the XDND messages sent to the window itself from
    // `owner`, the connection that made it, when given (call then on the thread that reads its
    // events). None when the display cannot be opened or the window is gone.
    static std::unique_ptr<XdndDropTarget> install(unsigned long window, Decision canAccept, DeferredPerform perform,
                                                   DirectSave directSave = {}, _XDisplay* owner = nullptr);
    // A drop whose outcome `perform` knows at once.
    static std::unique_ptr<XdndDropTarget> install(unsigned long window, Decision canAccept, Decision perform,
                                                   DirectSave directSave = {}, _XDisplay* owner = nullptr);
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
    void finish(unsigned long source, bool done);
    // Answers the drops whose takers have spoken since.
    void finishSettledDrops();
    // `time`: the timestamp of the XDND message being answered (never CurrentTime).
    std::vector<std::string> convertURIList(unsigned long time);
    std::string readDirectSaveName();
    // Names the path on the source and asks it to save there; true for its "S".
    bool requestDirectSave(const std::string& path);

    std::unique_ptr<X11Connection> connection_;
    std::unique_ptr<XdndMessageRedirect> redirect_;
    bool markedAware_ = false;  // the window's own XdndAware is ours
    unsigned long window_ = 0;
    unsigned long proxy_ = 0;
    unsigned long root_ = 0;
    Decision canAccept_;
    DeferredPerform perform_;
    DirectSave directSave_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;

    // Drops taken and not yet finished: their sources by drop number (the target's thread only),
    // and what their takers said (from any thread) until the target's thread answers it.
    struct Settled {
        std::mutex lock;
        bool closed = false;
        std::vector<std::pair<uint64_t, bool>> outcomes;
    };
    std::shared_ptr<Settled> settled_ = std::make_shared<Settled>();
    std::map<uint64_t, unsigned long> waiting_;
    uint64_t lastDrop_ = 0;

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
