#pragma once
// The controller's two-pane file window: the controller's own disks on the left, the host's on the
// right, buttons between them that copy or move the selection either way or create a folder, and
// a one-line status below. The panel lives for the whole run; its window is built on first showing.
//
// Everything here runs on the panel's queue (the main queue). The bridge's callbacks copy their
// arguments and hop onto it; local listings run on the panel's own request scheduler and offers
// of local items on its preparation queue, and both hop back.
// Members live in files named after their concern: ZVMacFilePanel.cpp (creation, reset, texts,
// local loading, progress), ZVMacFilePanelRemote.cpp (remote roots and folders),
// ZVMacFilePanelActions.cpp (what the user does) and ZVMacFilePanelWindow.cpp (the window).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/panel/ZVMacFileBrowserModel.h"
#include "client/panel/ZVMacFileLoadCoordinators.h"
#include "client/panel/ZVMacFilePanelServices.h"
#include "client/panel/ZVMacFilePanelTexts.h"
#include "files/storage/ZVMacFileRequestScheduler.h"
#include "files/storage/ZVMacFileSystemAccess.h"
#include "files/clipboard/ZVMacRemoteFilePromiseDelegate.h"
#include "files/transfer/ZVMacTransferProgress.h"
#include "platform/FileDragSource.h"
#include "platform/ViewModel.h"

namespace corvessa {

class ZVMacFileBridge;
class ZVMacFilePanelWindow;

struct ZVMacLocalRootsResponse {
    std::vector<ZVMacFileRoot> roots;
    int32_t error = 0;
};
using ZVMacLocalBrowserResponse = std::variant<ZVMacLocalRootsResponse, ZVMacFilePage>;

struct ZVMacTransferRefreshCoalescer {
    bool local = false;
    bool remote = false;
};

class ZVMacFilePanel : public std::enable_shared_from_this<ZVMacFilePanel> {
public:
    // The catalogue lookup of the application's current language (the panel lives below it).
    using TextLookup = ZVMacPanelTextLookup;

    static constexpr int64_t remoteRootsTimeoutMilliseconds = 2000;
    static constexpr int64_t remoteListTimeoutMilliseconds = 2000;
    static constexpr int64_t localPageSize = 4096;
    static constexpr int64_t remotePageSize = 1024;

    // Over the controller's file bridge (whose seven panel callbacks it takes over) and a queue
    // (none: the main queue).
    static std::shared_ptr<ZVMacFilePanel> create(std::shared_ptr<ZVMacFileBridge> bridge,
                                                  std::shared_ptr<ZVMacFileSystemAccess> filesystem, TextLookup text,
                                                  std::shared_ptr<ZVMacFilePanelQueue> queue = nullptr);
    // Over any peer and queue; nothing is installed anywhere.
    static std::shared_ptr<ZVMacFilePanel> create(std::shared_ptr<ZVMacFilePanelPeer> peer,
                                                  std::shared_ptr<ZVMacFileSystemAccess> filesystem, TextLookup text,
                                                  std::shared_ptr<ZVMacFilePanelQueue> queue);
    ~ZVMacFilePanel();

    // --- showing ---
    // Builds the window once (centred in the visible frame, at most 1180 x 720), resets, sets the
    // texts, shows it and starts the first local and remote loads.
    void show(std::optional<platform::Rect> visibleFrame);
    // The window, once built.
    ZVMacFilePanelWindow* window() const { return window_.get(); }
    bool windowVisible() const;
    void applyLocalizedTexts();
    void reset();
    // Resets and hides the window (later, on the panel's queue).
    void dismiss();

    // --- local loading ---
    void loadLocalList(const std::string& path, bool navigate, bool keepEntries);
    void loadLocalRoots();
    void applyLocalResponse(const ZVBytes& requestID, const ZVMacLocalBrowserResponse& response);

    // --- remote loading ---
    void loadRemoteRoots(bool restart);
    void applyRootsAction(const ZVMacFilePanelLoadAction& action, const ZVBytes& requestID);
    void rootsReceived(const ZVBytes& requestID, const std::vector<ZVMacFileRoot>& roots, bool more, int32_t error,
                       uint32_t reason);
    // A quiet load (the reload after a transfer) leaves the status line to the transfer's own
    // last line unless it fails.
    void loadRemoteList(const std::string& path, bool navigate, bool restart, bool quiet = false);
    void applyListAction(const ZVMacRemoteListLoadAction& action, const ZVBytes& requestID);
    void listPageReceived(const ZVBytes& requestID, ZVMacFilePage page);
    void listEnded(const ZVBytes& requestID);
    void protocolMismatchReported();

