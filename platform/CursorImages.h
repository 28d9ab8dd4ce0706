#pragma once
// The desktop session's pointer shape as pixels: the cursor showing now (with the name its theme
// gave it, when it has one) and the system's standard cursors to compare it with. Backed by the
// X server (XFixes for the current cursor; the standard shapes drawn from the server's cursor
// font, as plain X clients get them) and by an in-memory desktop for tests.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/InputEventType.h"

namespace corvessa::platform {

struct CursorImage {
    int width = 0;
    int height = 0;
    int hotX = 0;
    int hotY = 0;
    std::vector<uint32_t> argb;  // premultiplied, rows top to bottom
    std::string name;            // empty when the cursor has none

    // Every pixel transparent: the application hid the pointer.
    bool blank() const;
};

enum class StandardCursor { arrow, iBeam, pointingHand, crosshair, resizeLeftRight, resizeUpDown };

class CursorService {
public:
    virtual ~CursorService() = default;
    virtual std::optional<CursorImage> currentCursor() = 0;
    // None when the system has no such cursor.
    virtual std::optional<CursorImage> standardCursor(StandardCursor cursor) = 0;
    // Where the pointer is, in global display coordinates.
    virtual std::optional<ScreenPoint> pointerLocation() = 0;
};

// The X server of $DISPLAY (XFixes), or the in-memory desktop with CORVESSA_VIRTUAL_DISPLAY=1 or
// without a display.
std::shared_ptr<CursorService> systemCursorService();

class MemoryCursorService : public CursorService {
public:
    std::optional<CursorImage> currentCursor() override;
    std::optional<CursorImage> standardCursor(StandardCursor cursor) override;
    std::optional<ScreenPoint> pointerLocation() override;

    void setCurrentCursor(std::optional<CursorImage> cursor);
    void setStandardCursor(StandardCursor kind, std::optional<CursorImage> cursor);
    void setPointerLocation(std::optional<ScreenPoint> location);

private:
    std::mutex lock_;
    std::optional<CursorImage> current_;
    std::optional<CursorImage> standard_[6];
    std::optional<ScreenPoint> pointer_;
};

}  // namespace corvessa::platform
