#pragma once
// Xlib reports protocol errors through one process-wide handler and ends the process on a lost
// connection unless told otherwise. Every X connection of the process shares these: a failed
// request is noted for the thread that made it, and a lost connection ends only what used it.
#include <atomic>
#include <memory>
#include <optional>

#include "platform/InputEventType.h"

struct _XDisplay;

namespace corvessa::platform {

// Installs the handlers (once) and makes Xlib safe for several threads; call before opening.
void installX11ErrorHandlers();
// The code of the last protocol error on this thread, 0 when none since it was set to 0.
int& x11LastError();

// A connection to the X server of $DISPLAY that outlives the server: when the server goes away,
// it is marked lost instead of ending the process, and every later use should check that first.
class X11Connection {
public:
    // None when the display cannot be opened.
    static std::unique_ptr<X11Connection> open();
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    _XDisplay* get() const { return display_; }
    bool lost() const { return lost_.load(); }
    // Makes a round trip, so a server that went away shows as lost; false when it did.
    bool probe();
    // Where the pointer is on the default root window; none when lost or when the server does
    // not say.
    std::optional<ScreenPoint> pointerLocation() const;

private:
    X11Connection() = default;
    _XDisplay* display_ = nullptr;
    std::atomic<bool> lost_{false};
};

}  // namespace corvessa::platform
