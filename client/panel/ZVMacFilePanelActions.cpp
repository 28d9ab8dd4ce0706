// What the user does in the panel: roots, typed paths, history, double-clicks, copies and moves
// either way, new folders and drops between the panes.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "client/panel/ZVMacFilePanel.h"
#include "client/panel/ZVMacFilePanelWindow.h"
#include "client/panel/ZVMacFilePaths.h"
#include "files/storage/ZVRootedPaths.h"
#include "platform/Errno.h"
#include "platform/FileSystem.h"

namespace corvessa {

namespace {

constexpr auto local = ZVMacFilePaneSide::local;
constexpr auto remote = ZVMacFilePaneSide::remote;

// A name the user may give a new folder: one component, nothing that climbs or nests.
bool safeComponent(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Why a local item cannot be sent (a text key, and the name at fault: the item's or one inside
// it), or nothing. Names with a backslash or a control byte cannot travel; a folder that cannot
// be read cannot be walked. Links inside are not followed (they are not sent either).
std::optional<std::pair<std::string, std::string>> unsendable(const std::string& path, const std::string& name,
                                                              int depth = 0) {
    if (!isValidRelativePath(name)) return std::make_pair(name, std::string("files.reason.nameNotSendable"));
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || depth > 64) return std::nullopt;
    std::vector<std::string> children;
    if (int error = platform::listFolderNames(path, children)) {
        bool denied = error == EACCES || error == EPERM;
        return std::make_pair(name, std::string(denied ? "files.reason.accessDenied" : "files.reason.unreadable"));
    }
    for (const auto& child : children) {
        if (auto fault = unsendable(path + "/" + child, child, depth + 1)) return fault;
    }
    return std::nullopt;
}

// The pane path joined with a new name: "\" for drive-style paths, "/" otherwise.
std::string joined(const std::string& folder, const std::string& name) {
    bool driveStyle = !folder.empty() && folder.front() != '/';
    char separator = driveStyle ? '\\' : '/';
    std::string path = folder;
    if (path.empty() || path.back() != separator) path += separator;
    return path + name;
}

}  // namespace

void ZVMacFilePanel::selectRoot(ZVMacFilePaneSide side, int index) {
    userActed();
    const auto& list = roots(side);
    if (index < 0 || size_t(index) >= list.size()) return;
    std::string path = list[size_t(index)].path;
    if (side == local) {
        loadLocalList(path, true, false);
    } else {
        loadRemoteList(path, true, true);
    }
}

void ZVMacFilePanel::openPath(ZVMacFilePaneSide side, const std::string& typed) {
    userActed();
    if (typed.empty()) return;
    // "~" is the home folder of the side's own machine: the host's is the root it names "Home".
    std::string home;
    if (side == local) {
        home = filesystem_->home();
    } else {
        for (const auto& root : remoteRoots_) {
            if (root.name == "Home") {
                home = root.path;
                break;
            }
        }
    }
    auto path = pathFromHome(typed, home);
    if (!path) {
        setStatus(texts_.text("files.remoteListFailed", {{"path", typed}, {"reason", texts_.text("files.reason.homeUnknown")}}));
        return;
    }
    // A relative path names no folder of either side: said here, rather than as a listing's
    // error or a request that cannot be sent.
    if (side == local ? path->front() != '/' : !isValidRemotePath(*path)) {
        setStatus(texts_.notAFullPathText(typed));
        return;
    }
    if (side == local) {
        loadLocalList(*path, true, false);
    } else {
        loadRemoteList(*path, true, true);
    }
}

void ZVMacFilePanel::refresh(ZVMacFilePaneSide side) {
    userActed();
    if (side == local) {
        loadLocalList(model_.local.path, false, false);
        return;
    }
    if (!model_.remote.path.empty() && !remoteRoots_.empty() &&
        loadCoordinator_.phase.kind == ZVMacFilePanelLoadPhase::Kind::ready) {
        loadRemoteList(model_.remote.path, false, true);
    } else {
        loadRemoteRoots(true);
    }
}

void ZVMacFilePanel::goBack(ZVMacFilePaneSide side) {
    userActed();
    auto path = model_.goBack(side);
    if (!path) return;
    side == local ? loadLocalList(*path, false, false) : loadRemoteList(*path, false, true);
}

void ZVMacFilePanel::goForward(ZVMacFilePaneSide side) {
    userActed();
    auto path = model_.goForward(side);
    if (!path) return;
    side == local ? loadLocalList(*path, false, false) : loadRemoteList(*path, false, true);
}

void ZVMacFilePanel::goUp(ZVMacFilePaneSide side) {
    userActed();
    auto path = model_.goUp(side);
    if (!path) return;
    side == local ? loadLocalList(*path, false, false) : loadRemoteList(*path, false, true);
}

void ZVMacFilePanel::openRow(ZVMacFilePaneSide side, int64_t row) {
    userActed();
    activeSide_ = side;
    const auto& list = entries(side);
    if (row < 0 || size_t(row) >= list.size()) return;
    ZVMacFileEntry entry = list[size_t(row)];
    if (!entry.directory) return;
    side == local ? loadLocalList(entry.path, true, false) : loadRemoteList(entry.path, true, true);
}

void ZVMacFilePanel::selectionChanged(ZVMacFilePaneSide side, std::vector<int64_t> rows) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    (side == local ? localSelection_ : remoteSelection_) = std::move(rows);
    activeSide_ = side;
}

std::vector<ZVMacFileEntry> ZVMacFilePanel::selectedEntries(ZVMacFilePaneSide side) const {
    const auto& list = entries(side);
    std::vector<ZVMacFileEntry> chosen;
    for (int64_t row : side == local ? localSelection_ : remoteSelection_) {
        if (row >= 0 && size_t(row) < list.size()) chosen.push_back(list[size_t(row)]);
    }
    return chosen;
}

std::vector<std::string> ZVMacFilePanel::sendableLocalPaths(const std::vector<std::string>& paths) {
    std::vector<std::string> sendable;
    std::vector<std::pair<std::string, std::string>> refused;
    for (const auto& path : paths) {
        auto slash = path.find_last_of('/');
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (auto fault = unsendable(path, name)) {
            refused.push_back(*fault);
        } else {
            sendable.push_back(path);
        }
    }
    refusalNote_.clear();
    if (!refused.empty()) {
        std::string name = refused.front().first;
        if (refused.size() > 1) name += " (+" + std::to_string(refused.size() - 1) + ")";
        refusalNote_ = texts_.text("files.notSent", {{"name", name}, {"reason", texts_.text(refused.front().second)}});
        showFailure(refusalNote_);
    }
    return sendable;
}

void ZVMacFilePanel::copySelected(ZVMacFilePaneSide from, bool move) {
    userActed();
    std::vector<std::string> paths;
    for (const auto& entry : selectedEntries(from)) paths.push_back(entry.path);
    if (paths.empty()) return;
    if (from == local) {
        paths = sendableLocalPaths(paths);
        if (!paths.empty()) peer_->offerLocalItems(paths, model_.remote.path, move);
    } else if (!peer_->requestRemoteItem(paths, model_.local.path, move)) {
        showFailure(fetchNotAskedText(model_.local.path));
    }
}

std::string ZVMacFilePanel::fetchNotAskedText(const std::string& folder) const {
    // Nothing was asked of the host: the local folder is why, or else the request did not go out.
    ZVMacTransferProgress ended;
    ended.outgoing = false;
    ended.state = ZVMacTransferState::failed;
    ended.reason = uint32_t(ZVFileReason::busy);
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
        bool denied = errno == EACCES || errno == EPERM;
        ended.reason = uint32_t(denied ? ZVFileReason::accessDenied : ZVFileReason::notFound);
    } else if (!S_ISDIR(status.st_mode)) {
        ended.reason = uint32_t(ZVFileReason::notFound);
    }
    return texts_.progressLine(ended);
}

