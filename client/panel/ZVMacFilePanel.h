#pragma once
// The two-pane file window as the session application drives it: dismissing it and re-titling it
// after a language change. The panel's browsing arrives with the file panel subsystem.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "files/transfer/ZVMacFileBridge.h"
#include "platform/ViewModel.h"

namespace corvessa {

class ZVMacFilePanel {
public:
    // The catalogue lookup of the application's current language (the panel lives below it).
    using TextLookup = std::function<std::string(std::string_view key)>;

    ZVMacFilePanel(std::shared_ptr<ZVMacFileBridge> bridge, TextLookup text);

    // Resets the panel and orders its window out.
    void dismiss();
    // Sets the window title and captions from the text catalogue in the current language.
    void applyLocalizedTexts();

    const platform::Window& window() const { return window_; }

private:
    std::shared_ptr<ZVMacFileBridge> bridge_;
    TextLookup text_;
    platform::Window window_;
};

}  // namespace corvessa
