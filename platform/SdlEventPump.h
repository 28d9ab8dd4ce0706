#pragma once
// The process's one pump of SDL events. SDL keeps a single event queue for all of a process's
// windows: every 10 ms, on the queue the windows live on (the main queue), the pump drains it
// and hands each event to the window it names, so that a second window's keys and clicks reach
// that window and not another. Events that name no window (the display's, the desktop's) go to
// every window; keyboard and mouse events that name none go to the oldest window, as they did
// when there was only one. Main queue only, but for remove.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/DispatchQueue.h"

union SDL_Event;

namespace corvessa::platform {

class SdlEventPump {
public:
    struct Target {
        // One event for the window (or for every window).
        std::function<void(const SDL_Event& event)> deliver;
        // The round's events are all delivered.
        std::function<void()> roundFinished;
    };

    // Routes the events of the window `windowID` to `target` from now on; the pump runs on
    // `queue` while any window is registered.
    static void add(uint32_t windowID, Target target, std::shared_ptr<DispatchQueue> queue);
    // No more events for the window. Any thread.
    static void remove(uint32_t windowID);
    // Drains the pending events now (a call from inside a delivery does nothing).
    static void pump();
    // The oldest window registered (0: none).
    static uint32_t oldestWindow();
    // The window an event names; 0 for events of the whole display.
    static uint32_t windowOf(const SDL_Event& event);
};

}  // namespace corvessa::platform
