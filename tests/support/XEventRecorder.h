#pragma once
// An X client standing in for a person's application on a private display: a window over the
// whole screen that holds the keyboard focus and writes down every key press and release (by
// key symbol), button press and release, and pointer position it is given. It can also show a
// cursor of the server's cursor font over itself.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvessa::testing {

class XEventRecorder {
public:
    struct Event {
        std::string type;  // "press", "release", "button-press", "button-release", "motion"
        std::string key;   // the key symbol's name ("a", "Shift_L", "F12"), keys only
        unsigned button = 0;
        int x = 0;         // pointer position on the screen
        int y = 0;
        unsigned state = 0;  // the modifier and button state at the event
    };

    // None when the display cannot be opened.
    static std::unique_ptr<XEventRecorder> start(const std::string& display);
    ~XEventRecorder();

    std::vector<Event> events() const;
    void clear();
    // Waits until the events so far satisfy the condition; false at the deadline.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& condition,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Shows the cursor-font shape (X11/cursorfont.h) over the window.
    void showCursor(unsigned shape);
    // Whether the display holds the key of that key symbol ("a", "F12") down right now.
    bool isKeyDown(const std::string& keysym) const;

private:
    XEventRecorder() = default;
    void run();

    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Key presses and releases of the events, in order, as "+name" and "-name".
std::vector<std::string> keyStrokes(const std::vector<XEventRecorder::Event>& events);

}  // namespace corvessa::testing
