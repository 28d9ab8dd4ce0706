// The host's drop closure: the picture size and capture geometry are read under the state
// lock, the placement runs without application locks, and one "file-session-drop" line says
// what happened.
#include "common/EventLine.h"
#include "host/app/ZVHostApplication.h"
#include "host/files/ZVFinderHitTest.h"
#include "host/files/ZVHostDropDelivery.h"
#include "platform/Display.h"
#include "platform/FileSystem.h"
#include "platform/X11DropElementProvider.h"

namespace corvessa {

bool ZVHostApplication::dropIncomingFiles(int32_t x, int32_t y, const std::vector<std::string>& paths) {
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
    std::lock_guard<std::mutex> guard(nativeDropLock_);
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
    // Windows are asked for their folder under the first item's name.
    if (dropElements_) dropElements_->beginDrop(paths.empty() ? std::string() : paths.front().substr(paths.front().rfind('/') + 1));
    auto outcome = deliverHostDrop(x, y, paths, picture, *nativeDrop_);
    if (dropElements_) dropElements_->finishDrop(outcome.accepted && nativeDrop_->diagnostics.resolution == "element-url");
    emitEventLine(outcome.eventLine);
    return outcome.accepted;
}

}  // namespace corvessa
