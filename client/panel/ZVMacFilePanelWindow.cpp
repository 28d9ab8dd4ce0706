#include "client/panel/ZVMacFilePanelWindow.h"

#include <algorithm>

#include "client/panel/ZVMacFileCellFormat.h"
#include "client/panel/ZVMacFilePanel.h"
#include "platform/FontEngine.h"

namespace corvessa {

using platform::Rect;

namespace {

constexpr auto local = ZVMacFilePaneSide::local;
constexpr auto remote = ZVMacFilePaneSide::remote;
const std::string kRightArrow = "\xE2\x86\x92";
const std::string kLeftArrow = "\xE2\x86\x90";

// The content view: places panes, buttons and status again after every change of its size, and
// takes the Tab its focused view left.
class ContentView : public platform::View {
public:
    ContentView(Rect frame, std::function<void()> relayout, std::function<bool(bool)> tab)
        : View(frame), relayout_(std::move(relayout)), tab_(std::move(tab)) {}
    void layout() override {
        if (relayout_) relayout_();
        View::layout();
    }
    bool handleKeyDown(const platform::KeyEvent& event) override {
        if (event.key != platform::KeyEvent::Key::tab || !tab_) return false;
        return tab_((event.modifiers & platform::modifierShift) != 0);
    }

private:
    std::function<void()> relayout_;
    std::function<bool(bool)> tab_;
};

}  // namespace

void fillRootsPopUp(platform::PopUpButton& popUp, const std::vector<ZVMacFileRoot>& roots) {
    popUp.removeAllItems();
    for (const auto& root : roots) popUp.addItem(root.name);
}

Rect ZVMacFilePanelWindow::frameIn(std::optional<Rect> visibleFrame) {
    Rect screen = visibleFrame.value_or(Rect{0, 0, 1440, 900});
    double width = std::min(screen.width * 0.92, 1180.0);
    double height = std::min(screen.height * 0.88, 720.0);
    return Rect{screen.x + (screen.width - width) / 2, screen.y + (screen.height - height) / 2, width, height};
}

ZVMacFilePanelWindow::ZVMacFilePanelWindow(ZVMacFilePanel& panel, std::optional<Rect> visibleFrame)
    : localPane(std::make_shared<ZVMacFilePaneView>()),
      remotePane(std::make_shared<ZVMacFilePaneView>()),
      status(std::make_shared<platform::TextField>()),
      copyToRemote(std::make_shared<platform::Button>()),
      copyToLocal(std::make_shared<platform::Button>()),
      moveToRemote(std::make_shared<platform::Button>()),
      moveToLocal(std::make_shared<platform::Button>()),
      newFolder(std::make_shared<platform::Button>()),
      panel_(panel),
      window_(std::make_shared<platform::Window>(frameIn(visibleFrame))) {
    Rect frame = window_->frame();
    content_ = std::make_shared<ContentView>(
        Rect{0, 0, frame.width, frame.height}, [this] { layoutContent(); },
        [this](bool backwards) { return moveFocus(backwards); });
    content_->layer().backgroundColor = platform::Color::rgb8(246, 246, 246);
    status->lineBreak = platform::LineBreak::truncateMiddle;
    status->textColor = platform::Color{0, 0, 0, 0.5};

    auto& owner = panel_;
    copyToRemote->action = [&owner] { owner.copySelected(local, false); };
    copyToLocal->action = [&owner] { owner.copySelected(remote, false); };
    moveToRemote->action = [&owner] { owner.copySelected(local, true); };
    moveToLocal->action = [&owner] { owner.copySelected(remote, true); };
    newFolder->action = [&owner] { owner.createFolder(); };
    for (const auto& button : {copyToRemote, copyToLocal, moveToRemote, moveToLocal, newFolder}) {
        button->layer().cornerRadius = 6;
        content_->addSubview(button);
    }
    content_->addSubview(localPane);
    content_->addSubview(remotePane);
    content_->addSubview(status);
    configurePane(*localPane, local);
    configurePane(*remotePane, remote);
    window_->setContentView(content_);
    window_->setMinSize(platform::Size{kMinimumWidth, kMinimumHeight});
    // The close button only hides the window; the next showing starts afresh.
    std::weak_ptr<platform::Window> weakWindow = window_;
    window_->setShouldClose([weakWindow] {
        if (auto shown = weakWindow.lock()) shown->orderOut();
        return false;
    });
    layoutContent();
}

ZVMacFilePanelWindow::~ZVMacFilePanelWindow() = default;

void ZVMacFilePanelWindow::configurePane(ZVMacFilePaneView& pane, ZVMacFilePaneSide side) {
    auto& owner = panel_;
    auto* popUp = pane.roots.get();
    pane.roots->action = [&owner, side, popUp] { owner.selectRoot(side, popUp->indexOfSelectedItem()); };
    auto* field = pane.path.get();
    pane.path->action = [&owner, side, field] { owner.openPath(side, field->text()); };
    pane.back->action = [&owner, side] { owner.goBack(side); };
    pane.forward->action = [&owner, side] { owner.goForward(side); };
    pane.up->action = [&owner, side] { owner.goUp(side); };
    pane.refresh->action = [&owner, side] { owner.refresh(side); };

    auto* table = pane.table.get();
    table->numberOfRows = [&owner, side] { return owner.entries(side).size(); };
    // Without a font that has the folder sign the table draws one of its own before the name.
    static const bool fontHasFolderSign = [] {
        auto engine = platform::FontEngine::shared();
        return !engine || engine->provides(0x1F4C1, platform::Font::system(13));
    }();
    table->cellText = [&owner, side](const std::string& column, size_t row) {
        const auto& entries = owner.entries(side);
        if (row >= entries.size()) return std::string();
        if (!fontHasFolderSign && column == "name") return entries[row].name;
        return cellText(entries[row], column);
    };
    if (!fontHasFolderSign) {
        table->drawsFolderSign = [&owner, side](size_t row) {
            const auto& entries = owner.entries(side);
            return row < entries.size() && entries[row].directory;
        };
    }
    table->onSelectionChange = [this, &owner, side, table] {
        if (reloading_) return;
        const auto& rows = table->selectedRowIndexes();
        owner.selectionChanged(side, std::vector<int64_t>(rows.begin(), rows.end()));
    };
    table->doubleAction = [&owner, side, table] { owner.openRow(side, table->clickedRow()); };
    table->typeSelectString = [&owner, side](size_t row) {
        const auto& entries = owner.entries(side);
        return row < entries.size() ? entries[row].name : std::string();
    };
    table->onRowDragStart = [this](const std::vector<size_t>& rows, platform::Point) {
        draggedRows_ = rows;
        dragOutTried_ = draggedOut_ = false;
        return true;
    };
    // Leaving the window with the button held hands the rows to a drag with the system.
    table->onRowDragMove = [this, side](platform::Point location) {
        if (dragOutTried_ || content_->bounds().contains(location)) return;
        dragOutTried_ = true;
        platform::Rect frame = window_->frame();
        draggedOut_ = panel_.dragRowsOut(side, draggedRows_, platform::Point{frame.x + location.x, frame.y + location.y});
    };
    table->onRowDragEnd = [this, side](platform::Point location) {
        if (!draggedOut_) dropRows(side, draggedRows_, location);
    };
}

void ZVMacFilePanelWindow::dropRows(ZVMacFilePaneSide from, const std::vector<size_t>& rows,
                                    platform::Point location) {
    ZVMacFilePaneSide to = from == local ? remote : local;
    ZVMacFilePaneView& target = pane(to);
    platform::Rect area = target.scroll->frameInWindow();
    bool inside = location.x >= area.x && location.x < area.x + area.width && location.y >= area.y &&
                  location.y < area.y + area.height;
    if (!inside || rows.empty()) return;
    auto row = target.table->rowAtPoint(location);
    int64_t dropRow = row ? int64_t(*row) : -1;
    const auto& entries = panel_.entries(from);
    std::vector<ZVMacFileEntry> dragged;
    for (size_t index : rows) {
        if (index < entries.size()) dragged.push_back(entries[index]);
    }
    if (from == local) {
        std::vector<std::string> paths;
        for (const auto& entry : dragged) paths.push_back(entry.path);
        panel_.dropLocalPathsOnRemote(paths, dropRow);
    } else {
        panel_.dropRemoteEntriesOnLocal(dragged, dropRow);
    }
}

void ZVMacFilePanelWindow::layoutContent() {
    Rect bounds = content_->bounds();
    double W = bounds.width;
    double H = bounds.height;
    double M = H / 2;
    double w = (W - 48 - 124) / 2;
    double h = H - 24 - 26;
    localPane->setFrame(Rect{12, 38, w, h});
    remotePane->setFrame(Rect{w + 36 + 124, 38, w, h});
    double x = w + 24;
    copyToRemote->setFrame(Rect{x, M + 75, 124, 32});
    copyToLocal->setFrame(Rect{x, M + 35, 124, 32});
    moveToRemote->setFrame(Rect{x, M - 5, 124, 32});
    moveToLocal->setFrame(Rect{x, M - 45, 124, 32});
    newFolder->setFrame(Rect{x, M - 98, 124, 32});
    status->setFrame(Rect{12, 7, W - 24, 20});
    localPane->layout();
    remotePane->layout();
}

void ZVMacFilePanelWindow::applyTexts() {
    const auto& texts = panel_.texts();
    window_->setTitle(texts.text("files.windowTitle"));
    localPane->title->setText(texts.text("files.local"));
    remotePane->title->setText(texts.text("files.remote"));
    for (auto* pane : {localPane.get(), remotePane.get()}) {
        pane->back->setTitle(texts.text("files.back"));
        pane->forward->setTitle(texts.text("files.forward"));
        pane->up->setTitle(texts.text("files.up"));
        pane->refresh->setTitle(texts.text("files.refresh"));
    }
    for (auto* pane : {localPane.get(), remotePane.get()}) {
        const char* keys[] = {"files.name", "files.size", "files.type", "files.modified"};
        for (size_t column = 0; column < 4 && column < pane->table->columns().size(); ++column) {
            pane->table->setColumnTitle(column, texts.text(keys[column]));
        }
    }
    std::string copy = texts.text("files.copy");
    std::string move = texts.text("files.move");
    copyToRemote->setTitle(copy + "  " + kRightArrow);
    copyToLocal->setTitle(kLeftArrow + "  " + copy);
    moveToRemote->setTitle(move + "  " + kRightArrow);
    moveToLocal->setTitle(kLeftArrow + "  " + move);
    newFolder->setTitle(texts.text("files.newFolder"));
    content_->setNeedsDisplay();
}

void ZVMacFilePanelWindow::present() {
    window_->makeKeyAndOrderFront();
    // The keys work from the first showing: the local table has them until a press or Tab moves them.
    if (!window_->firstResponder()) window_->makeFirstResponder(localPane->table);
    content_->setNeedsDisplay();
}

bool ZVMacFilePanelWindow::moveFocus(bool backwards) {
    const std::vector<std::shared_ptr<platform::View>> order = {localPane->path, localPane->table, remotePane->path,
                                                                remotePane->table};
    auto focused = window_->firstResponder();
    auto at = std::find(order.begin(), order.end(), focused);
    size_t next = 0;
    if (at != order.end()) {
        size_t index = size_t(at - order.begin());
        next = backwards ? (index + order.size() - 1) % order.size() : (index + 1) % order.size();
    } else if (backwards) {
        next = order.size() - 1;
    }
    window_->makeFirstResponder(order[next]);
    content_->setNeedsDisplay();
    return true;
}

void ZVMacFilePanelWindow::hide() { window_->orderOut(); }

bool ZVMacFilePanelWindow::visible() const { return window_->isVisible(); }

void ZVMacFilePanelWindow::showStatus(const std::string& text) {
    status->setText(text);
    content_->setNeedsDisplay();
}

void ZVMacFilePanelWindow::showPath(ZVMacFilePaneSide side, const std::string& path) {
    pane(side).path->setText(path);
    content_->setNeedsDisplay();
}

void ZVMacFilePanelWindow::fillRoots(ZVMacFilePaneSide side, const std::vector<ZVMacFileRoot>& roots) {
    fillRootsPopUp(*pane(side).roots, roots);
    content_->setNeedsDisplay();
}

void ZVMacFilePanelWindow::selectRoot(ZVMacFilePaneSide side, int index) {
    pane(side).roots->selectItemAtIndex(index);
    content_->setNeedsDisplay();
}

void ZVMacFilePanelWindow::reloadTable(ZVMacFilePaneSide side) {
    auto& table = *pane(side).table;
    reloading_ = true;
    table.deselectAll();
    table.reloadData();
    reloading_ = false;
}

void ZVMacFilePanelWindow::askFolderName(std::function<void(const std::optional<std::string>&)> answer) {
    // A second request cancels the alert still up before the new one shows.
    if (auto open = alert_.lock()) open->performButton(1);
    const auto& texts = panel_.texts();
    auto alert = platform::Alert::make();
    alert->messageText = texts.text("files.newFolder");
    alert->textField()->placeholder = texts.text("files.name");
    alert->addButton(texts.text("files.newFolder"));
    alert->addButton(texts.text("files.cancel"));
    alert_ = alert;
    std::weak_ptr<platform::EditableTextField> field = alert->textField();
    alert->beginModal(*window_, [answer = std::move(answer), field](int response) {
        auto typed = field.lock();
        if (response == platform::Alert::kFirstButtonReturn && typed) {
            answer(typed->text());
        } else {
            answer(std::nullopt);
        }
    });
}

}  // namespace corvessa
