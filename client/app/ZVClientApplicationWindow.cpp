// The session window as the application wires it: the root view with its glyph, panel, pill and
// notices, the connecting card, the overlay toolbar and what its controls do, the window's title
// and the pointer capture that follows the window's state.
#include "client/app/ZVClientApplication.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "client/app/ZVI18n.h"
#include "client/app/ZVOverlayLists.h"
#include "client/app/ZVSessionWindowText.h"
#include "client/media/ZVStreamStatusText.h"
#include "common/EventLine.h"
#include "peerlink/ZVUserDataChannel.h"
#include "platform/Display.h"
#include "platform/FileDragSource.h"
#include "platform/Clock.h"

namespace corvessa {

namespace {

int64_t nowMs() { return int64_t(platform::uptimeMilliseconds()); }

bool isImmersive(int64_t mode) { return mode == 1 || mode == 3; }

}  // namespace

void ZVClientApplication::buildSessionWindow(double sourceWidth, double sourceHeight) {
    (void)sourceWidth;
    (void)sourceHeight;
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    windowDelegate_ = std::make_shared<ZVClientWindowDelegate>();
    windowDelegate_->application = weak;
    captureNotice_ = ZVOverlayNotice::make();
    streamNotice_ = ZVOverlayNotice::make();
    overlay_ = std::make_unique<ZVOverlayToolbar>();
    connectingView_ = ZVConnectingCardView::make();

    platform::Rect frame = window_->frame();
    rootView_ = ZVSessionRootView::make(surface_);
    rootView_->setFrame(platform::Rect{0, 0, frame.width, frame.height});

    const auto profile = inputCapture_->profile();
    overlay_->disconnectButton->toolTip = profile.bindings[ZVHotkeyProfile::disconnectSlot].displayText();
    overlay_->fullscreenButton->toolTip = profile.bindings[ZVHotkeyProfile::fullscreenSlot].displayText();
    surface_->onBackgroundClick = [weak] {
        if (auto self = weak.lock()) self->collapseOverlayPanelAsync();
    };

    configureOverlayControls();
    // Above the panel, below the glyph; it keeps its size and stays centred as the window resizes.
    rootView_->insertSubviewBelow(connectingView_, rootView_->glyph.get());
    rootView_->keepCentred(connectingView_, true);
    connectingView_->onCancel = [weak] {
        if (auto self = weak.lock()) self->disconnect("overlay");
    };
    window_->setContentView(rootView_);
    rootView_->layout();
    window_->setDelegate(windowDelegate_);
    updateWindowTitle();
}

// ----- the overlay toolbar -----------------------------------------------------------------

void ZVClientApplication::configureOverlayControls() {
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    rootView_->glyph->onToggle = [weak] {
        if (auto self = weak.lock()) self->toggleOverlayPanel();
    };
    auto action = [weak](void (ZVClientApplication::*method)()) {
        return [weak, method] {
            if (auto self = weak.lock()) ((*self).*method)();
        };
    };
    ZVOverlayToolbar::Actions actions;
    actions.disconnect = action(&ZVClientApplication::disconnectFromOverlay);
    actions.toggleFullscreen = action(&ZVClientApplication::toggleFullscreenFromOverlay);
    actions.toggleAudio = action(&ZVClientApplication::toggleAudioFromOverlay);
    actions.showFilePanel = action(&ZVClientApplication::showFilePanelFromOverlay);
    actions.selectRemoteDisplay = action(&ZVClientApplication::selectRemoteDisplayFromOverlay);
    actions.selectLocalDisplay = action(&ZVClientApplication::selectLocalDisplayFromOverlay);
    actions.selectResolution = action(&ZVClientApplication::selectResolutionFromOverlay);
    actions.selectRefresh = action(&ZVClientApplication::selectRefreshFromOverlay);
    actions.selectCodec = action(&ZVClientApplication::selectCodecFromOverlay);
    actions.selectBitrate = action(&ZVClientApplication::selectBitrateFromOverlay);
    // Menu rows carry their place in the controls' item list (separators are not shown).
    actions.selectMicrophone = [weak] {
        auto self = weak.lock();
        if (!self) return;
        auto item = self->overlay_->microphonePopup->selectedItem();
        if (item && item->representedObject) self->selectMicrophoneFromOverlay(size_t(*item->representedObject));
    };
    actions.kickGuest = action(&ZVClientApplication::kickGuestFromOverlay);
    overlay_->configureOverlayControls(*rootView_->panel, actions, streamControlsView());

    // The local display menu selects the screen the window is on (the main one when none).
    platform::Rect frame = window_->frame();
    platform::Point centre{frame.midX(), frame.midY()};
    auto list = platform::screens();
    size_t current = 0;
    for (size_t index = 0; index < list.size(); ++index) {
        if (list[index].frame.contains(centre)) {
            current = index;
            break;
        }
    }
    overlay_->fillLocalDisplays(current);
    setMicrophoneControlsObserver([weak](const ZVMicrophoneControlsView& view) {
        if (auto self = weak.lock()) self->showMicrophoneControls(view);
    });
    setGuestSectionVisible(false);
}

void ZVClientApplication::showMicrophoneControls(const ZVMicrophoneControlsView& view) {
    overlay_->microphoneLabel->setText(view.label);
    auto& popUp = *overlay_->microphonePopup;
    popUp.removeAllItems();
    int selected = -1;
    for (size_t index = 0; index < view.items.size(); ++index) {
        if (view.items[index].separator) continue;
        if (index == view.selected) selected = int(popUp.numberOfItems());
        popUp.addItem(view.items[index].title, int64_t(index));
    }
    popUp.selectItemAtIndex(selected);
    popUp.toolTip = view.toolTip;
    popUp.setEnabled(view.microphoneEnabled);
    popUp.styleOverlayMenu();
    rootView_->setNeedsDisplay();
}

void ZVClientApplication::updateStreamControls(bool force) {
    overlay_->updateStreamControls(streamControlsView(), force, window_->isTrackingMenu());
}

void ZVClientApplication::setGuestSectionVisible(bool visible) {
    overlay_->setGuestSectionVisible(visible);
    rootView_->layout();
    rootView_->setNeedsDisplay();
}

void ZVClientApplication::toggleOverlayPanel() {
    auto& panel = *rootView_->panel;
    panel.setHidden(!panel.hidden());
    bool shown = !panel.hidden();
    rootView_->glyph->expanded = shown;
    if (shown) {
        // Nothing stays held on the host, and the pointer is free, while the panel is used.
        releaseCapturedInput();
        rootView_->layout();
    } else {
        window_->dismissMenu();
    }
    updatePointerCapture();
    rootView_->setNeedsDisplay();
}

void ZVClientApplication::collapseOverlayPanelAsync() {
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    mainQueue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        bool wasVisible = !self->rootView_->panel->hidden();
        self->window_->dismissMenu();
        self->rootView_->panel->setHidden(true);
        self->rootView_->glyph->expanded = false;
        self->rootView_->setNeedsDisplay();
        if (wasVisible) self->updatePointerCapture();
    });
}