    // --- answers and progress ---
    // The status line follows the transfers: percent and the record's speed, a wait and its reason,
    // and a failure that stays until the person acts or another transfer moves.
    void showTransferProgress(const ZVMacTransferProgress& progress);
    // The host found the destination taken and the parent decides: the transfer waits.
    void conflictReported(const ZVMacTransferConflict& conflict);
    void operationFinished(uint32_t status, const std::string& text, uint32_t reason);
    void fetchRefused(uint32_t reason);
    // The host sent what was asked for without some items (the first few of them, and how many
    // in all): they are named on the status line as the local ones are.
    void fetchLeftOut(const std::vector<ZVMacLeftOutItem>& items, uint32_t total);
    // Offers whose walk and digests are still being prepared off the panel's queue.
    size_t preparingOffers() const { return preparingOffers_; }

    // --- actions ---
    void selectRoot(ZVMacFilePaneSide side, int index);
    // Opens the path typed into the side's path field.
    void openPath(ZVMacFilePaneSide side, const std::string& typed);
    void refresh(ZVMacFilePaneSide side);
    void goBack(ZVMacFilePaneSide side);
    void goForward(ZVMacFilePaneSide side);
    void goUp(ZVMacFilePaneSide side);
    // A double-click on a row: folders open, files do nothing.
    void openRow(ZVMacFilePaneSide side, int64_t row);
    void selectionChanged(ZVMacFilePaneSide side, std::vector<int64_t> rows);
    void copySelected(ZVMacFilePaneSide from, bool move);
    // Asks for a name (in the window's alert) and creates the folder on the active side.
    void createFolder();
    void createFolderNamed(ZVMacFilePaneSide side, const std::string& name);
    // Drops between the panes: local paths onto the remote pane, remote entries onto the local
    // pane, into the folder row under the drop or else the pane's folder.
    // `settled`, for a drop from another application, hears whether the offer reached the host.
    bool dropLocalPathsOnRemote(const std::vector<std::string>& paths, int64_t row,
                                std::function<void(bool reached)> settled = {});
    bool dropRemoteEntriesOnLocal(const std::vector<ZVMacFileEntry>& entries, int64_t row);
    std::vector<ZVMacFileEntry> selectedEntries(ZVMacFilePaneSide side) const;
    // A remote row offered as a file promise, kept until it finished; none when its name is not
    // one safe component or the peer fetches no promises.
    std::shared_ptr<ZVMacRemoteFilePromiseDelegate> makeRemotePromise(const ZVMacFileEntry& entry);
    // A drag of remote rows ended with nothing taken: promises no one asked for finish unused.
    void finishUnusedPromises();
    // Rows dragged out of the window to other applications: local rows as their files, remote
    // rows as promises, all written beside where the target puts the first, a failure shown in
    // the status. The sources are the display's (none: rows stay in the window).
    void setDragSources(std::shared_ptr<platform::FileDragSource> files,
                        std::shared_ptr<platform::FilePromiseDragSource> promises);
    // True when a drag with the system started.
    bool dragRowsOut(ZVMacFilePaneSide side, const std::vector<size_t>& rows, platform::Point screenPoint);
    const std::vector<std::shared_ptr<ZVMacRemoteFilePromiseDelegate>>& remotePromiseDelegates() const {
        return remotePromiseDelegates_;
    }
    // Drops from other applications at a point of the window (origin bottom left): local files
    // go to the remote pane like its copy; the local pane takes no plain files, and a drag with
    // no file paths (a promise) is taken by neither.
    bool canAcceptForeignDrop(const std::vector<std::string>& paths, platform::Point windowPoint) const;
    bool performForeignDrop(const std::vector<std::string>& paths, platform::Point windowPoint,
                            std::function<void(bool reached)> settled = {});
    // A drag from another application that saves one item itself: the path in the local pane's
    // folder it may save the proposed name at, or "" when refused (not over the local pane, a
    // name that is not one safe component, or one that names an existing item).
    std::string directSavePath(const std::string& name, platform::Point windowPoint);
    void directSaveEnded(const std::string& path, bool saved);

    // --- what the views show ---
    const ZVMacFileBrowserModel& model() const { return model_; }
    const std::vector<ZVMacFileEntry>& entries(ZVMacFilePaneSide side) const;
    const std::vector<ZVMacFileRoot>& roots(ZVMacFilePaneSide side) const;
    const std::string& status() const { return status_; }
    const std::string& pathText(ZVMacFilePaneSide side) const;
    int selectedRoot(ZVMacFilePaneSide side) const;
    ZVMacFilePaneSide activeSide() const { return activeSide_; }
    const ZVMacFilePanelLoadCoordinator& loadCoordinator() const { return loadCoordinator_; }
    const ZVMacRemoteListLoadCoordinator& remoteListCoordinator() const { return remoteListCoordinator_; }
    const ZVMacFilePanelTexts& texts() const { return texts_; }
    const std::shared_ptr<ZVMacFilePanelQueue>& queue() const { return queue_; }

