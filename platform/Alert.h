#pragma once
// A modal alert over a window's content: a message, an informative text, optionally a text field
// and one or more buttons. It takes the window's mouse and keyboard while it is up, but never
// waits: beginModal returns at once and the main queue keeps running (clipboard hops, deliveries
// and drags go on); the completion runs, once, when a button is chosen. Return chooses the first
// button, Escape the second. Main queue only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Controls.h"
#include "platform/EditableTextField.h"
#include "platform/ViewModel.h"

namespace corvessa::platform {

class Alert : public std::enable_shared_from_this<Alert> {
public:
    // The response of the first button; the next ones count up from it.
    static constexpr int kFirstButtonReturn = 1000;
    static constexpr double kWidth = 420;
    using Completion = std::function<void(int response)>;

    static std::shared_ptr<Alert> make() { return std::shared_ptr<Alert>(new Alert()); }

    std::string messageText;
    std::string informativeText;
    // Buttons from the right, the first the default one.
    std::shared_ptr<Button> addButton(std::string title);
    const std::vector<std::shared_ptr<Button>>& buttons() const { return buttons_; }
    // The text field under the texts, made on the first call; it has the focus while the alert
    // is up.
    std::shared_ptr<EditableTextField> textField();
    bool hasTextField() const { return field_ != nullptr; }

    // Shows the alert over the window's content and returns at once; `completion` runs on the
    // main queue when a button is chosen, after the alert is gone. An alert shows once.
    void beginModal(Window& window, Completion completion);
    // Chooses the button as a click would (out of range: nothing).
    void performButton(size_t index);
    bool isShown() const;
    // The view covering the window while the alert is up (none before and after).
    std::shared_ptr<View> view() const { return view_.lock(); }
    // The panel in the middle of that view, in its coordinates.
    Rect panelFrame() const;

private:
    class AlertView;
    Alert() = default;

    std::vector<std::shared_ptr<Button>> buttons_;
    std::shared_ptr<EditableTextField> field_;
    Completion completion_;
    std::weak_ptr<View> view_;
    Window* window_ = nullptr;
    bool begun_ = false;
};

}  // namespace corvessa::platform
