#pragma once
// XDND messages that a source sends to a window itself reach only the connection that created the
// window (XSendEvent with no event mask), whatever XdndProxy the window names: GTK 4 talks to the
// proxy for its first position only and then to the window. When that connection is someone
// else's (SDL's, which would answer the drop itself), its reading of XdndEnter, XdndPosition,
// XdndLeave and XdndDrop addressed to a redirected window takes them out of its queue unseen and
// sends them on, unchanged, to a window of our own connection. Sent through the server, they
// arrive there after every message the source sent before them to that window directly.
#include <memory>

struct _XDisplay;

namespace corvessa::platform {

class X11Connection;

class XdndMessageRedirect {
public:
    // Redirects the XDND messages that `owner` reads for `window` to `proxy` of `to`, until the
    // returned handle is destroyed. None when `owner` is null. Call on the thread that reads
    // `owner`'s events (or while nothing reads them).
    static std::unique_ptr<XdndMessageRedirect> install(_XDisplay* owner, unsigned long window,
                                                        const X11Connection& to, unsigned long proxy);
    ~XdndMessageRedirect();
    XdndMessageRedirect(const XdndMessageRedirect&) = delete;
    XdndMessageRedirect& operator=(const XdndMessageRedirect&) = delete;

private:
    XdndMessageRedirect() = default;
    _XDisplay* owner_ = nullptr;
    unsigned long window_ = 0;
};

}  // namespace corvessa::platform
