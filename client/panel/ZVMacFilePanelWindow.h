#pragma once
// The file panel's window: the two pane views, the five buttons between them and the status line,
// placed for the window's size and filled from the panel. Built on the panel's first showing and
// kept; closing it only hides it. Main queue only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/panel/ZVMacFileBrowserModel.h"
#include "client/panel/ZVMacFilePaneView.h"
#include "platform/Alert.h"
#include "platform/Controls.h"
#include "platform/ViewModel.h"

namespace corvessa {

class ZVMacFilePanel;

class ZVMacFilePanelWindow {
public:
    static constexpr double kMinimumWidth = 850;
    static constexpr double kMinimumHeight = 480;

    // The window's frame in a visible frame (none: a 1440 x 900 screen): 92% of its width and
    // 88% of its height, at most 1180 x 720, centred.
    static platform::Rect frameIn(std::optional<platform::Rect> visibleFrame);

    ZVMacFilePanelWindow(ZVMacFilePanel& panel, std::optional<platform::Rect> visibleFrame);
    ~ZVMacFilePanelWindow();

    platform::Window& window() { return *window_; }
    const std::shared_ptr<platform::Window>& sharedWindow() const { return window_; }
    ZVMacFilePaneView& pane(ZVMacFilePaneSide side) { return side == ZVMacFilePaneSide::local ? *localPane : *remotePane; }

    void present();
    // Tab's order: the local path field, the local table, the remote path field, the remote
    // table, around (backwards with Shift).
    bool moveFocus(bool backwards);
    void hide();
    bool visible() const;
    // Places panes, buttons and status for a content size.
    void layoutContent();
    void applyTexts();

    void showStatus(const std::string& text);
    void showPath(ZVMacFilePaneSide side, const std::string& path);
    void fillRoots(ZVMacFilePaneSide side, const std::vector<ZVMacFileRoot>& roots);
    void selectRoot(ZVMacFilePaneSide side, int index);
    void reloadTable(ZVMacFilePaneSide side);
    // The pane whose table area holds a window point, and the row under it (-1: none).
    std::optional<ZVMacFilePaneSide> paneAt(platform::Point windowPoint);
    int64_t rowAt(ZVMacFilePaneSide side, platform::Point windowPoint);
    // The new-folder alert: the answer is the typed name, or nothing when cancelled. The alert
    // takes the window's input without holding up the main queue.
    void askFolderName(std::function<void(const std::optional<std::string>&)> answer);
    // The alert while it is up.
    std::shared_ptr<platform::Alert> folderNameAlert() const {
        auto alert = alert_.lock();
        return alert && alert->isShown() ? alert : nullptr;
    }

    std::shared_ptr<ZVMacFilePaneView> localPane;
    std::shared_ptr<ZVMacFilePaneView> remotePane;
    std::shared_ptr<platform::TextField> status;
    std::shared_ptr<platform::Button> copyToRemote;
    std::shared_ptr<platform::Button> copyToLocal;
    std::shared_ptr<platform::Button> moveToRemote;
    std::shared_ptr<platform::Button> moveToLocal;
    std::shared_ptr<platform::Button> newFolder;

private:
    void configurePane(ZVMacFilePaneView& pane, ZVMacFilePaneSide side);
    // Rows dragged from one pane and released over the other.
    void dropRows(ZVMacFilePaneSide from, const std::vector<size_t>& rows, platform::Point windowLocation);

    ZVMacFilePanel& panel_;
    std::shared_ptr<platform::Window> window_;
    std::shared_ptr<platform::View> content_;
    std::weak_ptr<platform::Alert> alert_;
    std::vector<size_t> draggedRows_;
    bool dragOutTried_ = false;  // the rows' drag went, or tried to go, to the system
    bool draggedOut_ = false;
    bool reloading_ = false;  // a reload's own selection change is not the person's
};

// Fills a roots pop-up with one item per root, titled with its name, in order.
void fillRootsPopUp(platform::PopUpButton& popUp, const std::vector<ZVMacFileRoot>& roots);

}  // namespace corvessa
