#pragma once
// Grabs one monitor of an X display into pixel buffers over MIT-SHM segments: XShmGetImage
// writes straight into a buffer that is handed on, and the segment comes back for reuse when
// the last reference to the buffer goes. At most `buffers` grabs are alive at once. The X Damage
// extension tells whether anything was drawn since the last grab. A grab that is converted at
// once goes band by band through a few small slots of one segment: the server writes the next
// bands while one is converted, still in the cache, all under a server grab so that the bands
// make one coherent frame.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/ScreenCapture.h"

struct _XDisplay;

namespace corvessa::platform {

class PooledImageScaler;

// The pixel format of the default visual's images (BGRA for 24 bits, or the packed 16- and
// 30-bit formats); none, with the reason in words, for a visual that cannot be converted.
std::optional<uint32_t> x11VisualFormat(_XDisplay* display, std::string& reason);

class X11Grabber {
public:
    // displayName: none for $DISPLAY; monitorID: none for the first (primary) monitor.
    static std::unique_ptr<X11Grabber> open(const std::optional<std::string>& displayName,
                                            std::optional<uint32_t> monitorID, int buffers, CaptureError& error);
    ~X11Grabber();
    X11Grabber(const X11Grabber&) = delete;
    X11Grabber& operator=(const X11Grabber&) = delete;

    // A buffer of the monitor's size in pixelFormat(); none when every buffer is still held
    // (error unset) or the grab failed (error set; the connection may be gone).
    std::shared_ptr<PixelBuffer> grab(std::optional<CaptureError>& error);
    // A grab converted by the scaler (made for this monitor's size and pixelFormat()) into a
    // buffer of its pool; none when a pool is exhausted (error unset) or the grab failed.
    std::shared_ptr<PixelBuffer> grabConverted(PooledImageScaler& scaler, std::optional<CaptureError>& error);
    // Whether the screen may have changed since the last call (always true without X Damage);
    // the next grab shows everything drawn before this returned.
    bool takeDamage();
    const Rect& bounds() const { return bounds_; }
    uint32_t pixelFormat() const { return pixelFormat_; }

private:
    struct State;
    X11Grabber() = default;
    std::shared_ptr<State> state_;
    Rect bounds_;
    uint32_t pixelFormat_ = 0;
};

}  // namespace corvessa::platform