void ZVClientApplication::applyLocalizedTexts() {
    overlay_->applyLocalizedTexts(window_->isFullScreen(), audioMuted_.load());
    if (remoteDisplayPayload_) {
        int selected = overlay_->remoteDisplayPopup->indexOfSelectedItem();
        applyDisplayList(*remoteDisplayPayload_);
        if (selected >= 0) overlay_->remoteDisplayPopup->selectItemAtIndex(selected);
    } else {
        overlay_->remoteDisplayPopup->setItemTitle(0, ZVI18n::localizedText("overlay.detectingRemoteDisplays"));
    }
    rebuildMicrophoneMenu();
    rootView_->linkStatus->text = ZVI18n::localizedText("overlay.reconnectingMedia");
    updateConnectingCard();
    updateWindowTitle();
    rootView_->layout();
    rootView_->setNeedsDisplay();
}

// ----- overlay actions ---------------------------------------------------------------------

void ZVClientApplication::disconnectFromOverlay() { disconnect("overlay"); }

void ZVClientApplication::toggleFullscreen() {
    bool wasFullScreen = window_->isFullScreen();
    window_->toggleFullScreen();
    overlay_->fullscreenButton->setTitle(ZVI18n::localizedText(wasFullScreen ? "overlay.fullscreen" : "overlay.windowed"));
    rootView_->setNeedsDisplay();
}

