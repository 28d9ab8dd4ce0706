#pragma once
// Posting synthesised keyboard and mouse events into the host's desktop session, as if they came
// from the input devices. Events are described as the host's input injection builds them: macOS
// virtual key codes and modifier flags, AppKit's button numbers and event types, locations in
// global display coordinates (origin at the top left, y down), wheel steps in lines. Two
// backings: the X server through XTest, and an in-memory desktop for tests and the virtual
// display (CORVESSA_VIRTUAL_DISPLAY=1).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/InputEventType.h"

namespace corvessa::platform {

struct PostedEvent {
    InputEventType type = InputEventType::mouseMoved;
    uint16_t keyCode = 0;
    uint64_t flags = 0;
    int64_t buttonNumber = 0;  // 0 left, 1 right, 2 centre, 3 and 4
    int64_t clickState = 0;
    ScreenPoint location;            // global display coordinates, y down
    int64_t deltaX = 0;        // relative motion
    int64_t deltaY = 0;
    int32_t wheelVertical = 0;    // lines, positive up
    int32_t wheelHorizontal = 0;  // lines, positive right
    uint64_t userData = 0;        // the poster's mark on every event it makes

    bool operator==(const PostedEvent&) const = default;
};

class EventPoster {
public:
    virtual ~EventPoster() = default;

    // The mark every event of this poster carries, so the host's own keyboard watch can tell its
    // events from the user's.
    static constexpr uint64_t kHostEventMark = 0x5A56463132;

    // Where the pointer is now, or none when it cannot be read.
    virtual std::optional<ScreenPoint> pointerLocation() = 0;
    // The flags a fresh event of the session's current state carries (caps lock among them).
    virtual uint64_t currentFlags() = 0;
    // False when the event could not be made or posted.
    virtual bool post(const PostedEvent& event) = 0;
    // Whether caps lock is on, when it can be read.
    virtual std::optional<bool> capsLockState() = 0;
    // True when no key is held on any keyboard, false when one is; none when unknown.
    virtual std::optional<bool> keyboardIdle() = 0;
    // The double-click interval of the session, in seconds.
    virtual double doubleClickInterval() = 0;
};

// The X server of $DISPLAY, or the in-memory desktop with CORVESSA_VIRTUAL_DISPLAY=1 or without
// a display. None when the X server offers no XTest.
std::shared_ptr<EventPoster> systemEventPoster();

// A desktop that keeps what was posted: tests read it, and the virtual display uses it.
class MemoryEventPoster : public EventPoster {
public:
    std::optional<ScreenPoint> pointerLocation() override;
    uint64_t currentFlags() override;
    bool post(const PostedEvent& event) override;
    std::optional<bool> capsLockState() override;
    std::optional<bool> keyboardIdle() override;
    double doubleClickInterval() override;

    std::vector<PostedEvent> posted() const;
    std::vector<PostedEvent> takePosted();
    void setPointerLocation(std::optional<ScreenPoint> location);
    void setCapsLock(std::optional<bool> on);
    void setKeyboardIdle(std::optional<bool> idle);
    void setCurrentFlags(uint64_t flags);
    void setDoubleClickInterval(double seconds);
    void setRefusesPosting(bool refuses);

private:
    mutable std::mutex lock_;
    std::vector<PostedEvent> posted_;
    std::optional<ScreenPoint> pointer_ = ScreenPoint{0, 0};
    std::optional<bool> capsLock_ = false;
    std::optional<bool> keyboardIdle_ = true;
    uint64_t currentFlags_ = 0;
    double doubleClickInterval_ = 0.5;
    bool refuses_ = false;
};

}  // namespace corvessa::platform
