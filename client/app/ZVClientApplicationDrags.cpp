// Files dragged out of the session window: the first drag outside the view with the button held
// asks the host what its drag carries at that point; the host's export, once staged, becomes a
// local drag of cached copies from the same point.
#include "client/app/ZVClientApplication.h"
#include "platform/Display.h"
#include "platform/FileDragSource.h"

namespace corvessa {

std::shared_ptr<ZVMacRemoteSessionDragSource> ZVClientApplication::remoteSessionDrag() {
    std::lock_guard<std::mutex> guard(lazyLock_);
    if (!remoteSessionDrag_) {
        std::weak_ptr<ZVClientApplication> weak = weak_from_this();
        auto mainQueue = mainQueue_;
        // The drag's own X connection, opened on the first drag-out.
        auto begin = [weak, mainQueue, source = std::shared_ptr<platform::FileDragSource>(), tried = false](
                         const std::vector<std::string>& items, double x, double y) mutable {
            if (!tried) {
                tried = true;
                if (!platform::inMemoryDesktop()) source = platform::makeX11FileDragSource();
            }
            if (!source) return false;
            return source->begin(items, x, y, [weak, mainQueue](bool copied) {
                mainQueue->async([weak, copied] {
                    if (auto self = weak.lock()) self->remoteSessionDrag()->dragEnded(copied);
                });
            });
        };
        remoteSessionDrag_ = std::make_shared<ZVMacRemoteSessionDragSource>(
            ZVMacRemoteSessionDragSource::defaultCacheRoot(), std::move(begin));
    }
    return remoteSessionDrag_;
}

void ZVClientApplication::installRemoteSessionDrag() {
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    surface_->onPointerBoundary = [weak](platform::Point screenPoint) {
        if (auto self = weak.lock()) self->pointerLeftSurface(screenPoint);
    };
}

void ZVClientApplication::pointerLeftSurface(platform::Point screenPoint) {
    auto drag = remoteSessionDrag();
    auto point = drag->recordBoundaryPoint(screenPoint.x, screenPoint.y);
    if (!point) return;
    if (!fileBridge()->requestDragSelection(point->first, point->second)) drag->forgetBoundaryPoint();
}

bool ZVClientApplication::startLocalDragFromRemote(int32_t x, int32_t y, const std::vector<std::string>& paths) {
    if (mainQueue_->isCurrent()) return remoteSessionDrag()->beginDrag(paths, x, y);
    bool started = false;
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    mainQueue_->sync([&] {
        if (auto self = weak.lock()) started = self->remoteSessionDrag()->beginDrag(paths, x, y);
    });
    return started;
}

}  // namespace corvessa
