#pragma once
// One side of the two-pane file window: title, roots pop-up, path field, back, forward, up and
// refresh buttons, and the table of entries in its scroll view. It only builds and places its
// controls; the panel fills them and gives them their actions.
#include <memory>

#include "platform/Controls.h"
#include "platform/EditableTextField.h"
#include "platform/ScrollView.h"
#include "platform/TableView.h"
#include "platform/ViewModel.h"

namespace corvessa {

class ZVMacFilePaneView : public platform::View {
public:
    explicit ZVMacFilePaneView(platform::Rect frame = {});

    std::shared_ptr<platform::TextField> title;
    std::shared_ptr<platform::PopUpButton> roots;
    std::shared_ptr<platform::EditableTextField> path;
    std::shared_ptr<platform::Button> back;
    std::shared_ptr<platform::Button> forward;
    std::shared_ptr<platform::Button> up;
    std::shared_ptr<platform::Button> refresh;
    std::shared_ptr<platform::TableView> table;
    std::shared_ptr<platform::ScrollView> scroll;

    // Title and buttons keep fixed places from the top; the pop-up and the path field stretch
    // (never below 120 and 80 points) and the table fills the rest (at least 80 points high).
    void layout() override;
    // Backspace the table left (the path field keeps its own) goes up a folder, as the up button.
    bool handleKeyDown(const platform::KeyEvent& event) override;
};

}  // namespace corvessa
