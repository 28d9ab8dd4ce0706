// Where the overlay meets the microphone controls: until those exist, the overlay lists the
// microphones by name here. Each function has the shape its final owner gives it, so the owner
// replaces its body.
#include "client/app/ZVClientApplication.h"

#include "client/app/ZVI18n.h"

namespace corvessa {


void ZVClientApplication::rebuildMicrophoneMenu() {
    overlay_->microphoneLabel->setText(ZVI18n::localizedText("overlay.microphone"));
    auto& popUp = *overlay_->microphonePopup;
    popUp.removeAllItems();
    popUp.addItem(ZVI18n::localizedText("common.disabled"));
    popUp.addItem(ZVI18n::localizedText("settings.defaultMicrophone"));
    for (const auto& name : microphoneDisplayNames_) popUp.addItem(name);
    int64_t count = int64_t(popUp.numberOfItems());
    popUp.selectItemAtIndex(int(std::min(std::max<int64_t>(microphoneSelection_, 0), count - 1)));
    popUp.styleOverlayMenu();
}

void ZVClientApplication::selectMicrophoneFromOverlay() {
    int position = overlay_->microphonePopup->indexOfSelectedItem();
    if (position >= 0) microphoneSelection_ = position;
    rebuildMicrophoneMenu();
}

}  // namespace corvessa
