#pragma once
// The X server's monitor layout, kept on one connection of its own and refreshed from XRandR's
// screen-change notifications, so that readers (the capture service, the input injection's
// display bounds) never open a connection per call. The same thread notices a server that went
// away and reopens its connection once the display is back; listeners hear of every change of
// layout or connection, and one observer hears each loss and each return once.
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/PixelBuffer.h"

struct _XDisplay;

namespace corvessa::platform {

struct X11Monitor {
    uint32_t id = 0;     // the CRTC, or 0 for a screen XRandR lists no monitor of
    Rect bounds;         // root window coordinates
    double refreshRate = 0;
    bool primary = false;
};

// The monitors of the connection's default screen as the server lists them now.
std::vector<X11Monitor> x11ReadMonitors(_XDisplay* display);

class X11DisplayWatch {
public:
    // The watch of $DISPLAY, started on first use and kept for the process.
    static X11DisplayWatch& shared();

    // The monitors as last read, the primary first; empty while no server answers.
    std::vector<X11Monitor> monitors();
    bool connected();
    // Counts the watch's connections: it grows when the server came back, so a connection opened
    // at an older count reaches a server that is gone.
    uint64_t epoch();
    // Called on the watch's thread after each change of layout or connection.
    uint64_t addListener(std::function<void()> listener);
    void removeListener(uint64_t token);
    // Hears false when the server went away and true when it is back (each once per change).
    static void setConnectionObserver(std::function<void(bool connected)> observer);

private:
    X11DisplayWatch();
    void run();
    bool connect();
    void refresh();
    void notify();

    struct Shared;
    Shared* shared_;
};

}  // namespace corvessa::platform
