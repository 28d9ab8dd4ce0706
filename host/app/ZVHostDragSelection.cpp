// The host's watch of its drag pasteboard: while a guest is connected, a main-queue timer polls
// every 50 ms, and each new set of dragged files goes into the file bridge as the current drag
// selection, when the session lets the host's drags out (0x800). One event line per publish. A
// selection whose source gave the pasteboard up is withdrawn: that drag is over.
#include "session/ZVDesktopSessionFeatures.h"
#include "common/EventLine.h"
#include "host/app/ZVHostApplication.h"
#include "platform/Clock.h"
#include "platform/Display.h"
#include "platform/DragPasteboard.h"
#include "platform/MainQueue.h"

namespace corvessa {

void ZVHostApplication::startDragSelectionTimer() {
    std::weak_ptr<ZVHostApplication> weak = weak_from_this();
    dragSelectionTimer_ = std::make_unique<platform::DispatchTimer>(
        platform::mainQueue(), std::chrono::milliseconds(50),
        [weak] {
            if (auto self = weak.lock()) self->pollDragSelection();
        },
        std::chrono::milliseconds(50));
}

void ZVHostApplication::pollDragSelection() {
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!guestConnected_) return;
    }
    dragSelectionMonitor().poll();
}

ZVMacDragSelectionMonitor& ZVHostApplication::dragSelectionMonitor() {
    std::call_once(dragSelectionMonitorOnce_, [this] {
        std::shared_ptr<platform::DragPasteboard> pasteboard;
        if (!platform::inMemoryDesktop()) pasteboard = platform::makeX11DragPasteboard();
        if (!pasteboard) pasteboard = std::make_shared<platform::MemoryDragPasteboard>();
        std::weak_ptr<ZVHostApplication> weak = weak_from_this();
        dragSelectionMonitor_ = std::make_unique<ZVMacDragSelectionMonitor>(
            [pasteboard] {
                auto reading = pasteboard->read();
                return std::make_pair(reading.changeCount, std::move(reading.paths));
            },
            [pasteboard] { return pasteboard->changeCount(); }, [] { return platform::systemUptimeSeconds(); },
            [weak](const std::vector<std::string>& paths, const std::function<bool()>& stillCurrent) {
                auto self = weak.lock();
                return self && self->publishDragSelection(paths, stillCurrent);
            },
            [weak] {
                if (auto self = weak.lock()) self->files_.fileBridge()->withdrawDragSelection();
            });
    });
    return *dragSelectionMonitor_;
}

bool ZVHostApplication::publishDragSelection(const std::vector<std::string>& paths,
                                             const std::function<bool()>& stillCurrent) {
    if (!featureGate_.allows(ZVDesktopSessionFeatures::hostDrags)) return false;
    bool accepted = files_.fileBridge()->updateDragSelection(paths, stillCurrent);
    if (!accepted && !stillCurrent()) return false;  // read before a press: not this gesture's to report
    emitEventLine(std::string("{\"type\":\"drag-selection-pasteboard\",\"accepted\":") + (accepted ? "true" : "false") +
                  ",\"count\":" + std::to_string(paths.size()) + "}");
    return accepted;
}

}  // namespace corvessa
