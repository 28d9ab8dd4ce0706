#include "client/panel/ZVMacFilePaneView.h"

#include <algorithm>

namespace corvessa {

using platform::Rect;

ZVMacFilePaneView::ZVMacFilePaneView(Rect frame)
    : View(frame),
      title(std::make_shared<platform::TextField>()),
      roots(std::make_shared<platform::PopUpButton>()),
      path(std::make_shared<platform::EditableTextField>()),
      back(std::make_shared<platform::Button>()),
      forward(std::make_shared<platform::Button>()),
      up(std::make_shared<platform::Button>()),
      refresh(std::make_shared<platform::Button>()),
      table(std::make_shared<platform::TableView>()),
      scroll(std::make_shared<platform::ScrollView>()) {
    layer().backgroundColor = platform::Color::rgb8(236, 236, 236);
    layer().borderColor = platform::Color::rgb8(0, 0, 0, 0.1);
    layer().borderWidth = 1;
    title->font = platform::Font::system(13, platform::FontWeight::semibold);
    path->font = platform::Font::monospaced(12);
    // At the window's default size (a 484-point table) every column shows whole, the short date
    // and time included; a person widens any of them by dragging its header edge.
    table->addColumn({"name", "", 196, 120});
    table->addColumn({"size", "", 72, 50});
    table->addColumn({"type", "", 64, 50});
    table->addColumn({"modified", "", 140, 60});
    table->allowsMultipleSelection = true;
    table->usesAlternatingRowBackgroundColors = true;
    scroll->setDocumentView(table);
    addSubview(title);
    addSubview(roots);
    addSubview(path);
    addSubview(back);
    addSubview(forward);
    addSubview(up);
    addSubview(refresh);
    addSubview(scroll);
}

void ZVMacFilePaneView::layout() {
    double w = bounds().width;
    double h = bounds().height;
    title->setFrame(Rect{10, h - 32, 120, 20});
    roots->setFrame(Rect{132, h - 37, std::max(w - 142, 120.0), 26});
    back->setFrame(Rect{10, h - 72, 70, 27});
    forward->setFrame(Rect{84, h - 72, 76, 27});
    up->setFrame(Rect{164, h - 72, 54, 27});
    refresh->setFrame(Rect{222, h - 72, 78, 27});
    path->setFrame(Rect{306, h - 71, std::max(w - 316, 80.0), 24});
    scroll->setFrame(Rect{10, 10, w - 20, std::max(h - 87, 80.0)});
    View::layout();
}

bool ZVMacFilePaneView::handleKeyDown(const platform::KeyEvent& event) {
    if (event.key != platform::KeyEvent::Key::backspace || event.modifiers != 0) return false;
    up->performClick();
    return true;
}

}  // namespace corvessa