void ZVMacFilePanel::createFolder() {
    if (!window_) return;
    ZVMacFilePaneSide side = activeSide_;
    window_->askFolderName([weak = weak_from_this(), side](const std::optional<std::string>& name) {
        auto panel = weak.lock();
        if (panel && name) panel->createFolderNamed(side, *name);
    });
}

void ZVMacFilePanel::createFolderNamed(ZVMacFilePaneSide side, const std::string& name) {
    userActed();
    if (!safeComponent(name)) return;
    const std::string& folder = side == local ? model_.local.path : model_.remote.path;
    if (folder.empty()) return;
    std::string path = joined(folder, name);
    if (side == remote) {
        peer_->sendMkdirRequest(path);
        return;
    }
    ::mkdir(path.c_str(), 0777);  // a failure shows as the folder missing from the reload
    loadLocalList(model_.local.path, false, false);
}

bool ZVMacFilePanel::dropLocalPathsOnRemote(const std::vector<std::string>& paths, int64_t row) {
    userActed();
    std::vector<std::string> sendable = sendableLocalPaths(paths);
    if (sendable.empty()) return false;
    std::string destination = model_.remote.path;
    const auto& list = entries(remote);
    if (row >= 0 && size_t(row) < list.size() && list[size_t(row)].directory) destination = list[size_t(row)].path;
    return peer_->offerLocalItems(sendable, destination, false);
}

}  // namespace corvessa
