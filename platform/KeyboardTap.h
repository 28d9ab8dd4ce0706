#pragma once
// A watch on the desktop session's keyboard, on a thread of its own, that can also hold back one
// key: every press and release of the held key waits for the handler's decision (pass it on to
// where it was going, or swallow it), while modifier changes are only reported. Events carry
// macOS virtual key codes and flags; the host's own posted keys carry the poster's mark
// (platform/EventPosting.h). Backed by the X server: XInput2 raw events for the modifiers and a
// synchronous passive grab of the held key, which a pass replays to its window.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvessa::platform {

struct TapEvent {
    enum class Type { keyDown, keyUp, flagsChanged, tapDisabled };
    Type type = Type::keyDown;
    uint16_t keyCode = 0;
    bool isRepeat = false;
    uint64_t flags = 0;    // flags-changed: the device bits of the modifier keys held
    int64_t pid = 0;       // the posting process; 0 for the keyboard itself
    uint64_t userData = 0;
    // The process whose window the key goes to, when it could be found.
    std::optional<int64_t> targetProcess;
};

enum class TapDecision { pass, swallow };

class KeyboardTap {
public:
    using Handler = std::function<TapDecision(const TapEvent&)>;
    virtual ~KeyboardTap() = default;
    // Holds back another key (none: only watches); false when the key cannot be held.
    virtual bool setHeldKey(std::optional<uint16_t> keyCode) = 0;
    // Ends the watch and its thread; the handler is not called afterwards.
    virtual void stop() = 0;
};

// Starts the watch of $DISPLAY on a thread named `threadName` and waits until it runs. None, with
// `failure` saying why, when the session offers no way to watch or hold keys.
std::unique_ptr<KeyboardTap> startKeyboardTap(const std::string& threadName, std::optional<uint16_t> heldKey,
                                              KeyboardTap::Handler handler, std::string& failure);

// The executable of a process, or none when it cannot be read.
std::optional<std::string> processPath(int64_t pid);

}  // namespace corvessa::platform
