#pragma once
// The new-folder alert: a message, a name field and two buttons, shown modally over the panel's
// window. It takes the window's input while it is up but never holds up the main queue: the
// answer (the name, or nothing when cancelled) comes through its callback.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Controls.h"
#include "platform/EditableTextField.h"
#include "platform/ViewModel.h"

namespace corvessa {

class ZVMacFolderNameAlert : public platform::View {
public:
    using Answer = std::function<void(const std::optional<std::string>& name)>;
    static constexpr double kWidth = 360;
    static constexpr double kHeight = 150;

    // Texts: the message and the first button, the field's placeholder, the second button.
    static std::shared_ptr<ZVMacFolderNameAlert> make(const std::string& message, const std::string& placeholder,
                                                      const std::string& confirm, const std::string& cancel,
                                                      Answer answer);

    // Centred in the window's content and given the keyboard; the window's input is its own
    // until it answers.
    void beginIn(platform::Window& window);
    // Ends the alert with the answer (once).
    void finish(bool confirmed);

    std::shared_ptr<platform::TextField> message;
    std::shared_ptr<platform::EditableTextField> field;
    std::shared_ptr<platform::Button> confirmButton;
    std::shared_ptr<platform::Button> cancelButton;

    bool handleKeyDown(const platform::KeyEvent& event) override;

private:
    ZVMacFolderNameAlert();
    platform::Window* window_ = nullptr;
    Answer answer_;
};

}  // namespace corvessa
