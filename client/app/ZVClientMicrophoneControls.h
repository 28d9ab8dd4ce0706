#pragma once
// What the controller shows of the microphone and how it reacts to the host: the microphone
// menu, the status line, the effect of each capture state, the host's bridge status (message
// kind 39) and its default-input status (kind 48, or inside the bridge status). Main queue only;
// the application carries out the effects it reports (capture stop and start, events).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/ZVDesktopSessionFeatures.h"
#include "client/media/ZVMicrophoneCapture.h"

namespace corvessa {

// One row of the microphone menu: a position to choose, a separator, or an action item whose
// `action` names what it does ("get-vb-cable", "vb-cable-licensing", "retry-vb-cable").
struct ZVMicrophoneMenuItem {
    std::string title;
    std::string action;
    bool separator = false;
    friend bool operator==(const ZVMicrophoneMenuItem&, const ZVMicrophoneMenuItem&) = default;
};

// Everything the overlay's microphone menu and the controls beside it show.
struct ZVMicrophoneControlsView {
    std::vector<ZVMicrophoneMenuItem> items;
    size_t selected = 0;
    bool microphoneEnabled = false;
    std::string label;       // "Microphone passthrough — <status>"
    std::string toolTip;     // the menu's tool tip: the status text
    bool filesEnabled = false;
    std::string filesToolTip;
    bool refreshEnabled = false;
    std::string refreshToolTip;
};

class ZVClientMicrophoneControls {
public:
    using Localize = std::function<std::string(std::string_view key)>;

    static constexpr std::string_view kGetCableAddress = "https://vb-audio.com/Cable/";
    static constexpr std::string_view kLicensingAddress = "https://vb-audio.com/Services/licensing.htm";

    ZVClientMicrophoneControls(std::vector<std::string> displayNames, bool peerIsLinux);

    // State (main queue).
    bool probePending = false;    // a microphone is chosen and the bridge's state is being found out
    bool bridgeMissing = false;   // the host's bridge is known to be missing or unavailable
    bool hostMissing = false;     // the host reported a missing bridge with a reason: capture stays off
    std::string statusKey = "common.disabled";
    std::optional<std::string> defaultStatusKey;

    void applyCaptureState(ZVMicrophoneCaptureState state, int64_t selection);

    // The menu rows: "Disabled", the default microphone, every device, then the bridge actions
    // while the bridge is missing (not for a Linux host).
    std::vector<ZVMicrophoneMenuItem> menuItems(const Localize& localize) const;
    // The status line's catalogue key for the session's features.
    std::string currentStatusKey(const ZVDesktopSessionFeatures& features) const;
    ZVMicrophoneControlsView view(const ZVDesktopSessionFeatures& features, int64_t selection,
                                  const Localize& localize) const;

    // The host's bridge status; the application stops capture, applies the selection again,
    // writes the event and applies the default-input status, in that order, as told.
    struct BridgeOutcome {
        bool stopCapture = false;
        bool applySelection = false;
        std::optional<std::string> event;
        std::optional<std::string> defaultInputStatus;
    };
    BridgeOutcome applyBridgeStatus(std::string_view text, bool captureActive, int64_t selection);

    // The host's default-input status; gives the "microphone-default" event.
    std::string applyDefaultStatus(std::string_view text);

    // What choosing a menu row does.
    struct Choice {
        std::optional<int64_t> selection;        // a device row: the new selection
        std::optional<std::string> openAddress;  // a web page to open
        bool requestProbe = false;               // ask the host to look for its cable again
        bool applySelection = false;
    };
    Choice choose(size_t position, const Localize& localize);

    const std::vector<std::string>& displayNames() const { return displayNames_; }

private:
    const std::vector<std::string> displayNames_;
    const bool peerIsLinux_;
};

}  // namespace corvessa