void ZVClientApplication::toggleFullscreenFromOverlay() {
    toggleFullscreen();
    emitSessionSettings(false);
    collapseOverlayPanelAsync();
}

void ZVClientApplication::toggleAudioFromOverlay() {
    bool muted = !audioMuted_.load();
    audioMuted_ = muted;
    overlay_->audioButton->setTitle(ZVI18n::localizedText(muted ? "overlay.muted" : "overlay.audio"));
    rootView_->setNeedsDisplay();
    emitSessionSettings(false);
}

void ZVClientApplication::showFilePanelFromOverlay() {
    {
        std::lock_guard<std::recursive_mutex> gate(featureGate_.lock());
        if (!featureGate_.features().allows(ZVDesktopSessionFeatures::controllerFiles)) return;
    }
    // What an earlier drag-out left for its target is no longer needed once the panel opens.
    remoteSessionDrag()->clearCache();
    collapseOverlayPanelAsync();
    releaseCapturedInput();
    std::optional<platform::Rect> visibleFrame;
    if (auto screen = platform::mainScreen()) visibleFrame = screen->visibleFrame;
    auto panel = filePanel();
    panel->show(visibleFrame);
    if (!filePanelNativeWindow_ && nativeWindow_ && panel->window()) {
        filePanelNativeWindow_ = platform::NativeWindow::create(panel->window()->sharedWindow(), mainQueue_);
        installFilePanelDropTarget();
        if (!platform::inMemoryDesktop()) {
            panel->setDragSources(platform::makeX11FileDragSource(), platform::makeX11FilePromiseDragSource());
        }
    }
}

void ZVClientApplication::selectRemoteDisplayFromOverlay() {
    int position = overlay_->remoteDisplayPopup->indexOfSelectedItem();
    if (position < 0 || size_t(position) >= remoteDisplayIndices_.size()) return;
    userData_->sendText(37, std::to_string(remoteDisplayIndices_[size_t(position)]));
}

void ZVClientApplication::selectLocalDisplayFromOverlay() {
    int position = overlay_->localDisplayPopup->indexOfSelectedItem();
    auto list = platform::screens();
    if (position < 0 || size_t(position) >= list.size()) return;
    platform::Rect visible = list[size_t(position)].visibleFrame;
    platform::Rect frame = window_->frame();
    window_->setFrame(platform::Rect{visible.midX() - frame.width / 2, visible.midY() - frame.height / 2, frame.width,
                                     frame.height});
}

void ZVClientApplication::selectResolutionFromOverlay() {
    auto choice = resolutionChoice(overlay_->resolutionPopup->indexOfSelectedItem());
    if (!choice) return;
    int64_t now = nowMs();
    ZVLocalScreenMode mode = localScreenMode();
    policySelectResolution(*choice, mode, now);
    savedSettings_.resolution = *choice;
    if (choice->kind == ZVResolutionPreference::Kind::fixed) {
        savedSettings_.refreshRate = nearestRefreshRate(choice->width, choice->height, savedSettings_.refreshRate);
    }
    applyStreamSettings();
    emitSessionSettings(true);
}

void ZVClientApplication::selectRefreshFromOverlay() {
    std::string title = overlay_->refreshPopup->titleOfSelectedItem();
    std::string number = title.substr(0, title.find(' '));
    if (number.empty() || number.size() > 9 || !std::all_of(number.begin(), number.end(), ::isdigit)) return;
    int64_t rate = std::stoll(number);
    policySelectRefreshRate(rate, nowMs());
    if (rate >= 24 && rate <= 480) savedSettings_.refreshRate = rate;
    applyStreamSettings();
    emitSessionSettings(true);
}

void ZVClientApplication::selectCodecFromOverlay() {
    int position = overlay_->codecPopup->indexOfSelectedItem();
    ZVCodecChoice codec = position == 0 ? ZVCodecChoice::hevc : position == 2 ? ZVCodecChoice::automatic : ZVCodecChoice::h264;
    policySelectCodec(codec, nowMs());
    savedSettings_.codec = codec;
    applyStreamSettings();
    emitSessionSettings(true);
}

