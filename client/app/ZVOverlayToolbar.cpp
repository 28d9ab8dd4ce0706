#include "client/app/ZVOverlayToolbar.h"

#include <algorithm>
#include <cstdlib>

#include "client/app/ZVI18n.h"
#include "client/app/ZVOverlayStyle.h"

namespace corvessa {

using platform::Rect;

const std::vector<int64_t>& bitratePresets() {
    static const std::vector<int64_t> presets{3,   5,   8,   10,  12,   15,   20,   25,   30,    40,    50,    60,    75,
                                              100, 125, 150, 200, 300, 500, 1000, 2500, 5000, 10000, 40000, 100000};
    return presets;
}

int64_t nearestRefreshRate(int64_t width, int64_t height, int64_t rate) {
    return nearestOfferedRefresh(width, height, rate);
}

std::optional<ZVResolutionPreference> resolutionChoice(int position) {
    if (position == 0) return ZVResolutionPreference::client();
    if (position == 1) return ZVResolutionPreference::host();
    const auto& presets = ZVStreamOptions::presets();
    if (position >= 2 && size_t(position - 2) < presets.size()) {
        const auto& preset = presets[size_t(position - 2)];
        return ZVResolutionPreference::fixed(preset.width, preset.height);
    }
    return std::nullopt;
}

ZVBitrateMenu bitrateMenuRows(const std::vector<int64_t>& presets, bool automatic, int64_t bitrate,
                              const std::string& automaticRowText) {
    ZVBitrateMenu menu;
    menu.rows.push_back({automaticRowText, 0, true});
    for (int64_t preset : presets) menu.rows.push_back({std::to_string(preset) + " Mbps", preset, false});
    if (automatic) return menu;
    auto found = std::find(presets.begin(), presets.end(), bitrate);
    if (found != presets.end()) {
        menu.selected = 1 + size_t(found - presets.begin());
    } else {
        // A manual rate that is not a preset gets a row of its own.
        menu.rows.push_back({std::to_string(bitrate) + " Mbps", bitrate, false});
        menu.selected = menu.rows.size() - 1;
    }
    return menu;
}

// ----- the toolbar -------------------------------------------------------------------------

namespace {

std::shared_ptr<platform::TextField> caption(const char* key, int tag) {
    auto label = std::make_shared<platform::TextField>();
    label->setText(ZVI18n::localizedText(key));
    label->font = overlayLabelFont();
    label->textColor = overlayText();
    label->setTag(tag);
    return label;
}

}  // namespace

ZVOverlayToolbar::ZVOverlayToolbar() {
    statsLabel = std::make_shared<platform::TextField>();
    statsLabel->setText(ZVI18n::localizedText("common.connecting"));
    statsLabel->font = overlayStatusFont();
    statsLabel->textColor = overlayText();
    statsLabel->alignment = platform::TextAlignment::center;
    disconnectButton = ZVOverlayButton::make(ZVI18n::localizedText("overlay.disconnect"));
    fullscreenButton = ZVOverlayButton::make(ZVI18n::localizedText("overlay.fullscreen"));
    audioButton = ZVOverlayButton::make(ZVI18n::localizedText("overlay.audio"));
    filesButton = ZVOverlayButton::make(ZVI18n::localizedText("overlay.fileTransfer"));
    kickButton = ZVOverlayButton::make(ZVI18n::localizedText("guests.kick"));
    remoteDisplayLabel = caption("overlay.remoteDisplay", kMainLabelTag);
    localDisplayLabel = caption("overlay.localDisplay", kMainLabelTag);
    resolutionLabel = caption("overlay.resolution", kMainLabelTag);
    refreshLabel = caption("overlay.refreshRate", kMainLabelTag);
    codecLabel = caption("overlay.codec", kMainLabelTag);
    decoderLabel = caption("overlay.decoder", kMainLabelTag);
    bitrateLabel = caption("overlay.bandwidth", kMainLabelTag);
    microphoneLabel = caption("overlay.microphone", kMainLabelTag);
    guestLabel = caption("guests.connectedDevices", kGuestLabelTag);
    for (auto* popUp : {&remoteDisplayPopup, &localDisplayPopup, &resolutionPopup, &refreshPopup, &codecPopup,
                        &decoderPopup, &bitratePopup, &microphonePopup, &guestPopup}) {
        *popUp = ZVOverlayPopUpButton::make();
    }
}

std::vector<std::shared_ptr<platform::View>> ZVOverlayToolbar::controls() const {
    return {statsLabel,       disconnectButton,   fullscreenButton, audioButton,        filesButton,
            remoteDisplayLabel, localDisplayLabel, resolutionLabel,  refreshLabel,       codecLabel,
            decoderLabel,     bitrateLabel,       microphoneLabel,  guestLabel,         remoteDisplayPopup,
            localDisplayPopup, resolutionPopup,   refreshPopup,     codecPopup,         decoderPopup,
            bitratePopup,     microphonePopup,    guestPopup,       kickButton};
}

void ZVOverlayToolbar::configureOverlayControls(platform::View& panel, const Actions& actions,
                                                const ZVStreamControlsView& view) {
    panel_ = &panel;
    disconnectButton->action = actions.disconnect;
    fullscreenButton->action = actions.toggleFullscreen;
    audioButton->action = actions.toggleAudio;
    filesButton->action = actions.showFilePanel;
    remoteDisplayPopup->action = actions.selectRemoteDisplay;
    localDisplayPopup->action = actions.selectLocalDisplay;
    resolutionPopup->action = actions.selectResolution;
    refreshPopup->action = actions.selectRefresh;
    codecPopup->action = actions.selectCodec;
    bitratePopup->action = actions.selectBitrate;
    microphonePopup->action = actions.selectMicrophone;
    kickButton->action = actions.kickGuest;
    for (const auto& control : controls()) panel.addSubview(control);
    decoderPopup->setEnabled(false);
    microphonePopup->setEnabled(true);

    // y counts up from the panel's bottom edge.
    statsLabel->setFrame(Rect{24, 366, 672, 24});
    double buttonX[] = {24, 189, 354, 519};
    std::shared_ptr<ZVOverlayButton> buttons[] = {disconnectButton, fullscreenButton, audioButton, filesButton};
    for (size_t i = 0; i < 4; ++i) buttons[i]->setFrame(Rect{buttonX[i], 312, 153, 38});
    struct Row {
        std::shared_ptr<platform::TextField> leftLabel, rightLabel;
        std::shared_ptr<ZVOverlayPopUpButton> leftPopUp, rightPopUp;
        double labelY, popUpY;
    };
    const Row rows[] = {
        {remoteDisplayLabel, localDisplayLabel, remoteDisplayPopup, localDisplayPopup, 276, 244},
        {resolutionLabel, refreshLabel, resolutionPopup, refreshPopup, 204, 172},
        {codecLabel, decoderLabel, codecPopup, decoderPopup, 132, 100},
        {bitrateLabel, microphoneLabel, bitratePopup, microphonePopup, 60, 28},
    };
    for (const auto& row : rows) {
        row.leftLabel->setFrame(Rect{24, row.labelY, 330, 20});
        row.rightLabel->setFrame(Rect{366, row.labelY, 330, 20});
        row.leftPopUp->setFrame(Rect{24, row.popUpY, 330, 28});
        row.rightPopUp->setFrame(Rect{366, row.popUpY, 330, 28});
    }
    guestLabel->setFrame(Rect{24, 60, 470, 20});
    guestPopup->setFrame(Rect{24, 28, 470, 28});
    kickButton->setFrame(Rect{506, 26, 190, 32});

    fillFixedMenus();
    fillLocalDisplays(0);
    remoteDisplayPopup->removeAllItems();
    remoteDisplayPopup->addItem(ZVI18n::localizedText("overlay.detectingRemoteDisplays"));
    updateStreamControls(view, true, false);
    setGuestSectionVisible(false);
    for (auto* popUp : {&remoteDisplayPopup, &localDisplayPopup, &resolutionPopup, &refreshPopup, &codecPopup,
                        &decoderPopup, &bitratePopup, &microphonePopup, &guestPopup}) {
        (*popUp)->styleOverlayMenu();
    }
}

void ZVOverlayToolbar::fillFixedMenus() {
    int resolution = resolutionPopup->indexOfSelectedItem();
    resolutionPopup->removeAllItems();
    resolutionPopup->addItem(ZVI18n::localizedText("settings.matchClientResolution"));
    resolutionPopup->addItem(ZVI18n::localizedText("settings.keepHostResolution"));
    for (const auto& preset : ZVStreamOptions::presets()) resolutionPopup->addItem(preset.label);
    resolutionPopup->selectItemAtIndex(std::max(resolution, 0));

    int codec = codecPopup->indexOfSelectedItem();
    codecPopup->removeAllItems();
    codecPopup->addItem("H.265 / HEVC");
    codecPopup->addItem("H.264");
    codecPopup->addItem(ZVI18n::localizedText("settings.preferHevc"));
    codecPopup->selectItemAtIndex(std::max(codec, 0));

    decoderPopup->removeAllItems();
    decoderPopup->addItem(ZVI18n::localizedText("settings.decoderHardware") + " (VideoToolbox)");
}

void ZVOverlayToolbar::fillLocalDisplays(size_t current) {
    localDisplayPopup->removeAllItems();
    size_t number = 0;
    for (const auto& screen : platform::screens()) {
        ++number;
        localDisplayPopup->addItem(ZVI18n::localizedText("overlay.localDisplay") + " " + std::to_string(number) +
                                   " - " + std::to_string(int64_t(screen.frame.width)) + " x " +
                                   std::to_string(int64_t(screen.frame.height)));
    }
    localDisplayPopup->selectItemAtIndex(current < number ? int(current) : 0);
}

bool ZVOverlayToolbar::updateStreamControls(const ZVStreamControlsView& view, bool force, bool menuTracking) {
    if (!force) {
        if (appliedControlsView == view) return false;
        // An open menu is never rebuilt under the user; the view shows at a later tick.
        if (menuTracking) return false;
    }
    appliedControlsView = view;

    if (view.resolutionMode == "client") {
        resolutionPopup->selectItemAtIndex(0);
    } else if (view.resolutionMode == "host") {
        resolutionPopup->selectItemAtIndex(1);
    } else {
        const auto& presets = ZVStreamOptions::presets();
        auto found = std::find_if(presets.begin(), presets.end(), [&](const auto& preset) {
            return preset.width == view.width && preset.height == view.height;
        });
        if (found != presets.end()) resolutionPopup->selectItemAtIndex(2 + int(found - presets.begin()));
    }

    refreshPopup->removeAllItems();
    auto rates = refreshRatesForResolution(view.width, view.height);
    for (int64_t rate : rates) refreshPopup->addItem(std::to_string(rate) + " Hz");
    auto offered = std::find(rates.begin(), rates.end(), view.refreshRate);
    if (offered != rates.end()) {
        refreshPopup->selectItemAtIndex(int(offered - rates.begin()));
    } else {
        refreshPopup->addItem(std::to_string(view.refreshRate) + " Hz (native)");
        refreshPopup->selectItemAtIndex(int(refreshPopup->numberOfItems()) - 1);
    }

    if (view.codecFallback) {
        codecPopup->selectItemAtIndex(1);
    } else {
        codecPopup->selectItemAtIndex(view.codecChoice == 1 ? 0 : view.codecChoice == 0 ? 1 : 2);
    }

    std::string automaticText =
        view.automaticBitrate
            ? ZVI18n::localizedText("overlay.bitrateAutomaticNow", {{"bitrate", std::to_string(view.bitrate)}})
            : ZVI18n::localizedText("windowsUi.automaticRecommendedBitrate",
                                    {{"bitrate", std::to_string(view.recommendedBitrate)}});
    auto bitrates = bitrateMenuRows(bitratePresets(), view.automaticBitrate, view.bitrate, automaticText);
    bitratePopup->removeAllItems();
    for (const auto& row : bitrates.rows) {
        bitratePopup->addItem(row.title, row.automatic ? std::nullopt : std::optional<int64_t>(row.value));
    }
    bitratePopup->selectItemAtIndex(int(bitrates.selected));
    if (panel_) panel_->setNeedsDisplay();
    return true;
}

void ZVOverlayToolbar::setGuestSectionVisible(bool visible) {
    if (visible != guestSectionVisible && panel_) {
        double shift = visible ? kGuestRowShift : -kGuestRowShift;
        for (const auto& view : panel_->subviews()) {
            bool moves = view->tag() == kMainLabelTag || view == statsLabel || view == disconnectButton ||
                         view == fullscreenButton || view == audioButton || view == filesButton ||
                         view == remoteDisplayPopup || view == localDisplayPopup || view == resolutionPopup ||
                         view == refreshPopup || view == codecPopup || view == decoderPopup || view == bitratePopup ||
                         view == microphonePopup;
            if (!moves) continue;
            Rect frame = view->frame();
            frame.y += shift;
            view->setFrame(frame);
        }
    }
    guestSectionVisible = visible;
    guestPopup->setHidden(!visible);
    kickButton->setHidden(!visible);
    if (panel_) {
        for (const auto& view : panel_->subviews()) {
            if (view->tag() == kGuestLabelTag) view->setHidden(!visible);
        }
        Rect frame = panel_->frame();
        frame.height = visible ? kPanelHeightWithGuests : kPanelHeight;
        panel_->setFrame(frame);
        panel_->setNeedsDisplay();
    }
}

void ZVOverlayToolbar::applyLocalizedTexts(bool fullScreen, bool audioMuted) {
    disconnectButton->setTitle(ZVI18n::localizedText("overlay.disconnect"));
    fullscreenButton->setTitle(ZVI18n::localizedText(fullScreen ? "overlay.windowed" : "overlay.fullscreen"));
    audioButton->setTitle(ZVI18n::localizedText(audioMuted ? "overlay.muted" : "overlay.audio"));
    filesButton->setTitle(ZVI18n::localizedText("overlay.fileTransfer"));
    kickButton->setTitle(ZVI18n::localizedText("guests.kick"));
    remoteDisplayLabel->setText(ZVI18n::localizedText("overlay.remoteDisplay"));
    localDisplayLabel->setText(ZVI18n::localizedText("overlay.localDisplay"));
    resolutionLabel->setText(ZVI18n::localizedText("overlay.resolution"));
    refreshLabel->setText(ZVI18n::localizedText("overlay.refreshRate"));
    codecLabel->setText(ZVI18n::localizedText("overlay.codec"));
    decoderLabel->setText(ZVI18n::localizedText("overlay.decoder"));
    bitrateLabel->setText(ZVI18n::localizedText("overlay.bandwidth"));
    guestLabel->setText(ZVI18n::localizedText("guests.connectedDevices"));
    fillFixedMenus();
    int local = localDisplayPopup->indexOfSelectedItem();
    fillLocalDisplays(local >= 0 ? size_t(local) : 0);
    // The bitrate menu's automatic row is a catalogue text too.
    if (appliedControlsView) updateStreamControls(*appliedControlsView, true, false);
    for (auto* popUp : {&remoteDisplayPopup, &localDisplayPopup, &resolutionPopup, &refreshPopup, &codecPopup,
                        &decoderPopup, &bitratePopup, &microphonePopup, &guestPopup}) {
        (*popUp)->styleOverlayMenu();
    }
}

}  // namespace corvessa