    // 16 bytes from the system's secure generator (which throws rather than give zeros).
    static ZVBytes newRequestID();

private:
    ZVMacFilePanel(std::shared_ptr<ZVMacFilePanelPeer> peer, std::shared_ptr<ZVMacFileSystemAccess> filesystem,
                   TextLookup text, std::shared_ptr<ZVMacFilePanelQueue> queue);
    void installBridgeCallbacks(ZVMacFileBridge& bridge);
    using LocalScheduler = ZVMacFileRequestScheduler<ZVMacLocalBrowserResponse>;
    LocalScheduler& localRequestScheduler();
    std::vector<ZVMacFileRoot> fallbackLocalRoots() const;

    // View updates: the state here, mirrored into the window when it exists. A load's status
    // does not replace a transfer's failure; a person's action clears it.
    void setStatus(std::string text);
    void showFailure(std::string text);
    void userActed();
    // Local items are offered on the preparation queue, which walks them and reads every file
    // for its digest (seconds for a large one) while the panel and the session window go on;
    // "Preparing…" stands on the status line meanwhile. Items the offer went on without (the
    // first one, how many more, and why) stay on the status line, after the others' progress,
    // until the person acts again; an offer that sends nothing says why.
    void offerInBackground(std::vector<std::string> paths, std::string destination, bool move,
                           std::function<void(bool reached)> settled = {});
    void offerPrepared(const ZVMacPanelOffer& offer);
    std::string leftOutNote(const std::vector<ZVMacLeftOutItem>& items, size_t total) const;
    // The lasting line of a fetch into a local folder that could not be asked for, with why.
    std::string fetchNotAskedText(const std::string& folder) const;
    void showPath(ZVMacFilePaneSide side, const std::string& path);
    void fillRoots(ZVMacFilePaneSide side, const std::vector<ZVMacFileRoot>& roots);
    void selectRootItem(ZVMacFilePaneSide side, int index);
    void reloadTable(ZVMacFilePaneSide side);
    void cancelTimer(std::shared_ptr<ZVMacPanelDelayedItem>& slot);
    std::string remoteRootsStatusText(int32_t error, bool retrying) const;
    std::string remoteListStatusText(int32_t error, const std::string& path, bool retrying) const;
    void runTransferRefresh();

    std::shared_ptr<ZVMacFilePanelPeer> peer_;
    std::shared_ptr<ZVMacFileSystemAccess> filesystem_;
    ZVMacFilePanelTexts texts_;
    std::shared_ptr<ZVMacFilePanelQueue> queue_;
    ZVMacFileBrowserModel model_;
    std::unique_ptr<ZVMacFilePanelWindow> window_;

    std::string status_;
    bool failureStands_ = false;
    std::string refusalNote_;
    struct TransferWatch {
        std::optional<std::string> conflictName;  // waiting for the parent's decision on it
        uint64_t conflictAtBytes = 0;
        uint64_t lastBytes = 0;  // completed bytes of the last progress
    };
    std::map<ZVBytes, TransferWatch, ZVBytesLess> transfers_;
    std::vector<std::shared_ptr<ZVMacRemoteFilePromiseDelegate>> remotePromiseDelegates_;
    std::shared_ptr<platform::FileDragSource> fileDragSource_;
    std::shared_ptr<platform::FilePromiseDragSource> promiseDragSource_;
    std::string localPathText_, remotePathText_;
    int localSelectedRoot_ = -1, remoteSelectedRoot_ = -1;
    std::vector<ZVMacFileRoot> localRoots_, remoteRoots_;
    std::vector<int64_t> localSelection_, remoteSelection_;
    ZVBytes localRootsRequestID_, localListRequestID_, remoteListRequestID_;
    ZVMacFilePaneSide activeSide_ = ZVMacFilePaneSide::local;
    ZVMacFilePanelLoadCoordinator loadCoordinator_;
    ZVMacRemoteListLoadCoordinator remoteListCoordinator_{2, 250};
    ZVMacTransferRefreshCoalescer transferRefresh_;
    std::shared_ptr<ZVMacPanelDelayedItem> transferRefreshTimer_;
    uint32_t remoteRootsReason_ = 0;
    uint32_t remoteListReason_ = 0;
    int32_t remoteListHostError_ = 0;
    std::vector<std::string> remoteListLeftOut_;  // names the current listing could not show
    bool remoteListQuiet_ = false;                // the current listing says nothing while it goes well
    bool protocolMismatch_ = false;
    std::shared_ptr<ZVMacPanelDelayedItem> remoteRootsTimer_, remoteListTimer_;
    std::shared_ptr<LocalScheduler> localRequestScheduler_;
    std::shared_ptr<platform::DispatchQueue> preparationQueue_;
    size_t preparingOffers_ = 0;
};

}  // namespace corvessa
