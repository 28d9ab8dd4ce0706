#include "client/panel/ZVMacFolderNameAlert.h"

namespace corvessa {

using platform::Rect;

ZVMacFolderNameAlert::ZVMacFolderNameAlert()
    : View(Rect{0, 0, kWidth, kHeight}),
      message(std::make_shared<platform::TextField>(Rect{20, 110, kWidth - 40, 20})),
      field(std::make_shared<platform::EditableTextField>(Rect{20, 66, kWidth - 40, 26})),
      confirmButton(std::make_shared<platform::Button>("", Rect{kWidth - 140, 16, 120, 30})),
      cancelButton(std::make_shared<platform::Button>("", Rect{kWidth - 270, 16, 120, 30})) {
    setAcceptsMouse(true);
    layer().backgroundColor = platform::Color::rgb8(250, 250, 250);
    layer().borderColor = platform::Color::rgb8(150, 150, 150);
    layer().borderWidth = 1;
    layer().cornerRadius = 8;
    message->font = platform::Font::system(13, platform::FontWeight::semibold);
    for (const auto& button : {confirmButton, cancelButton}) {
        button->layer().cornerRadius = 6;
        button->layer().borderWidth = 1;
        button->layer().borderColor = platform::Color::rgb8(180, 180, 180);
        button->layer().backgroundColor = platform::Color::rgb8(255, 255, 255);
    }
    addSubview(message);
    addSubview(field);
    addSubview(cancelButton);
    addSubview(confirmButton);
}

std::shared_ptr<ZVMacFolderNameAlert> ZVMacFolderNameAlert::make(const std::string& messageText,
                                                                 const std::string& placeholder,
                                                                 const std::string& confirm, const std::string& cancel,
                                                                 Answer answer) {
    auto alert = std::shared_ptr<ZVMacFolderNameAlert>(new ZVMacFolderNameAlert());
    alert->message->setText(messageText);
    alert->field->placeholder = placeholder;
    alert->confirmButton->setTitle(confirm);
    alert->cancelButton->setTitle(cancel);
    alert->answer_ = std::move(answer);
    std::weak_ptr<ZVMacFolderNameAlert> weak = alert;
    alert->confirmButton->action = [weak] {
        if (auto held = weak.lock()) held->finish(true);
    };
    alert->cancelButton->action = [weak] {
        if (auto held = weak.lock()) held->finish(false);
    };
    alert->field->action = alert->confirmButton->action;
    return alert;
}

void ZVMacFolderNameAlert::beginIn(platform::Window& window) {
    window_ = &window;
    Rect content = window.frame();
    if (auto view = window.contentView()) content = view->bounds();
    setFrame(Rect{(content.width - kWidth) / 2, (content.height - kHeight) / 2, kWidth, kHeight});
    window.beginModal(shared_from_this());
    window.makeFirstResponder(field);
}

void ZVMacFolderNameAlert::finish(bool confirmed) {
    if (!answer_) return;
    auto answer = std::move(answer_);
    answer_ = nullptr;
    std::string name = field->text();
    auto keepAlive = shared_from_this();
    if (window_) window_->endModal(this);
    window_ = nullptr;
    answer(confirmed ? std::optional<std::string>(name) : std::nullopt);
}

bool ZVMacFolderNameAlert::handleKeyDown(const platform::KeyEvent& event) {
    if (event.key == platform::KeyEvent::Key::escape) {
        finish(false);
        return true;
    }
    if (event.key == platform::KeyEvent::Key::enter) {
        finish(true);
        return true;
    }
    return false;
}

}  // namespace corvessa