void ZVClientApplication::selectBitrateFromOverlay() {
    int position = overlay_->bitratePopup->indexOfSelectedItem();
    bool automatic = position < 1;
    auto item = overlay_->bitratePopup->selectedItem();
    int64_t value = item && item->representedObject ? *item->representedObject : savedSettings_.bitrate;
    int64_t clamped = std::clamp<int64_t>(value, 3, 100000);
    policySelectBitrate(automatic, clamped, nowMs());
    savedSettings_.automaticBitrate = automatic;
    if (!automatic) savedSettings_.bitrate = clamped;
    applyStreamSettings();
    emitSessionSettings(true);
}

void ZVClientApplication::kickGuestFromOverlay() {
    int position = overlay_->guestPopup->indexOfSelectedItem();
    if (position < 0 || size_t(position) >= otherGuests_.size()) return;
    userData_->sendText(41, std::to_string(otherGuests_[size_t(position)].first));
}

void ZVClientApplication::applyGuestList(std::vector<std::pair<uint32_t, std::string>> guests) {
    otherGuests_ = std::move(guests);
    overlay_->guestPopup->removeAllItems();
    for (const auto& [id, name] : otherGuests_) overlay_->guestPopup->addItem(name + "  (#" + std::to_string(id) + ")");
    if (!otherGuests_.empty()) overlay_->guestPopup->selectItemAtIndex(0);
    setGuestSectionVisible(!otherGuests_.empty());
}

void ZVClientApplication::applyDisplayList(const std::string& text) {
    remoteDisplayPayload_ = text;
    ZVDisplayMenu menu = parseDisplayMenu(text);
    remoteDisplayIndices_.clear();
    auto& popUp = *overlay_->remoteDisplayPopup;
    popUp.removeAllItems();
    if (menu.displays.empty()) {
        popUp.addItem(ZVI18n::localizedText("overlay.noRemoteDisplay"));
    } else {
        for (auto& [index, title] : menu.displays) {
            remoteDisplayIndices_.push_back(index);
            popUp.addItem(std::move(title));
        }
        popUp.selectItemAtIndex(int(std::min(menu.primary, menu.displays.size() - 1)));
    }
    rootView_->setNeedsDisplay();
    streamPolicy_->applyAdaptiveDisplay(parseRemoteDisplays(text), nowMs());
    applyStreamSettings();
}

void ZVClientApplication::updateRemoteDisplayTitle(int64_t width, int64_t height, int64_t rate) {
    auto& popUp = *overlay_->remoteDisplayPopup;
    int selected = popUp.indexOfSelectedItem();
    if (selected < 0 || width < 1 || height < 1 || rate < 2) return;
    std::string title = popUp.titleOfSelectedItem();
    std::string suffix;
    const std::string primary = " - " + ZVI18n::localizedText("overlay.primary");
    if (title.size() >= primary.size() && title.compare(title.size() - primary.size(), primary.size(), primary) == 0) {
        suffix = primary;
        title.resize(title.size() - primary.size());
    }
    size_t cut = title.rfind(" - ");
    if (cut == std::string::npos) return;
    title = title.substr(0, cut) + " - " + std::to_string(width) + " x " + std::to_string(height) + " @ " +
            std::to_string(rate) + " Hz" + suffix;
    popUp.setItemTitle(size_t(selected), std::move(title));
    popUp.styleOverlayMenu();
    rootView_->setNeedsDisplay();
}

ZVClientApplication::ZVLocalScreenMode ZVClientApplication::localScreenMode() const {
    ZVLocalScreenMode mode;
    auto screen = platform::mainScreen();
    if (!screen) return mode;
    // Before the window is on the display, the screen's own scale.
    double scale = screen->backingScale;
    if (auto backing = window_->backing()) scale = backing->backingScaleFactor();
    int64_t width = int64_t(std::lround(screen->frame.width * scale));
    int64_t height = int64_t(std::lround(screen->frame.height * scale));
    if (width >= 1 && height >= 1) {
        mode.width = width;
        mode.height = height;
    }
    // 0 for a screen that does not say, and never between 1 and 24.
    mode.refreshRate = screen->refreshRate <= 0 ? 0 : std::max(screen->refreshRate, 24);
    mode.dpi = std::clamp<int64_t>(std::llround(scale * 96), 96, 480);
    return mode;
}

// ----- window state ------------------------------------------------------------------------

