#include "client/panel/ZVMacFilePanel.h"

namespace corvessa {

ZVMacFilePanel::ZVMacFilePanel(std::shared_ptr<ZVMacFileBridge> bridge, TextLookup text)
    : bridge_(std::move(bridge)), text_(std::move(text)), window_(platform::Rect{0, 0, 960, 600}) {
    applyLocalizedTexts();
}

void ZVMacFilePanel::dismiss() { window_.orderOut(); }

void ZVMacFilePanel::applyLocalizedTexts() {
    if (text_) window_.setTitle(text_("files.windowTitle"));
}

}  // namespace corvessa
