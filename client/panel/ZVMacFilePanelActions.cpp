// What the user does in the panel: roots, typed paths, history, double-clicks, copies and moves
// either way (offers prepared off the panel's queue), new folders and drops between the panes.
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "client/panel/ZVMacFilePanel.h"
#include "client/panel/ZVMacFilePanelWindow.h"
#include "client/panel/ZVMacFilePaths.h"
#include "files/storage/ZVRootedPaths.h"
#include "platform/DispatchQueue.h"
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

void ZVMacFilePanel::offerInBackground(std::vector<std::string> paths, std::string destination, bool move,
                                       std::function<void(bool reached)> settled) {
    if (!preparationQueue_) preparationQueue_ = platform::DispatchQueue::serial("com.corvessa.file-panel-preparation");
    ++preparingOffers_;
    setStatus(texts_.text("files.preparing"));
    // The work holds its queue, so a panel gone meanwhile never waits for a long walk to end.
    preparationQueue_->async([peer = peer_, queue = queue_, weak = weak_from_this(), held = preparationQueue_,
                              paths = std::move(paths), destination = std::move(destination), move,
                              settled = std::move(settled)]() mutable {
        // A drop's source hears that nothing reached the host when the offer never started.
        auto told = std::make_shared<std::function<void(bool)>>(std::move(settled));
        ZVMacPanelOffer offer = peer->offerLocalItems(paths, destination, move,
                                                      *told ? [told](bool reached) { (*told)(reached); }
                                                            : std::function<void(bool)>{});
        if (!offer.started && *told) (*told)(false);
        queue->async([weak, offer = std::move(offer)] {
            if (auto panel = weak.lock()) panel->offerPrepared(offer);
        });
    });
}

namespace {

// Why an item cannot be sent, from its error number in the portable numbering.
std::string leftOutReason(const ZVMacFilePanelTexts& texts, int32_t error) {
    constexpr int32_t kEPERM = 1, kENOENT = 2, kEACCES = 13, kEBUSY = 16, kEINVAL = 22, kELOOP = 62, kEILSEQ = 92;
    switch (error) {
        case kEILSEQ: return texts.text("files.reason.nameNotSendable");
        case kEINVAL: return texts.text("files.reason.specialFile");
        case kELOOP: return texts.text("files.reason.symbolicLink");
        case kEPERM:
        case kEACCES: return texts.text("files.reason.accessDenied");
        case kENOENT: return texts.text("files.reason.notFound");
        case kEBUSY: return texts.text("files.reason.busy");
        default: return texts.text("files.reason.systemError", {{"error", std::to_string(error)}});
    }
}

}  // namespace

std::string ZVMacFilePanel::leftOutNote(const std::vector<ZVMacLeftOutItem>& items, size_t total) const {
    if (items.empty()) return {};
    std::string name = ZVMacFilePanelTexts::oneLineName(items.front().name);
    if (total > 1) name += " (+" + std::to_string(total - 1) + ")";
    return texts_.text("files.notSent", {{"name", name}, {"reason", leftOutReason(texts_, items.front().error)}});
}

void ZVMacFilePanel::offerPrepared(const ZVMacPanelOffer& offer) {
    if (preparingOffers_ > 0) --preparingOffers_;
    std::string note = leftOutNote(offer.leftOut, offer.leftOut.size());
    if (!offer.started) {
        // Nothing went: the items left out say why, else the offer's own refusal.
        if (note.empty()) {
            note = "\u2192  " + texts_.text("files.transferFailedReason",
                                             {{"reason", leftOutReason(texts_, offer.error)}});
        }
        refusalNote_.clear();
        showFailure(note);
        return;
    }
    if (!note.empty()) {
        refusalNote_ = note;
        showFailure(note);
    } else if (status_ == texts_.text("files.preparing")) {
        setStatus("");
    }
}

void ZVMacFilePanel::fetchLeftOut(const std::vector<ZVMacLeftOutItem>& items, uint32_t total) {
    refusalNote_ = leftOutNote(items, total);
    if (!refusalNote_.empty()) showFailure(refusalNote_);
}

void ZVMacFilePanel::copySelected(ZVMacFilePaneSide from, bool move) {
    userActed();
    std::vector<std::string> paths;
    for (const auto& entry : selectedEntries(from)) paths.push_back(entry.path);
    if (paths.empty()) return;
    if (from == local) {
        offerInBackground(std::move(paths), model_.remote.path, move);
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

bool ZVMacFilePanel::dropLocalPathsOnRemote(const std::vector<std::string>& paths, int64_t row,
                                            std::function<void(bool reached)> settled) {
    userActed();
    if (paths.empty()) return false;
    std::string destination = model_.remote.path;
    const auto& list = entries(remote);
    if (row >= 0 && size_t(row) < list.size() && list[size_t(row)].directory) destination = list[size_t(row)].path;
    offerInBackground(paths, destination, false, std::move(settled));
    return true;
}

}  // namespace corvessa
