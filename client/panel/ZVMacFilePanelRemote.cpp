// The remote pane's loads: the host's roots and folder listings, their timeouts and one retry,
// and the status line at every step.
#include "client/panel/ZVMacFilePanel.h"
#include "client/panel/ZVMacFilePaths.h"

namespace corvessa {

namespace {
constexpr int32_t kTimedOut = 60;
constexpr int32_t kBusy = 16;
using RootsKind = ZVMacFilePanelLoadAction::Kind;
using ListKind = ZVMacRemoteListLoadAction::Kind;
constexpr auto remote = ZVMacFilePaneSide::remote;
}  // namespace

std::string ZVMacFilePanel::remoteRootsStatusText(int32_t error, bool retrying) const {
    return texts_.remoteRootsStatusText(error, retrying, remoteRootsReason_);
}

std::string ZVMacFilePanel::remoteListStatusText(int32_t error, const std::string& path, bool retrying) const {
    return texts_.remoteListStatusText(error, path, retrying, remoteListReason_, remoteListHostError_);
}

// --- roots ------------------------------------------------------------------------------------

void ZVMacFilePanel::loadRemoteRoots(bool restart) {
    cancelTimer(remoteRootsTimer_);
    remoteRoots_.clear();
    fillRoots(remote, {});
    ZVBytes id = newRequestID();
    if (!loadCoordinator_.begin(id, restart)) return;
    remoteRootsReason_ = 0;
    model_.beginRoots(id);
    setStatus(texts_.text("files.remoteRootsLoading"));
    bool sent = peer_->sendRootsRequest(id);
    ZVMacFilePanelLoadAction action;
    if (loadCoordinator_.activeRequestID == id) {
        action = sent ? ZVMacFilePanelLoadAction{RootsKind::await} : loadCoordinator_.fail(kBusy);
    }
    applyRootsAction(action, id);
}

void ZVMacFilePanel::applyRootsAction(const ZVMacFilePanelLoadAction& action, const ZVBytes& requestID) {
    cancelTimer(remoteRootsTimer_);
    if (protocolMismatch_) {
        if (action.kind != RootsKind::ignore) {
            setStatus(texts_.text("files.remoteRootsFailed", {{"reason", texts_.text("files.reason.protocol")}}));
        }
        return;
    }
    std::weak_ptr<ZVMacFilePanel> weak = weak_from_this();
    uint64_t presentation = loadCoordinator_.presentation;
    switch (action.kind) {
    case RootsKind::ignore:
        return;
    case RootsKind::await:
        remoteRootsTimer_ = queue_->after(std::chrono::milliseconds(remoteRootsTimeoutMilliseconds),
                                          [weak, presentation, requestID] {
                                              auto panel = weak.lock();
                                              if (!panel || panel->loadCoordinator_.presentation != presentation) return;
                                              ZVMacFilePanelLoadAction timeout;
                                              if (panel->loadCoordinator_.activeRequestID == requestID) {
                                                  timeout = panel->loadCoordinator_.fail(kTimedOut);
                                              }
                                              panel->applyRootsAction(timeout, requestID);
                                          });
        return;
    case RootsKind::ready:
        setStatus("");
        return;
    case RootsKind::fail:
        setStatus(remoteRootsStatusText(action.error, false));
        return;
    case RootsKind::retry:
        setStatus(remoteRootsStatusText(action.error, true));
        remoteRootsTimer_ = queue_->after(std::chrono::milliseconds(action.afterMilliseconds), [weak, presentation] {
            auto panel = weak.lock();
            if (panel && panel->loadCoordinator_.presentation == presentation) panel->loadRemoteRoots(false);
        });
        return;
    }
}

void ZVMacFilePanel::rootsReceived(const ZVBytes& requestID, const std::vector<ZVMacFileRoot>& roots, bool more,
                                   int32_t error, uint32_t reason) {
    protocolMismatch_ = false;
    bool reasonCounts = !more && reason != 0;
    int32_t used = error;
    if (reasonCounts) {
        remoteRootsReason_ = reason;
        used = reason == uint32_t(ZVFileReason::busy) ? kBusy : 1;
    }
    auto action = loadCoordinator_.complete(requestID, more, used);
    if (action.kind == RootsKind::ignore) return;
    bool hadNoPath = model_.remote.path.empty();
    if (!model_.acceptRoots(requestID, roots, more, error)) return;
    remoteRoots_ = model_.remote.roots;
    if (!reasonCounts) remoteRootsReason_ = 0;
    applyRootsAction(action, requestID);
    if (more) return;
    fillRoots(remote, remoteRoots_);
    int chosen = chooseRootItem(remoteRoots_, model_.remote.path, true);
    if (chosen < 0) {
        if (!reasonCounts && error == 0) setStatus(texts_.text("files.noAccessibleRemoteRoots"));
        return;
    }
    selectRootItem(remote, chosen);
    if (hadNoPath && !model_.remote.path.empty()) loadRemoteList(model_.remote.path, false, true);
}

// --- folders ----------------------------------------------------------------------------------

void ZVMacFilePanel::loadRemoteList(const std::string& path, bool navigate, bool restart, bool quiet) {
    cancelTimer(remoteListTimer_);
    if (navigate) model_.navigate(remote, path);
    ZVBytes id = newRequestID();
    if (!remoteListCoordinator_.begin(path, id, restart)) return;
    remoteListRequestID_ = id;
    remoteListReason_ = 0;
    remoteListHostError_ = 0;
    remoteListLeftOut_.clear();
    remoteListQuiet_ = quiet;
    model_.beginList(remote, id, path, true);
    showPath(remote, path);
    reloadTable(remote);
    if (!quiet) setStatus(texts_.text("files.remoteListLoading", {{"path", path}}));
    bool sent = peer_->sendListRequest(path, remotePageSize, id);
    ZVMacRemoteListLoadAction action;
    if (remoteListCoordinator_.activeRequestID == id) {
        action = sent ? ZVMacRemoteListLoadAction{ListKind::await} : remoteListCoordinator_.fail(kBusy);
    }
    applyListAction(action, id);
}

void ZVMacFilePanel::applyListAction(const ZVMacRemoteListLoadAction& action, const ZVBytes& requestID) {
    if (action.kind == ListKind::ignore) return;
    cancelTimer(remoteListTimer_);
    if (protocolMismatch_) {
        setStatus(texts_.text("files.remoteRootsFailed", {{"reason", texts_.text("files.reason.protocol")}}));
        return;
    }
    std::weak_ptr<ZVMacFilePanel> weak = weak_from_this();
    uint64_t presentation = remoteListCoordinator_.presentation;
    uint64_t navigation = remoteListCoordinator_.navigation;
    auto current = [presentation, navigation](ZVMacFilePanel& panel) {
        return panel.remoteListCoordinator_.presentation == presentation &&
               panel.remoteListCoordinator_.navigation == navigation;
    };
    switch (action.kind) {
    case ListKind::ignore:
        return;
    case ListKind::await:
        remoteListTimer_ = queue_->after(std::chrono::milliseconds(remoteListTimeoutMilliseconds),
                                         [weak, current, requestID] {
                                             auto panel = weak.lock();
                                             if (!panel || !current(*panel)) return;
                                             if (panel->remoteListCoordinator_.activeRequestID != requestID) return;
                                             panel->applyListAction(panel->remoteListCoordinator_.fail(kTimedOut),
                                                                    requestID);
                                         });
        return;
    case ListKind::ready:
        if (!remoteListQuiet_) setStatus("");
        return;
    case ListKind::fail:
        setStatus(remoteListStatusText(action.error, action.path, false));
        return;
    case ListKind::retry:
        setStatus(remoteListStatusText(action.error, action.path, true));
        remoteListTimer_ = queue_->after(std::chrono::milliseconds(action.afterMilliseconds),
                                         [weak, current, path = action.path] {
                                             auto panel = weak.lock();
                                             if (panel && current(*panel)) panel->loadRemoteList(path, false, false);
                                         });
        return;
    }
}

void ZVMacFilePanel::listPageReceived(const ZVBytes& requestID, ZVMacFilePage page) {
    protocolMismatch_ = false;
    bool current = !remoteListRequestID_.empty() && requestID == remoteListRequestID_;
    if (page.reason != ZVFileReason::none) {
        if (page.path.empty() && current) {
            page.path = model_.remote.path;
            page.entries.clear();
            page.hasMore = false;
        }
        if (current) {
            remoteListReason_ = uint32_t(page.reason);
            remoteListHostError_ = page.error;
        }
    }
    if (current && page.path != model_.remote.path && !page.path.empty()) {
        if (page.error != 0) {
            // A failure to list is this request's whatever form of the path it names.
            page.path = model_.remote.path;
        } else if (page.pageIndex == 0 && model_.adoptListedPath(remote, requestID, page.path)) {
            // The host lists the folder the person opened under its own path (through a link,
            // or typed with a trailing "/"): its rows show there, and the path field says so.
            remoteListCoordinator_.activePath = page.path;
        }
    }
    std::vector<std::string> leftOut = page.leftOutNames;
    auto action = remoteListCoordinator_.receivePage(requestID, page.path, page.error);
    if (action.kind == ListKind::ignore) return;
    if (model_.acceptPage(remote, requestID, std::move(page))) {
        remoteListLeftOut_.insert(remoteListLeftOut_.end(), leftOut.begin(), leftOut.end());
        showPath(remote, model_.remote.path);
        reloadTable(remote);
    }
    applyListAction(action, requestID);
}

void ZVMacFilePanel::listEnded(const ZVBytes& requestID) {
    auto action = remoteListCoordinator_.finish(requestID);
    if (action.kind == ListKind::ignore) return;
    // Ended without one page taken: every page was dropped on the way, not readable here.
    bool nothingTaken = model_.remote.listRequest == requestID && model_.remote.nextPage == 0;
    if (nothingTaken) model_.remote.entries.clear();
    if (model_.finishList(remote, requestID)) {
        showPath(remote, model_.remote.path);
        reloadTable(remote);
    }
    applyListAction(action, requestID);
    if (protocolMismatch_) return;
    if (nothingTaken) {
        setStatus(texts_.folderNotListedText(model_.remote.path));
    } else if (!remoteListLeftOut_.empty()) {
        // The rest of the folder shows; the names it could not show are named.
        setStatus(texts_.namesNotShownText(remoteListLeftOut_));
    }
}

void ZVMacFilePanel::protocolMismatchReported() {
    protocolMismatch_ = true;
    cancelTimer(remoteRootsTimer_);
    cancelTimer(remoteListTimer_);
    setStatus(texts_.text("files.remoteRootsFailed", {{"reason", texts_.text("files.reason.protocol")}}));
}

}  // namespace corvessa
