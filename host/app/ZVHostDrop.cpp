// The host's drop closures: the picture size and capture geometry are read under the state
// lock, the check before the data and the placement after it run without application locks,
// and one "file-session-drop" line says what happened (a check that lets the drop go on says
// nothing yet).
#include "common/EventLine.h"
#include "host/app/ZVHostApplication.h"
#include "host/files/ZVFinderHitTest.h"
#include "host/files/ZVHostDropDelivery.h"
#include "platform/Display.h"
#include "platform/FileSystem.h"
#include "platform/X11DropElementProvider.h"

namespace corvessa {

ZVHostDropPicture ZVHostApplication::dropPicture() {
    ZVHostDropPicture picture;
    std::optional<ZVInputFrameGeometry> geometry;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        picture.width = encoder_ ? encoder_->actualWidth() : requestedWidth_;
        picture.height = encoder_ ? encoder_->actualHeight() : requestedHeight_;
        if (encoder_) geometry = encoder_->capturedInputGeometry();
    }
    if (geometry) {
        picture.displayPoint = [geometry](uint32_t px, uint32_t py) { return geometry->displayPoint(px, py); };
    }
    return picture;
}

ZVMacNativeDrop& ZVHostApplication::nativeDropLocked() {
    if (!nativeDrop_) {
        if (!platform::inMemoryDesktop()) dropElements_ = platform::X11DropElementProvider::open();
        nativeDrop_ = std::make_unique<ZVMacNativeDrop>(
            platform::standardFolder(platform::StandardFolder::desktop),
            [provider = dropElements_](double screenX, double screenY) -> std::optional<ZVFinderHitSummary> {
                if (!provider) return std::nullopt;
                return finderHitSummary(*provider, screenX, screenY);
            },
            [] {
                auto display = platform::mainDisplay();
                if (!display) return ZVScreenRect{};
                return ZVScreenRect{double(display->x), double(display->y), double(display->pixelWidth),
                                    double(display->pixelHeight)};
            });
    }
    return *nativeDrop_;
}

ZVFileReason ZVHostApplication::checkIncomingDrop(int32_t x, int32_t y, const std::vector<std::string>& names) {
    ZVHostDropPicture picture = dropPicture();
    std::lock_guard<std::mutex> guard(nativeDropLock_);
    ZVMacNativeDrop& nativeDrop = nativeDropLocked();
    // No window is asked for its folder here: that asks it to save, which is for the placement.
    if (dropElements_) dropElements_->beginDrop(std::string());
    auto outcome = checkHostDrop(x, y, names, picture, nativeDrop);
    if (dropElements_) dropElements_->finishDrop(false);
    if (!outcome.eventLine.empty()) emitEventLine(outcome.eventLine);
    return outcome.reason;
}

ZVFileReason ZVHostApplication::dropIncomingFiles(int32_t x, int32_t y, const std::vector<std::string>& paths) {
    ZVHostDropPicture picture = dropPicture();
    std::lock_guard<std::mutex> guard(nativeDropLock_);
    ZVMacNativeDrop& nativeDrop = nativeDropLocked();
    // Windows are asked for their folder under the first item's name.
    if (dropElements_) dropElements_->beginDrop(paths.empty() ? std::string() : paths.front().substr(paths.front().rfind('/') + 1));
    auto outcome = deliverHostDrop(x, y, paths, picture, nativeDrop);
    if (dropElements_) dropElements_->finishDrop(outcome.accepted() && nativeDrop.diagnostics.resolution == "element-url");
    emitEventLine(outcome.eventLine);
    return outcome.reason;
}

}  // namespace corvessa
