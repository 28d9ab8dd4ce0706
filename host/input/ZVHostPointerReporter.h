#pragma once
// The host's pointer reports to its guest: which cursor kind shows, and whether the pointer runs
// in relative mode (an application hid the cursor and keeps moving the pointer away from where
// the guest's own motion put it, as games and 3D views do). A report (control message kind 47)
// goes out on every change and at least once a second while a guest is connected; a change of
// mode is also told to the parent. Driven by a 50 ms timer on the main queue.
#include <cstdint>
#include <optional>
#include <string>

#include "session/ZVHostPointer.h"
#include "host/input/ZVInputInjector.h"
#include "host/media/ZVInputFrameGeometry.h"

namespace corvessa {

enum class ZVCursorVisibility { visible, hidden, unknown };

struct ZVPointerSample {
    uint64_t nowMilliseconds = 0;
    ZVCursorVisibility visibility = ZVCursorVisibility::unknown;
    std::optional<platform::ScreenPoint> location;  // none when it could not be read
    std::optional<ZVInjectedMotion> motion;   // where the guest's last motion put the pointer
};

// The mode decision: relative after the cursor was hidden and displaced for 150 ms without a
// break, absolute again after it was visible (or of unknown visibility) for 150 ms.
struct ZVHostPointerLock {
    bool relative = false;
    bool wanted = false;
    uint64_t wantedSince = 0;
    bool displaced = false;

    // Whether `relative` changed.
    bool update(const ZVPointerSample& sample);
};

// "generation|kind", then "|mode=relative" or "|mode=relative;x=X;y=Y" / "|mode=absolute;x=X;y=Y".
std::string hostPointerStatusText(uint32_t generation, bool relative,
                                  const std::optional<ZVHostPointer::Position>& position, ZVCursorKind kind);

class ZVHostPointerReporter {
public:
    struct Tick {
        bool guestConnected = false;
        std::optional<ZVInputFrameGeometry> geometry;  // the encoder's captured input geometry
        std::optional<ZVRect> displayBounds;   // the selected (else main) display's bounds
        ZVCursorKind kind = ZVCursorKind::arrow;
        ZVPointerSample sample;
    };
    struct Report {
        std::string text;                // the kind-47 text
        std::optional<bool> modeChanged;  // the new mode, when it changed
    };

    std::optional<Report> tick(const Tick& tick);
    const ZVHostPointer& pointer() const { return pointer_; }

private:
    std::optional<ZVHostPointer::Position> absolutePosition(const Tick& tick) const;

    bool reporting_ = false;
    ZVHostPointerLock lock_;
    ZVHostPointer pointer_;
    ZVCursorKind lastKind_ = ZVCursorKind::arrow;
    uint32_t generation_ = 0;
    std::optional<uint64_t> lastReportMilliseconds_;
};

}  // namespace corvessa
