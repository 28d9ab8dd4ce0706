#pragma once
// The model's standard controls: a one-line text field (label), push buttons, and pop-up buttons
// with their menus. They keep the state a person sees and changes (titles, selection, enabled,
// pressed, hovered) and call their action when used; subclasses draw them in their own style.
// Main queue only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "platform/ViewModel.h"

namespace corvessa::platform {

class TextField : public View {
public:
    explicit TextField(Rect frame = {}) : View(frame) {}

    const std::string& text() const { return text_; }
    void setText(std::string text) { text_ = std::move(text); }
    Font font = Font::system(13);
    Color textColor{0, 0, 0, 1};
    TextAlignment alignment = TextAlignment::left;
    LineBreak lineBreak = LineBreak::truncateTail;

    // The size of the whole text in the field's font.
    TextSize fittingSize() const { return textSize(text_, font); }
    // The text as it was last drawn (shortened when it did not fit).
    const std::string& drawnText() const { return drawnText_; }

    void draw(Canvas& canvas) override;

private:
    std::string text_;
    std::string drawnText_;
};

class Control : public View {
public:
    explicit Control(Rect frame = {}) : View(frame) { setAcceptsMouse(true); }

    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    std::function<void()> action;
    std::string toolTip;

    // What a click on the control does (the action of a button, opening a pop-up's menu).
    virtual void performClick() {
        if (enabled_ && action) action();
    }

private:
    bool enabled_ = true;
};

// A push button: pressed while the pointer is held down over it; releasing it over the button
// runs its action.
class Button : public Control {
public:
    explicit Button(std::string title = {}, Rect frame = {}) : Control(frame), title_(std::move(title)) {}

    const std::string& title() const { return title_; }
    void setTitle(std::string title) { title_ = std::move(title); }
    std::optional<Font> font;
    Color titleColor{0, 0, 0, 1};
    bool highlighted() const { return highlighted_; }

    // The layer, a darker shade while pressed, and the title centred.
    void draw(Canvas& canvas) override;
    virtual void highlight(bool on) { highlighted_ = on; }

    void mouseDown(const MouseEvent& event) override;
    void mouseDragged(const MouseEvent& event) override;
    void mouseUp(const MouseEvent& event) override;

private:
    std::string title_;
    bool highlighted_ = false;
};

struct MenuItem {
    std::string title;
    std::optional<int64_t> representedObject;
    std::optional<std::string> representedText;
};

class Menu {
public:
    std::vector<MenuItem> items;
    double minimumWidth = 0;
    bool darkAppearance = false;
    // How item titles are drawn.
    Font titleFont = Font::system(13);
    Color titleColor{0, 0, 0, 1};
};

class PopUpButton;

// An open menu above the window's content: it follows the pointer and the arrow keys; a click
// or Return on an item chooses it, a click outside or Escape dismisses it. Rows that do not fit
// the window scroll.
class MenuView : public View {
public:
    static constexpr double kRowHeight = 22;
    static constexpr double kPadding = 5;

    // Placed for `owner` in a window content area of `windowBounds`: as wide as the menu asks
    // and at least the owner, the selected row over the owner where the window allows.
    static std::shared_ptr<MenuView> make(std::shared_ptr<PopUpButton> owner, Rect windowBounds);

    int highlightedIndex() const { return highlighted_; }
    size_t firstVisibleRow() const { return first_; }
    size_t visibleRows() const { return visible_; }
    // The rectangle of a row in window coordinates (rows scrolled out of view: none).
    std::optional<Rect> rowFrame(size_t index) const;

    void draw(Canvas& canvas) override;
    View* hitTest(Point point) override;
    void mouseDown(const MouseEvent& event) override;
    void mouseDragged(const MouseEvent& event) override;
    void mouseUp(const MouseEvent& event) override;
    void scrollWheel(const MouseEvent& event) override;
    void keyDown(const KeyEvent& event) override;

private:
    explicit MenuView(Rect frame) : View(frame) {}
    std::optional<size_t> rowAt(Point windowPoint) const;
    void scrollToShow(size_t index);
    void choose(std::optional<size_t> index);

    std::weak_ptr<PopUpButton> owner_;
    int highlighted_ = -1;
    size_t first_ = 0;
    size_t visible_ = 0;
    bool pressedInside_ = false;
};

// A button showing the selected item of its menu; pressing it opens the menu. It draws as a
// rounded white box with the selected title on the left and a down arrow on the right.
class PopUpButton : public Control {
public:
    explicit PopUpButton(Rect frame = {}) : Control(frame), menu_(std::make_shared<Menu>()) {}

    Menu& menu() { return *menu_; }
    const Menu& menu() const { return *menu_; }
    std::optional<Font> font;

    size_t numberOfItems() const { return menu_->items.size(); }
    void addItem(std::string title, std::optional<int64_t> representedObject = std::nullopt);
    void removeAllItems();
    // -1 when no item is selected.
    int indexOfSelectedItem() const { return selected_; }
    // Out-of-range indexes select nothing.
    void selectItemAtIndex(int index);
    std::optional<MenuItem> selectedItem() const;
    std::string titleOfSelectedItem() const;
    void setItemTitle(size_t index, std::string title);

    bool menuOpen() const { return open_; }
    // Opens the menu in the window (nothing without a window or an enabled control).
    void performClick() override;
    // Called by the menu view: the chosen row (none when dismissed).
    void menuFinished(std::optional<size_t> chosen);

    void mouseDown(const MouseEvent& event) override;
    void draw(Canvas& canvas) override;

protected:
    virtual void menuWillOpen() {}
    virtual void menuDidClose() {}

private:
    std::shared_ptr<Menu> menu_;
    int selected_ = -1;
    bool open_ = false;
};

}  // namespace corvessa::platform
