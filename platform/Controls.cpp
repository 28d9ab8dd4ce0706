#include "platform/Controls.h"

#include <algorithm>
#include <cmath>

#include "platform/Canvas.h"

namespace corvessa::platform {

namespace {

const Color kDarkMenuBackground = Color::rgb8(36, 36, 38);
const Color kDarkMenuBorder = Color::rgb8(70, 70, 74);
const Color kLightMenuBackground = Color::rgb8(236, 236, 236);
const Color kMenuHighlight = Color::rgb8(10, 100, 220);
constexpr double kMenuCornerRadius = 6;
// Room beside the titles for the check mark and the right edge.
constexpr double kTitleInset = 22;

bool inside(const View& view, Point windowPoint) {
    return view.bounds().contains(view.convertFromWindow(windowPoint));
}

}  // namespace

// ----- text field --------------------------------------------------------------------------

void TextField::draw(Canvas& canvas) {
    View::draw(canvas);
    drawnText_ = canvas.drawText(text_, font, textColor, bounds(), alignment, lineBreak);
}

// ----- button ------------------------------------------------------------------------------

void Button::draw(Canvas& canvas) {
    View::draw(canvas);
    if (highlighted_) canvas.fillRoundedRect(bounds(), layer().cornerRadius, Color{0, 0, 0, 0.25});
    canvas.drawText(title_, font.value_or(Font::system(13)), titleColor, bounds(), TextAlignment::center);
}

void Button::mouseDown(const MouseEvent& event) {
    (void)event;
    if (!enabled()) return;
    highlight(true);
    setNeedsDisplay();
}

void Button::mouseDragged(const MouseEvent& event) {
    if (!enabled()) return;
    bool over = inside(*this, event.location);
    if (over != highlighted()) {
        highlight(over);
        setNeedsDisplay();
    }
}

void Button::mouseUp(const MouseEvent& event) {
    if (!enabled()) return;
    bool over = inside(*this, event.location);
    highlight(false);
    setNeedsDisplay();
    if (over) performClick();
}

// ----- pop-up button -----------------------------------------------------------------------

void PopUpButton::addItem(std::string title, std::optional<int64_t> representedObject) {
    MenuItem item;
    item.title = std::move(title);
    item.representedObject = representedObject;
    menu_->items.push_back(std::move(item));
    if (selected_ < 0) selected_ = 0;
}

void PopUpButton::removeAllItems() {
    menu_->items.clear();
    selected_ = -1;
}

void PopUpButton::selectItemAtIndex(int index) {
    selected_ = index >= 0 && size_t(index) < menu_->items.size() ? index : -1;
}

std::optional<MenuItem> PopUpButton::selectedItem() const {
    if (selected_ < 0 || size_t(selected_) >= menu_->items.size()) return std::nullopt;
    return menu_->items[size_t(selected_)];
}

std::string PopUpButton::titleOfSelectedItem() const {
    auto item = selectedItem();
    return item ? item->title : std::string();
}

void PopUpButton::setItemTitle(size_t index, std::string title) {
    if (index < menu_->items.size()) menu_->items[index].title = std::move(title);
}

void PopUpButton::draw(Canvas& canvas) {
    View::draw(canvas);
    constexpr double kArrowWidth = 22;
    constexpr double kInset = 8;
    Rect area = bounds();
    canvas.fillRoundedRect(area, 5, open_ ? Color::rgb8(226, 226, 226) : Color{1, 1, 1, 1});
    canvas.strokeRoundedRect(area, 5, 1, Color::rgb8(190, 190, 190));
    Font shown = font.value_or(Font::system(13));
    Color ink = enabled() ? Color{0, 0, 0, 1} : Color{0, 0, 0, 0.35};
    Rect title{kInset, 0, std::max(area.width - kInset - kArrowWidth, 0.0), area.height};
    canvas.drawText(titleOfSelectedItem(), shown, ink, title, TextAlignment::left, LineBreak::truncateMiddle);
    // The arrow is drawn, not typed: it shows whatever fonts are installed.
    double cx = area.width - kArrowWidth / 2 - 2;
    double cy = area.height / 2;
    canvas.fillTriangles({{{cx - 4, cy + 2}, ink}, {{cx + 4, cy + 2}, ink}, {{cx, cy - 3}, ink}});
}

void PopUpButton::mouseDown(const MouseEvent& event) {
    (void)event;
    performClick();
}

void PopUpButton::performClick() {
    Window* shown = window();
    if (!enabled() || !shown || open_ || hiddenOrHasHiddenAncestor()) return;
    menuWillOpen();
    auto self = std::static_pointer_cast<PopUpButton>(shared_from_this());
    Rect area = shown->contentView() ? shown->contentView()->bounds() : Rect{};
    open_ = true;
    shown->popUpMenu(MenuView::make(self, area));
    setNeedsDisplay();
}

void PopUpButton::menuFinished(std::optional<size_t> chosen) {
    if (!open_) return;
    open_ = false;
    if (Window* shown = window()) shown->dismissMenu();
    if (chosen && *chosen < menu_->items.size()) selected_ = int(*chosen);
    menuDidClose();
    setNeedsDisplay();
    // Choosing an item runs the action even when it was already selected, as a menu does.
    if (chosen && action) action();
}

// ----- menu view ---------------------------------------------------------------------------

std::shared_ptr<MenuView> MenuView::make(std::shared_ptr<PopUpButton> owner, Rect windowBounds) {
    const Menu& menu = owner->menu();
    double width = std::max(menu.minimumWidth, owner->frame().width);
    for (const auto& item : menu.items) {
        width = std::max(width, textSize(item.title, menu.titleFont).width + 2 * kTitleInset);
    }
    width = std::min(width, std::max(windowBounds.width, 1.0));
    size_t rows = menu.items.size();
    // As many rows as the window can hold, at least one.
    size_t fitting = size_t(std::max(1.0, std::floor((windowBounds.height - 2 * kPadding) / kRowHeight)));
    size_t visible = std::min(rows, fitting);
    double height = double(visible) * kRowHeight + 2 * kPadding;
    Rect button = owner->frameInWindow();
    size_t selected = owner->indexOfSelectedItem() >= 0 ? size_t(owner->indexOfSelectedItem()) : 0;
    size_t first = 0;
    if (rows > visible) first = std::min(selected > visible / 2 ? selected - visible / 2 : 0, rows - visible);
    // The selected row over the button, then kept inside the window.
    double selectedRowFromTop = double(selected - std::min(selected, first));
    double top = button.midY() + kRowHeight / 2 + kPadding + selectedRowFromTop * kRowHeight;
    double y = std::clamp(top - height, windowBounds.y, std::max(windowBounds.maxY() - height, windowBounds.y));
    double x = std::clamp(button.x, windowBounds.x, std::max(windowBounds.maxX() - width, windowBounds.x));
    std::shared_ptr<MenuView> view(new MenuView(Rect{x, y, width, height}));
    view->owner_ = owner;
    view->first_ = first;
    view->visible_ = visible;
    view->highlighted_ = owner->indexOfSelectedItem();
    view->setAcceptsMouse(true);
    return view;
}

std::optional<Rect> MenuView::rowFrame(size_t index) const {
    if (index < first_ || index >= first_ + visible_) return std::nullopt;
    Rect area = frame();
    double top = area.maxY() - kPadding - double(index - first_) * kRowHeight;
    return Rect{area.x, top - kRowHeight, area.width, kRowHeight};
}

std::optional<size_t> MenuView::rowAt(Point windowPoint) const {
    for (size_t index = first_; index < first_ + visible_; ++index) {
        if (auto row = rowFrame(index); row && row->contains(windowPoint)) return index;
    }
    return std::nullopt;
}

void MenuView::draw(Canvas& canvas) {
    auto owner = owner_.lock();
    if (!owner) return;
    const Menu& menu = owner->menu();
    Rect area = bounds();
    canvas.fillRoundedRect(area, kMenuCornerRadius, menu.darkAppearance ? kDarkMenuBackground : kLightMenuBackground);
    canvas.strokeRoundedRect(area, kMenuCornerRadius, 1, kDarkMenuBorder);
    Rect origin = frame();
    for (size_t index = first_; index < first_ + visible_ && index < menu.items.size(); ++index) {
        Rect row = *rowFrame(index);
        Rect local{row.x - origin.x, row.y - origin.y, row.width, row.height};
        bool lit = int(index) == highlighted_;
        if (lit) canvas.fillRoundedRect(local.insetBy(4, 1), 4, kMenuHighlight);
        Color color = lit ? Color{1, 1, 1, 1} : menu.titleColor;
        if (int(index) == owner->indexOfSelectedItem()) {
            canvas.drawText("\xE2\x9C\x93", menu.titleFont, color, Rect{local.x + 6, local.y, 14, local.height});
        }
        canvas.drawText(menu.items[index].title, menu.titleFont, color,
                        Rect{local.x + kTitleInset, local.y, local.width - 2 * kTitleInset + 8, local.height});
    }
    // More rows above or below: a small arrow at that edge.
    if (first_ > 0) canvas.drawText("\xE2\x96\xB4", menu.titleFont, menu.titleColor, Rect{0, area.maxY() - kPadding - 2, area.width, kPadding + 2}, TextAlignment::center);
    if (first_ + visible_ < menu.items.size()) {
        canvas.drawText("\xE2\x96\xBE", menu.titleFont, menu.titleColor, Rect{0, 0, area.width, kPadding + 2}, TextAlignment::center);
    }
}

View* MenuView::hitTest(Point point) {
    (void)point;
    return this;
}

void MenuView::mouseDown(const MouseEvent& event) {
    if (!frame().contains(event.location)) {
        // A click outside dismisses the menu; the click itself goes nowhere else.
        choose(std::nullopt);
        return;
    }
    pressedInside_ = true;
    if (auto row = rowAt(event.location)) highlighted_ = int(*row);
    setNeedsDisplay();
}

void MenuView::mouseDragged(const MouseEvent& event) {
    auto row = rowAt(event.location);
    int next = row ? int(*row) : -1;
    if (next != highlighted_) {
        highlighted_ = next;
        setNeedsDisplay();
    }
}

void MenuView::mouseUp(const MouseEvent& event) {
    // The release of the press that opened the menu leaves it open, as a click does.
    if (!pressedInside_) return;
    pressedInside_ = false;
    if (auto row = rowAt(event.location)) choose(*row);
}

void MenuView::scrollWheel(const MouseEvent& event) {
    auto owner = owner_.lock();
    if (!owner) return;
    size_t rows = owner->numberOfItems();
    if (rows <= visible_) return;
    long steps = std::lround(event.wheelLines);
    long first = std::clamp(long(first_) - steps, 0L, long(rows - visible_));
    first_ = size_t(first);
    setNeedsDisplay();
}

void MenuView::keyDown(const KeyEvent& event) {
    auto owner = owner_.lock();
    if (!owner) return;
    long rows = long(owner->numberOfItems());
    switch (event.key) {
        case KeyEvent::Key::up:
        case KeyEvent::Key::down: {
            if (rows == 0) return;
            long step = event.key == KeyEvent::Key::up ? -1 : 1;
            long next = highlighted_ < 0 ? (step > 0 ? 0 : rows - 1) : std::clamp(long(highlighted_) + step, 0L, rows - 1);
            highlighted_ = int(next);
            scrollToShow(size_t(next));
            setNeedsDisplay();
            return;
        }
        case KeyEvent::Key::enter:
        case KeyEvent::Key::space:
            choose(highlighted_ >= 0 ? std::optional<size_t>(size_t(highlighted_)) : std::nullopt);
            return;
        case KeyEvent::Key::escape:
            choose(std::nullopt);
            return;
        default:
            return;
    }
}

void MenuView::scrollToShow(size_t index) {
    if (index < first_) first_ = index;
    if (index >= first_ + visible_) first_ = index + 1 - visible_;
}

void MenuView::choose(std::optional<size_t> index) {
    auto owner = owner_.lock();
    if (!owner) {
        if (Window* shown = window()) shown->dismissMenu();
        return;
    }
    owner->menuFinished(index);
}

}  // namespace corvessa::platform
