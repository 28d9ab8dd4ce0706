#include "platform/EventPosting.h"

namespace corvessa::platform {

std::optional<ScreenPoint> MemoryEventPoster::pointerLocation() {
    std::lock_guard<std::mutex> guard(lock_);
    return pointer_;
}

uint64_t MemoryEventPoster::currentFlags() {
    std::lock_guard<std::mutex> guard(lock_);
    return currentFlags_;
}

bool MemoryEventPoster::post(const PostedEvent& event) {
    std::lock_guard<std::mutex> guard(lock_);
    if (refuses_) return false;
    posted_.push_back(event);
    switch (event.type) {
        case InputEventType::mouseMoved:
        case InputEventType::leftMouseDragged:
        case InputEventType::rightMouseDragged:
        case InputEventType::otherMouseDragged:
            // The pointer goes where the motion put it.
            pointer_ = event.location;
            break;
        default:
            break;
    }
    return true;
}

std::optional<bool> MemoryEventPoster::capsLockState() {
    std::lock_guard<std::mutex> guard(lock_);
    return capsLock_;
}

std::optional<bool> MemoryEventPoster::keyboardIdle() {
    std::lock_guard<std::mutex> guard(lock_);
    return keyboardIdle_;
}

double MemoryEventPoster::doubleClickInterval() {
    std::lock_guard<std::mutex> guard(lock_);
    return doubleClickInterval_;
}

std::vector<PostedEvent> MemoryEventPoster::posted() const {
    std::lock_guard<std::mutex> guard(lock_);
    return posted_;
}

std::vector<PostedEvent> MemoryEventPoster::takePosted() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<PostedEvent> taken;
    taken.swap(posted_);
    return taken;
}

void MemoryEventPoster::setPointerLocation(std::optional<ScreenPoint> location) {
    std::lock_guard<std::mutex> guard(lock_);
    pointer_ = location;
}

void MemoryEventPoster::setCapsLock(std::optional<bool> on) {
    std::lock_guard<std::mutex> guard(lock_);
    capsLock_ = on;
}

void MemoryEventPoster::setKeyboardIdle(std::optional<bool> idle) {
    std::lock_guard<std::mutex> guard(lock_);
    keyboardIdle_ = idle;
}

void MemoryEventPoster::setCurrentFlags(uint64_t flags) {
    std::lock_guard<std::mutex> guard(lock_);
    currentFlags_ = flags;
}

void MemoryEventPoster::setDoubleClickInterval(double seconds) {
    std::lock_guard<std::mutex> guard(lock_);
    doubleClickInterval_ = seconds;
}

void MemoryEventPoster::setRefusesPosting(bool refuses) {
    std::lock_guard<std::mutex> guard(lock_);
    refuses_ = refuses;
}

}  // namespace corvessa::platform