void ZVClientApplication::releaseCapturedInput() {
    inputCapture_->releaseAllInput();
    if (inputCapture_->relativeMouse()) {
        inputCapture_->setRelativeMouse(false);
        if (auto backing = window_->backing()) backing->setRelativeMouseMode(false);
    }
}

void ZVClientApplication::applyLocalDpi(int64_t dpi) {
    policySetLocalDpi(dpi, nowMs());
    applyStreamSettings();
}

void ZVClientApplication::updatePointerCapture() {
    bool immersive = isImmersive(launch_.immersiveMode);
    inputCapture_->setCaptureReleaseShortcutEnabled(immersive || hostRelativeMouse_);
    bool active = window_->isKey() && rootView_->panel->hidden() && connectingView_->hidden() &&
                  !immersiveCaptureReleased_;
    bool relative = active && hostRelativeMouse_;
    bool confine = active && immersive;
    surface_->confinesPointer = confine;
    inputCapture_->setClampsToViewport(confine);
    surface_->updatePointerConfinement();
    if (relative != inputCapture_->relativeMouse()) {
        inputCapture_->setRelativeMouse(relative);
        if (auto backing = window_->backing()) backing->setRelativeMouseMode(relative);
    }
    updateWindowTitle();
}

void ZVClientApplication::updateWindowTitle() {
    const auto profile = inputCapture_->profile();
    auto binding = [&](size_t slot) { return profile.bindings[slot].displayText(); };
    std::optional<std::string> release;
    if (immersiveCaptureReleased_) {
        release = "Click to recapture";
    } else if (window_->isKey() && (isImmersive(launch_.immersiveMode) || hostRelativeMouse_)) {
        release = binding(ZVHotkeyProfile::releaseSlot) + " Release";
    }
    std::string hints = binding(ZVHotkeyProfile::fullscreenSlot) + " " + ZVI18n::localizedText("overlay.fullscreen") +
                        "  " + binding(ZVHotkeyProfile::disconnectSlot) + " " +
                        ZVI18n::localizedText("overlay.disconnect");
    if (release) hints += "  |  " + *release;
    window_->setTitle(composeWindowTitle(windowStatus_, hints));
}

void ZVClientApplication::applyHostPointer(bool relative, std::optional<std::pair<int64_t, int64_t>> position) {
    if (relative == hostRelativeMouse_) return;
    bool wasRelative = inputCapture_->relativeMouse();
    hostRelativeMouse_ = relative;
    if (!isImmersive(launch_.immersiveMode) && immersiveCaptureReleased_ && !relative) immersiveCaptureReleased_ = false;
    updatePointerCapture();
    bool applied = inputCapture_->relativeMouse();
    if (wasRelative && !applied && window_->isKey() && position) {
        auto point = hostPointToView(double(position->first), double(position->second), inputCapture_->videoViewport());
        if (point) {
            if (auto backing = window_->backing()) backing->warpMouse(*point);
        }
    }
    if (!wasRelative && applied && window_->isKey()) {
        captureNotice_->show(*rootView_, rootView_->panel.get(),
                             inputCapture_->profile().bindings[ZVHotkeyProfile::releaseSlot].displayText() + " Release",
                             72, std::chrono::seconds(3), mainQueue_);
    }
    emitEventLine(std::string("{\"type\":\"host-pointer\",\"relative\":") + (relative ? "true" : "false") +
                  ",\"applied\":" + (applied ? "true" : "false") + "}");
}

void ZVClientApplication::setReconnectingIndicator(bool visible) {
    auto& pill = *rootView_->linkStatus;
    pill.text = ZVI18n::localizedText("overlay.reconnectingMedia");
    pill.setHidden(!visible);
    rootView_->layout();
    rootView_->setNeedsDisplay();
}

void ZVClientApplication::updateConnectingCard() {
    ZVConnectingCardDisplay display;
    bool accepted;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        display = connectingDisplay_;
        accepted = accepted_;
    }
    bool wasHidden = connectingView_->hidden();
    connectingView_->setFrame(ZVConnectingCardView::frameIn(rootView_->bounds()));
    connectingView_->update(display, accepted);
    if (wasHidden != connectingView_->hidden()) updatePointerCapture();
}

}  // namespace corvessa
