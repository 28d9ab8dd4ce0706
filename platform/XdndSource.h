#pragma once
// The source side of an XDND drag on the X server of $DISPLAY, on a connection, an unmapped
// window and an event thread of its own: it owns XdndSelection and serves conversions of the
// drag's data to its offered types (and "TARGETS"), finds the XdndAware window under a root
// point (following XdndProxy), and talks to it: XdndEnter, XdndPosition and its XdndStatus,
// XdndLeave, XdndDrop and its XdndFinished. A caller moves the pointer, drops or holds the drag
// as long as it likes, and reads the answers.
//
// XdndDirectSave0 (XDS) is supported: the file name goes on the source window, the target
// writes the URI of the file it wants back there and converts XdndDirectSave0; that conversion
// is held until the caller answers "S" (saved), "E" (error) or "F" (send the data instead).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/X11Errors.h"

union _XEvent;

namespace corvessa::platform {

// A window that takes drops: where the messages go (its proxy, or itself) and the protocol
// version both sides speak.
struct XdndTarget {
    unsigned long window = 0;
    unsigned long messageWindow = 0;
    int version = 0;
};

// The target's answer to a position or to the drop: whether it takes the drag and with which
// action (an atom name such as "XdndActionCopy", empty for none).
struct XdndAnswer {
    bool accepted = false;
    std::string action;
};

class XdndSource {
public:
    // The drag's data as one of its offered types; none refuses the conversion. Called on the
    // engine's thread.
    using Conversion = std::function<std::optional<std::string>(const std::string& type)>;

    // The highest protocol version spoken.
    static constexpr int kVersion = 5;

    // Offers `types` in order. None when the display cannot be opened.
    static std::unique_ptr<XdndSource> open(std::vector<std::string> types, Conversion convert);
    // A drag still over a target is left (XdndLeave) first.
    ~XdndSource();
    XdndSource(const XdndSource&) = delete;
    XdndSource& operator=(const XdndSource&) = delete;

    // The source window (unmapped).
    unsigned long window() const { return window_; }

    // The XdndAware window under a root point: the first one going down from the root, through
    // its proxy when it names one that names itself. None when there is none.
    std::optional<XdndTarget> targetAt(int rootX, int rootY);
    // The window as a target when it is XdndAware (directly or through its proxy).
    std::optional<XdndTarget> targetFor(unsigned long window);

    // Moves the drag to a root point over `target` (the window under the point when none is
    // given): a former target is left, a new one entered, and XdndPosition sent with the action;
    // then waits for the XdndStatus. None when there is no target or no answer in time.
    std::optional<XdndAnswer> moveTo(int rootX, int rootY, std::chrono::milliseconds timeout,
                                     std::optional<XdndTarget> target = std::nullopt,
                                     const std::string& action = "XdndActionCopy");
    // Drops where the drag is. A target that refused the last position is left instead; false
    // then, and when there is no target.
    bool drop();
    // The XdndFinished that answers the drop; none when it does not come in time.
    std::optional<XdndAnswer> waitFinished(std::chrono::milliseconds timeout);
    // Ends the drag over the current target without dropping.
    void leave();

    // XDS: the name the target saves the item under (XdndDirectSave0 on the source window, as
    // "text/plain"). Offer "XdndDirectSave0" among the types for a target to take it.
    void setDirectSaveName(const std::string& name);
    // XDS: after the drop, the URI the target wrote, once it asks for XdndDirectSave0; the
    // request waits for answerDirectSave. None when none comes in time.
    std::optional<std::string> waitDirectSaveRequest(std::chrono::milliseconds timeout);
    // XDS: answers the held request with 'S', 'E' or 'F'. Nothing when none is held.
    void answerDirectSave(char code);

private:
    XdndSource() = default;
    void run();
    struct HeldRequest {
        unsigned long requestor = 0;
        unsigned long selection = 0;
        unsigned long target = 0;
        unsigned long property = 0;
        unsigned long time = 0;
    };
    void handleEvent(const ::_XEvent& event);
    // Answers a conversion: the data as a property of the requestor, or a refusal when none.
    void serveRequest(const HeldRequest& request, const std::optional<std::string>& data, unsigned long type,
                      int format);
    void sendMessage(unsigned long atom, long l1, long l2, long l3, long l4);
    void leaveLocked();
    std::optional<XdndTarget> targetForLocked(unsigned long window);
    unsigned long atom(const char* name) const;

    std::unique_ptr<X11Connection> connection_;
    std::vector<std::string> types_;
    Conversion convert_;
    unsigned long window_ = 0;
    unsigned long root_ = 0;
    unsigned long time_ = 0;

    std::mutex lock_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::thread thread_;

    std::optional<XdndTarget> current_;
    bool entered_ = false;
    bool dropped_ = false;
    std::optional<XdndAnswer> status_;
    uint64_t statusCount_ = 0;
    std::optional<XdndAnswer> finished_;
    std::optional<HeldRequest> heldDirectSave_;
    std::optional<std::string> directSaveURI_;
};

}  // namespace corvessa::platform
