// Drops onto the panel's window that come from other applications.
#include "client/panel/ZVMacFilePanel.h"
#include "client/panel/ZVMacFilePanelWindow.h"

namespace corvessa {

namespace {
constexpr ZVMacFilePaneSide remote = ZVMacFilePaneSide::remote;
}

std::optional<ZVMacFilePaneSide> ZVMacFilePanelWindow::paneAt(platform::Point location) {
    for (ZVMacFilePaneSide side : {ZVMacFilePaneSide::local, ZVMacFilePaneSide::remote}) {
        platform::Rect area = pane(side).scroll->frameInWindow();
        if (location.x >= area.x && location.x < area.x + area.width && location.y >= area.y &&
            location.y < area.y + area.height) {
            return side;
        }
    }
    return std::nullopt;
}

int64_t ZVMacFilePanelWindow::rowAt(ZVMacFilePaneSide side, platform::Point location) {
    auto row = pane(side).table->rowAtPoint(location);
    return row ? int64_t(*row) : -1;
}

bool ZVMacFilePanel::canAcceptForeignDrop(const std::vector<std::string>& paths, platform::Point location) const {
    if (paths.empty() || !window_ || !windowVisible() || model_.remote.path.empty()) return false;
    return window_->paneAt(location) == remote;
}

bool ZVMacFilePanel::performForeignDrop(const std::vector<std::string>& paths, platform::Point location) {
    if (!canAcceptForeignDrop(paths, location)) return false;
    return dropLocalPathsOnRemote(paths, window_->rowAt(remote, location));
}

}  // namespace corvessa
