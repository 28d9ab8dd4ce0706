#pragma once
// Grabs one monitor of an X display into pixel buffers over MIT-SHM segments: XShmGetImage
// writes straight into a buffer that is handed on, and the segment comes back for reuse when
// the last reference to the buffer goes. At most `buffers` grabs are alive at once.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/ScreenCapture.h"

struct _XDisplay;

namespace corvessa::platform {

class X11Grabber {
public:
    // displayName: none for $DISPLAY; monitorID: none for the first (primary) monitor.
    static std::unique_ptr<X11Grabber> open(const std::optional<std::string>& displayName,
                                            std::optional<uint32_t> monitorID, int buffers, CaptureError& error);
    ~X11Grabber();
    X11Grabber(const X11Grabber&) = delete;
    X11Grabber& operator=(const X11Grabber&) = delete;

    // A BGRA buffer of the monitor's size; none when every buffer is still held (error unset)
    // or the grab failed (error set; the connection may be gone).
    std::shared_ptr<PixelBuffer> grab(std::optional<CaptureError>& error);
    const Rect& bounds() const { return bounds_; }

private:
    struct State;
    X11Grabber() = default;
    std::shared_ptr<State> state_;
    Rect bounds_;
};

}  // namespace corvessa::platform
