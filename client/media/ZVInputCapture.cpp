#include "client/media/ZVInputCapture.h"

namespace corvessa {

void ZVInputCapture::releaseAllInput() {
    // Nothing is captured yet, so nothing is held.
}

void ZVInputCapture::installProfile(const ZVHotkeyProfile& profile) {
    releaseAllInput();
    std::lock_guard<std::mutex> guard(lock_);
    profile_ = profile;
}

ZVHotkeyProfile ZVInputCapture::profile() const {
    std::lock_guard<std::mutex> guard(lock_);
    return profile_;
}

bool ZVInputCapture::relativeMouse() const {
    std::lock_guard<std::mutex> guard(lock_);
    return relativeMouse_;
}

void ZVInputCapture::setRelativeMouse(bool relative) {
    std::lock_guard<std::mutex> guard(lock_);
    relativeMouse_ = relative;
}

platform::Rect ZVInputCapture::videoViewport() const {
    std::lock_guard<std::mutex> guard(lock_);
    return videoViewport_;
}

void ZVInputCapture::setVideoViewport(platform::Rect viewport) {
    std::lock_guard<std::mutex> guard(lock_);
    videoViewport_ = viewport;
}

}  // namespace corvessa
