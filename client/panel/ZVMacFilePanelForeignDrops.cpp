// Drops onto the panel's window that come from other applications.
#include <sys/stat.h>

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

bool ZVMacFilePanel::performForeignDrop(const std::vector<std::string>& paths, platform::Point location,
                                        std::function<void(bool reached)> settled) {
    if (!canAcceptForeignDrop(paths, location)) return false;
    return dropLocalPathsOnRemote(paths, window_->rowAt(remote, location), std::move(settled));
}

std::string ZVMacFilePanel::directSavePath(const std::string& name, platform::Point location) {
    if (!window_ || !windowVisible() || model_.local.path.empty()) return {};
    if (window_->paneAt(location) != ZVMacFilePaneSide::local || !isSafePromisedName(name)) return {};
    std::string folder = model_.local.path;
    const auto& list = entries(ZVMacFilePaneSide::local);
    int64_t row = window_->rowAt(ZVMacFilePaneSide::local, location);
    if (row >= 0 && size_t(row) < list.size() && list[size_t(row)].directory) folder = list[size_t(row)].path;
    std::string path = (folder == "/" ? "" : folder) + "/" + name;
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) return {};  // nothing is overwritten
    return path;
}

void ZVMacFilePanel::directSaveEnded(const std::string&, bool) {
    // Saved or not, the folder shows what is there now.
    if (!model_.local.path.empty()) loadLocalList(model_.local.path, false, false);
}

}  // namespace corvessa
