#include "client/panel/ZVMacFilePanel.h"

#include <algorithm>

#include "client/panel/ZVMacFilePanelWindow.h"
#include "client/panel/ZVMacFilePaths.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "platform/Crypto.h"
#include "platform/MainQueue.h"

namespace corvessa {

namespace {
constexpr int32_t kTimedOut = 60;
constexpr int32_t kBusy = 16;
constexpr auto kTransferRefreshDelay = std::chrono::milliseconds(300);
}  // namespace

ZVMacFilePanel::ZVMacFilePanel(std::shared_ptr<ZVMacFilePanelPeer> peer,
                               std::shared_ptr<ZVMacFileSystemAccess> filesystem, TextLookup text,
                               std::shared_ptr<ZVMacFilePanelQueue> queue)
    : peer_(std::move(peer)), filesystem_(std::move(filesystem)), texts_(std::move(text)), queue_(std::move(queue)) {}

ZVMacFilePanel::~ZVMacFilePanel() {
    cancelTimer(remoteRootsTimer_);
    cancelTimer(remoteListTimer_);
    cancelTimer(transferRefreshTimer_);
    if (localRequestScheduler_) localRequestScheduler_->shutdown();
}

std::shared_ptr<ZVMacFilePanel> ZVMacFilePanel::create(std::shared_ptr<ZVMacFileBridge> bridge,
                                                       std::shared_ptr<ZVMacFileSystemAccess> filesystem,
                                                       TextLookup text, std::shared_ptr<ZVMacFilePanelQueue> queue) {
    if (!queue) queue = ZVMacFilePanelQueue::onDispatchQueue(platform::mainQueue());
    auto panel = create(ZVMacFilePanelPeer::forBridge(bridge), std::move(filesystem), std::move(text),
                        std::move(queue));
    panel->installBridgeCallbacks(*bridge);
    return panel;
}

std::shared_ptr<ZVMacFilePanel> ZVMacFilePanel::create(std::shared_ptr<ZVMacFilePanelPeer> peer,
                                                       std::shared_ptr<ZVMacFileSystemAccess> filesystem,
                                                       TextLookup text, std::shared_ptr<ZVMacFilePanelQueue> queue) {
    return std::shared_ptr<ZVMacFilePanel>(
        new ZVMacFilePanel(std::move(peer), std::move(filesystem), std::move(text), std::move(queue)));
}

// Each callback copies its arguments and hops onto the panel's queue, holding the panel weakly.
void ZVMacFilePanel::installBridgeCallbacks(ZVMacFileBridge& bridge) {
    std::weak_ptr<ZVMacFilePanel> weak = weak_from_this();
    auto queue = queue_;
    auto hop = [weak, queue](auto handler) {
        queue->async([weak, handler = std::move(handler)]() mutable {
            if (auto panel = weak.lock()) handler(*panel);
        });
    };
    bridge.onRoots = [hop](const ZVBytes& id, const std::vector<ZVMacFileRoot>& roots, bool more, int32_t error,
                           uint32_t reason) {
        hop([id, roots, more, error, reason](ZVMacFilePanel& panel) {
            panel.rootsReceived(id, roots, more, error, reason);
        });
    };
    // A page's entries are moved along, not copied: a large folder's listing is many of them.
    bridge.onListPage = [hop](const ZVBytes& id, ZVMacFilePage page) {
        hop([id, page = std::move(page)](ZVMacFilePanel& panel) mutable {
            panel.listPageReceived(id, std::move(page));
        });
    };
    bridge.onListEnd = [hop](const ZVBytes& id) { hop([id](ZVMacFilePanel& panel) { panel.listEnded(id); }); };
    bridge.onOperationResult = [hop](const ZVBytes&, uint32_t status, const std::string& text, uint32_t reason) {
        hop([status, text, reason](ZVMacFilePanel& panel) { panel.operationFinished(status, text, reason); });
    };
    bridge.onFetchRefused = [hop](const ZVBytes&, const std::vector<std::string>&, uint32_t reason) {
        hop([reason](ZVMacFilePanel& panel) { panel.fetchRefused(reason); });
    };
    bridge.onFetchLeftOut = [hop](const ZVBytes&, const std::vector<ZVMacLeftOutItem>& items, uint32_t total) {
        hop([items, total](ZVMacFilePanel& panel) { panel.fetchLeftOut(items, total); });
    };
    bridge.onProtocolMismatch = [hop](uint16_t) {
        hop([](ZVMacFilePanel& panel) { panel.protocolMismatchReported(); });
    };
    bridge.onPanelProgress = [hop](const ZVMacTransferProgress& progress) {
        hop([progress](ZVMacFilePanel& panel) { panel.showTransferProgress(progress); });
    };
    // The parent still hears of a conflict as before; the panel shows the wait as well.
    bridge.onConflict = [hop, before = bridge.onConflict](const ZVMacTransferConflict& conflict) {
        if (before) before(conflict);
        hop([conflict](ZVMacFilePanel& panel) { panel.conflictReported(conflict); });
    };
}

ZVBytes ZVMacFilePanel::newRequestID() { return platform::secureRandomBytes(16); }

// --- what the views show ------------------------------------------------------------------------

const std::vector<ZVMacFileEntry>& ZVMacFilePanel::entries(ZVMacFilePaneSide side) const {
    return side == ZVMacFilePaneSide::local ? model_.local.entries : model_.remote.entries;
}

const std::vector<ZVMacFileRoot>& ZVMacFilePanel::roots(ZVMacFilePaneSide side) const {
    return side == ZVMacFilePaneSide::local ? localRoots_ : remoteRoots_;
}

const std::string& ZVMacFilePanel::pathText(ZVMacFilePaneSide side) const {
    return side == ZVMacFilePaneSide::local ? localPathText_ : remotePathText_;
}

int ZVMacFilePanel::selectedRoot(ZVMacFilePaneSide side) const {
    return side == ZVMacFilePaneSide::local ? localSelectedRoot_ : remoteSelectedRoot_;
}

bool ZVMacFilePanel::windowVisible() const { return window_ && window_->visible(); }

void ZVMacFilePanel::setStatus(std::string text) {
    if (failureStands_) return;
    status_ = std::move(text);
    if (window_) window_->showStatus(status_);
}

void ZVMacFilePanel::showFailure(std::string text) {
    failureStands_ = false;
    setStatus(std::move(text));
    failureStands_ = true;
}

void ZVMacFilePanel::userActed() {
    failureStands_ = false;
    refusalNote_.clear();
    setStatus("");
}

void ZVMacFilePanel::showPath(ZVMacFilePaneSide side, const std::string& path) {
    (side == ZVMacFilePaneSide::local ? localPathText_ : remotePathText_) = path;
    if (window_) window_->showPath(side, path);
}

void ZVMacFilePanel::fillRoots(ZVMacFilePaneSide side, const std::vector<ZVMacFileRoot>& roots) {
    (side == ZVMacFilePaneSide::local ? localSelectedRoot_ : remoteSelectedRoot_) = -1;
    if (window_) window_->fillRoots(side, roots);
}

void ZVMacFilePanel::selectRootItem(ZVMacFilePaneSide side, int index) {
    (side == ZVMacFilePaneSide::local ? localSelectedRoot_ : remoteSelectedRoot_) = index;
    if (window_) window_->selectRoot(side, index);
}

void ZVMacFilePanel::reloadTable(ZVMacFilePaneSide side) {
    (side == ZVMacFilePaneSide::local ? localSelection_ : remoteSelection_).clear();
    if (window_) window_->reloadTable(side);
}

void ZVMacFilePanel::cancelTimer(std::shared_ptr<ZVMacPanelDelayedItem>& slot) {
    if (slot) slot->cancel();
    slot.reset();
}

// --- showing, texts, reset ------------------------------------------------------------------------

void ZVMacFilePanel::show(std::optional<platform::Rect> visibleFrame) {
    if (!window_) window_ = std::make_unique<ZVMacFilePanelWindow>(*this, visibleFrame);
    reset();
    applyLocalizedTexts();
    window_->present();

    const std::string& root = filesystem_->filesystemRoot();
    localRoots_ = fallbackLocalRoots();
    model_.replaceListing(ZVMacFilePaneSide::local, root, quickFolderEntries(root));
    fillRoots(ZVMacFilePaneSide::local, localRoots_);
    selectRootItem(ZVMacFilePaneSide::local, 0);
    showPath(ZVMacFilePaneSide::local, root);
    reloadTable(ZVMacFilePaneSide::local);

    loadLocalList(root, false, true);
    loadRemoteRoots(false);
    loadLocalRoots();
}

void ZVMacFilePanel::applyLocalizedTexts() {
    if (window_) window_->applyTexts();
}

void ZVMacFilePanel::reset() {
    cancelTimer(remoteRootsTimer_);
    cancelTimer(remoteListTimer_);
    loadCoordinator_.reset();
    remoteListCoordinator_.reset();
    model_.local.reset();
    model_.remote.reset();
    if (localRequestScheduler_) {
        if (!localRootsRequestID_.empty()) localRequestScheduler_->cancel(localRootsRequestID_);
        if (!localListRequestID_.empty()) localRequestScheduler_->cancel(localListRequestID_);
    }
    localRootsRequestID_.clear();
    localListRequestID_.clear();
    remoteListRequestID_.clear();
    remoteRootsReason_ = 0;
    remoteListReason_ = 0;
    remoteListHostError_ = 0;
    failureStands_ = false;
    refusalNote_.clear();
    transfers_.clear();
    localRoots_.clear();
    remoteRoots_.clear();
    for (auto side : {ZVMacFilePaneSide::local, ZVMacFilePaneSide::remote}) {
        fillRoots(side, {});
        showPath(side, "");
        reloadTable(side);
    }
    setStatus("");
}

void ZVMacFilePanel::dismiss() {
    queue_->async([weak = weak_from_this()] {
        auto panel = weak.lock();
        if (!panel) return;
        panel->reset();
        if (panel->window_) panel->window_->hide();
    });
}

// --- local loading --------------------------------------------------------------------------------

std::vector<ZVMacFileRoot> ZVMacFilePanel::fallbackLocalRoots() const {
    ZVMacFileRoot root;
    root.name = "Filesystem /";
    root.path = filesystem_->filesystemRoot();
    root.ready = true;
    root.driveType = 3;
    root.rootStyle = ZVFileRootStyle::posix;
    return {root};
}

ZVMacFilePanel::LocalScheduler& ZVMacFilePanel::localRequestScheduler() {
    if (!localRequestScheduler_) {
        std::weak_ptr<ZVMacFilePanel> weak = weak_from_this();
        auto queue = queue_;
        localRequestScheduler_ = LocalScheduler::create(
            ZVMacFileRequestSchedulerSettings::filePanel(), [](const ZVMacLocalBrowserResponse&) { return int64_t(1); },
            [weak, queue](const ZVBytes& id, const ZVMacLocalBrowserResponse& response) {
                if (weak.expired()) return true;
                queue->async([weak, id, response] {
                    if (auto panel = weak.lock()) panel->applyLocalResponse(id, response);
                });
                return true;
            });
    }
    return *localRequestScheduler_;
}

void ZVMacFilePanel::loadLocalList(const std::string& path, bool navigate, bool keepEntries) {
    if (path.empty()) return;
    if (navigate) model_.navigate(ZVMacFilePaneSide::local, path);
    auto& scheduler = localRequestScheduler();
    if (!localListRequestID_.empty()) scheduler.cancel(localListRequestID_);
    ZVBytes id = newRequestID();
    localListRequestID_ = id;
    model_.beginList(ZVMacFilePaneSide::local, id, path, keepEntries);
    showPath(ZVMacFilePaneSide::local, path);
    reloadTable(ZVMacFilePaneSide::local);

    ZVMacFilePage timedOut;
    timedOut.path = path;
    ZVMacFilePage overflow = timedOut;
    timedOut.error = kTimedOut;
    overflow.error = kBusy;
    auto filesystem = filesystem_;
    scheduler.submit(
        id,
        [filesystem, path](const ZVMacFileWorkContext&) -> ZVMacLocalBrowserResponse {
            return filesystem->listPage(path, 0, localPageSize);
        },
        ZVMacLocalBrowserResponse(timedOut), ZVMacLocalBrowserResponse(overflow));
}

void ZVMacFilePanel::loadLocalRoots() {
    auto& scheduler = localRequestScheduler();
    if (!localRootsRequestID_.empty()) scheduler.cancel(localRootsRequestID_);
    ZVBytes id = newRequestID();
    localRootsRequestID_ = id;
    auto filesystem = filesystem_;
    auto fallback = fallbackLocalRoots();
    scheduler.submit(
        id,
        [filesystem](const ZVMacFileWorkContext&) -> ZVMacLocalBrowserResponse {
            return ZVMacLocalRootsResponse{filesystem->roots(), 0};
        },
        ZVMacLocalBrowserResponse(ZVMacLocalRootsResponse{fallback, kTimedOut}),
        ZVMacLocalBrowserResponse(ZVMacLocalRootsResponse{fallback, kBusy}));
}

void ZVMacFilePanel::applyLocalResponse(const ZVBytes& requestID, const ZVMacLocalBrowserResponse& response) {
    if (const auto* listed = std::get_if<ZVMacFilePage>(&response)) {
        if (localListRequestID_.empty() || requestID != localListRequestID_) return;
        ZVMacFilePage page = *listed;
        if (page.pageIndex == 0 && page.path != model_.local.path) {
            if (page.error == 0) {
                // The folder the person opened, listed under its own path (through a link, or
                // typed with a trailing "/"): its rows show, and the path field says where it is.
                model_.adoptListedPath(ZVMacFilePaneSide::local, requestID, page.path);
            } else {
                // A failure to list is this request's whatever form of the path it names.
                page.path = model_.local.path;
            }
        }
        if (!model_.acceptPage(ZVMacFilePaneSide::local, requestID, page)) return;
        showPath(ZVMacFilePaneSide::local, model_.local.path);
        reloadTable(ZVMacFilePaneSide::local);
        if (page.error != 0) setStatus(texts_.localStatusText(page.error, page.path));
        return;
    }
    const auto& roots = std::get<ZVMacLocalRootsResponse>(response);
    if (localRootsRequestID_.empty() || requestID != localRootsRequestID_) return;
    localRoots_ = roots.roots;
    fillRoots(ZVMacFilePaneSide::local, localRoots_);
    int chosen = chooseRootItem(localRoots_, model_.local.path, false);
    if (chosen < 0) {
        setStatus(texts_.text("files.noAccessibleLocalRoots"));
        return;
    }
    selectRootItem(ZVMacFilePaneSide::local, chosen);
    if (roots.error != 0) {
        setStatus(texts_.localStatusText(roots.error, texts_.text("files.localFilesystemRoots")));
    }
}

// --- answers and progress -------------------------------------------------------------------------

void ZVMacFilePanel::showTransferProgress(const ZVMacTransferProgress& progress) {
    bool completed = progress.state == ZVMacTransferState::completed;
    bool ended = completed || progress.state == ZVMacTransferState::cancelled ||
                 progress.state == ZVMacTransferState::failed;
    auto& watch = transfers_[progress.transferID];
    const ZVMacTransferProgress& shown = progress;
    watch.lastBytes = progress.completedBytes;
    if (watch.conflictName && (ended || progress.completedBytes != watch.conflictAtBytes)) watch.conflictName.reset();
    if (ended && !completed) {
        showFailure(texts_.progressLine(shown));
    } else if (watch.conflictName) {
        failureStands_ = false;
        setStatus(texts_.conflictWaitingLine(progress.outgoing, *watch.conflictName));
    } else {
        failureStands_ = false;
        std::string line = texts_.progressLine(shown);
        // The refusal first: the progress after it changes, the refusal is what must be read.
        if (!refusalNote_.empty()) line = refusalNote_ + "  \u00B7  " + line;
        setStatus(line);
        // The refusal outlives the reloads that follow, as a failure does.
        failureStands_ = !refusalNote_.empty();
    }
    if (ended) transfers_.erase(progress.transferID);
    if (!ended) return;
    if (!windowVisible()) return;
    bool idle = !transferRefresh_.local && !transferRefresh_.remote;
    if (progress.outgoing) {
        auto destination = normalizedRemotePath(progress.destination);
        auto shown = normalizedRemotePath(model_.remote.path);
        if (destination && shown && *destination == *shown) transferRefresh_.remote = true;
        if (completed && progress.sourceMoved) transferRefresh_.local = true;
    } else {
        if (sameLocalPath(progress.destination, model_.local.path)) transferRefresh_.local = true;
        if (completed && progress.sourceMoved) transferRefresh_.remote = true;
    }
    if (idle && (transferRefresh_.local || transferRefresh_.remote)) {
        transferRefreshTimer_ = queue_->after(kTransferRefreshDelay, [weak = weak_from_this()] {
            if (auto panel = weak.lock()) panel->runTransferRefresh();
        });
    }
}

void ZVMacFilePanel::runTransferRefresh() {
    ZVMacTransferRefreshCoalescer flags = transferRefresh_;
    transferRefresh_ = {};
    transferRefreshTimer_.reset();
    if (flags.local) loadLocalList(model_.local.path, false, true);
    // As the local reload, the remote one leaves the finished transfer's line standing.
    if (flags.remote) loadRemoteList(model_.remote.path, false, true, true);
}

void ZVMacFilePanel::conflictReported(const ZVMacTransferConflict& conflict) {
    auto& watch = transfers_[conflict.transferID];
    auto slash = conflict.path.find_last_of("/\\");
    watch.conflictName = slash == std::string::npos ? conflict.path : conflict.path.substr(slash + 1);
    watch.conflictAtBytes = watch.lastBytes;
    // The wait lasts until bytes move again or the transfer ends.
    failureStands_ = false;
    setStatus(texts_.conflictWaitingLine(true, *watch.conflictName));
}

void ZVMacFilePanel::operationFinished(uint32_t status, const std::string& text, uint32_t reason) {
    if (status == 0) {
        failureStands_ = false;
        setStatus(text);
    } else {
        showFailure(texts_.text("files.operationFailed", {{"reason", texts_.reasonText(reason, int32_t(status))}}));
    }
    loadLocalList(model_.local.path, false, false);
    loadRemoteList(model_.remote.path, false, true);
}

void ZVMacFilePanel::fetchRefused(uint32_t reason) {
    showFailure(
        texts_.text("files.downloadRefused", {{"reason", texts_.text(ZVMacFilePanelTexts::reasonKey(reason))}}));
}

}  // namespace corvessa
