#pragma once
// The overlay panel's controls: the statistics line, the four main buttons, the stream, display,
// codec, decoder, bandwidth and microphone menus with their captions, and the guest row. It lays
// them out, fills the menus from the stream's current settings and keeps them in step, and hands
// each use of a control to the action the application installed. Main queue only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/app/ZVOverlayButton.h"
#include "client/media/ZVStreamPolicy.h"
#include "client/media/ZVStreamSettings.h"
#include "platform/Controls.h"

namespace corvessa {

// What the menus show of the stream: the stream policy's current view.
struct ZVStreamControlsView {
    std::string resolutionMode = "host";  // "client", "host" or "custom"
    int64_t width = 0;
    int64_t height = 0;
    int64_t refreshRate = 60;
    int codecChoice = 2;  // 0 h264, 1 hevc, 2 auto
    bool codecFallback = false;
    bool automaticBitrate = true;
    int64_t bitrate = 0;
    int64_t recommendedBitrate = 0;
    bool operator==(const ZVStreamControlsView&) const = default;
};

// The fixed rows of the resolution menu, from position 2, are the stream policy's presets
// (ZVStreamOptions::presets).
// Mbit/s, in menu order after the automatic row.
const std::vector<int64_t>& bitratePresets();
// The refresh rates offered for a display mode are the stream policy's
// (refreshRatesForResolution, client/media/ZVStreamPolicy.h).
// The offered rate nearest to `rate` for the mode (the lower one on a tie).
int64_t nearestRefreshRate(int64_t width, int64_t height, int64_t rate);
// The resolution menu's position as a choice: 0 this display, 1 the remote's, 2... a preset;
// none for any other position.
std::optional<ZVResolutionPreference> resolutionChoice(int position);

struct ZVBitrateMenuRow {
    std::string title;
    int64_t value = 0;
    bool automatic = false;
};
struct ZVBitrateMenu {
    std::vector<ZVBitrateMenuRow> rows;
    size_t selected = 0;
};
ZVBitrateMenu bitrateMenuRows(const std::vector<int64_t>& presets, bool automatic, int64_t bitrate,
                              const std::string& automaticRowText);

class ZVOverlayToolbar {
public:
    static constexpr double kPanelWidth = 720;
    static constexpr double kPanelHeight = 400;
    static constexpr double kPanelHeightWithGuests = 478;
    static constexpr double kGuestRowShift = 78;
    static constexpr int kMainLabelTag = 700;
    static constexpr int kGuestLabelTag = 701;

    // What each control does.
    struct Actions {
        std::function<void()> disconnect;
        std::function<void()> toggleFullscreen;
        std::function<void()> toggleAudio;
        std::function<void()> showFilePanel;
        std::function<void()> selectRemoteDisplay;
        std::function<void()> selectLocalDisplay;
        std::function<void()> selectResolution;
        std::function<void()> selectRefresh;
        std::function<void()> selectCodec;
        std::function<void()> selectBitrate;
        std::function<void()> selectMicrophone;
        std::function<void()> kickGuest;
    };

    // The controls with their catalogue texts, not yet placed.
    ZVOverlayToolbar();

    std::shared_ptr<platform::TextField> statsLabel;
    std::shared_ptr<ZVOverlayButton> disconnectButton, fullscreenButton, audioButton, filesButton, kickButton;
    std::shared_ptr<platform::TextField> remoteDisplayLabel, localDisplayLabel, resolutionLabel, refreshLabel,
        codecLabel, decoderLabel, bitrateLabel, microphoneLabel, guestLabel;
    std::shared_ptr<ZVOverlayPopUpButton> remoteDisplayPopup, localDisplayPopup, resolutionPopup, refreshPopup,
        codecPopup, decoderPopup, bitratePopup, microphonePopup, guestPopup;
    bool guestSectionVisible = false;
    std::optional<ZVStreamControlsView> appliedControlsView;

    // Connects the controls to their actions, puts them into `panel` and lays them out, fills
    // the fixed menus, shows the view forced and hides the guest row.
    void configureOverlayControls(platform::View& panel, const Actions& actions, const ZVStreamControlsView& view);
    // Shows the view in the menus unless it is the one shown (without `force`) or a menu is
    // open (`menuTracking`: nothing is recorded then). Answers whether the menus changed.
    bool updateStreamControls(const ZVStreamControlsView& view, bool force, bool menuTracking);
    // Moves the rest up or down by 78 points when the row appears or goes and sizes the panel;
    // the caller lays out the root view again.
    void setGuestSectionVisible(bool visible);
    // The texts of the controls and fixed menus again, in the catalogue's current language.
    void applyLocalizedTexts(bool fullScreen, bool audioMuted);
    // Fills the local display menu from the screens, selecting `current` (0 when out of range).
    void fillLocalDisplays(size_t current);

    // Every control of the panel, in the order they are added to it.
    std::vector<std::shared_ptr<platform::View>> controls() const;

private:
    void fillFixedMenus();
    platform::View* panel_ = nullptr;
};

}  // namespace corvessa
