#include "client/app/ZVClientMicrophoneControls.h"

#include <algorithm>

#include "session/ZVMicrophoneBridgeStatus.h"
#include "common/EventLine.h"

namespace corvessa {

namespace {

std::string featureReasonKey(const ZVDesktopSessionFeatures& features) {
    switch (features.state) {
        case ZVDesktopSessionFeatures::undeclared: return "feature.peerUndeclared";
        case ZVDesktopSessionFeatures::unverified: return "feature.invalidManifest";
        default: return "feature.peerUnsupported";
    }
}

}  // namespace

ZVClientMicrophoneControls::ZVClientMicrophoneControls(std::vector<std::string> displayNames, bool peerIsLinux)
    : displayNames_(std::move(displayNames)), peerIsLinux_(peerIsLinux) {}

void ZVClientMicrophoneControls::applyCaptureState(ZVMicrophoneCaptureState state, int64_t selection) {
    switch (state) {
        case ZVMicrophoneCaptureState::disabled:
            statusKey = "common.disabled";
            probePending = false;
            bridgeMissing = selection != 0 && hostMissing;
            break;
        case ZVMicrophoneCaptureState::requesting:
        case ZVMicrophoneCaptureState::capturing:
            statusKey = "overlay.microphoneConnecting";
            break;
        case ZVMicrophoneCaptureState::denied:
        case ZVMicrophoneCaptureState::unavailable:
            statusKey = "overlay.microphoneUnavailable";
            probePending = false;
            break;
        case ZVMicrophoneCaptureState::failed:
            statusKey = "overlay.microphoneCaptureFailed";
            probePending = false;
            break;
    }
}

std::vector<ZVMicrophoneMenuItem> ZVClientMicrophoneControls::menuItems(const Localize& localize) const {
    std::vector<ZVMicrophoneMenuItem> items;
    items.push_back({localize("common.disabled"), "", false});
    items.push_back({localize("settings.defaultMicrophone"), "", false});
    for (const auto& name : displayNames_) items.push_back({name, "", false});
    if (bridgeMissing && !peerIsLinux_) {
        items.push_back({"", "", true});
        items.push_back({localize("settings.vbCableGet"), "get-vb-cable", false});
        items.push_back({localize("settings.vbCableLicensing"), "vb-cable-licensing", false});
        items.push_back({localize("overlay.microphoneBridgeRetry"), "retry-vb-cable", false});
    }
    return items;
}

std::string ZVClientMicrophoneControls::currentStatusKey(const ZVDesktopSessionFeatures& features) const {
    if (!features.allows(ZVDesktopSessionFeatures::microphone)) return featureReasonKey(features);
    std::string key = statusKey;
    if (probePending) {
        key = "overlay.microphoneConnecting";
    } else if (bridgeMissing) {
        key = peerIsLinux_ ? "overlay.microphoneHostUnsupported" : "overlay.microphoneBridgeMissing";
    }
    return defaultStatusKey ? *defaultStatusKey : key;
}

ZVMicrophoneControlsView ZVClientMicrophoneControls::view(const ZVDesktopSessionFeatures& features, int64_t selection,
                                                          const Localize& localize) const {
    ZVMicrophoneControlsView view;
    view.items = menuItems(localize);
    view.selected = size_t(std::clamp<int64_t>(selection, 0, int64_t(view.items.size()) - 1));
    std::string reason = localize(featureReasonKey(features));
    view.microphoneEnabled = features.allows(ZVDesktopSessionFeatures::microphone);
    view.filesEnabled = features.allows(ZVDesktopSessionFeatures::controllerFiles);
    view.filesToolTip = view.filesEnabled ? "" : reason;
    view.refreshEnabled = features.allows(ZVDesktopSessionFeatures::highFrameRate);
    view.refreshToolTip = view.refreshEnabled ? "" : reason;
    std::string status = localize(currentStatusKey(features));
    view.label = localize("overlay.microphone") + " \u2014 " + status;
    view.toolTip = status;
    return view;
}

ZVClientMicrophoneControls::BridgeOutcome ZVClientMicrophoneControls::applyBridgeStatus(std::string_view text,
                                                                                         bool captureActive,
                                                                                         int64_t selection) {
    BridgeOutcome outcome;
    probePending = false;
    auto status = parseMicrophoneBridgeStatus(text);
    if (!status) {
        bridgeMissing = true;
        statusKey = "overlay.microphoneBridgeMissing";
        return outcome;
    }
    if (status->missingReason) {
        hostMissing = true;
        bridgeMissing = true;
        statusKey = "overlay.microphoneBridgeMissing";
        outcome.stopCapture = captureActive;
    } else if (!status->ready) {
        bridgeMissing = true;
        statusKey = "overlay.microphoneBridgeMissing";
    } else {
        bool wasMissing = hostMissing;
        hostMissing = false;
        bridgeMissing = false;
        statusKey = "overlay.microphoneReady";
        // Capture starts again now that the bridge is back.
        outcome.applySelection = !captureActive && selection != 0 && wasMissing;
    }
    outcome.event = "{\"type\":\"microphone-bridge\",\"status\":\"" + std::string(status->ready ? "ready" : "unavailable") +
                    "\",\"backend\":" + jsonStringLiteral(status->backend) +
                    ",\"reason\":" + jsonStringLiteral(status->missingReason.value_or("")) + "}";
    outcome.defaultInputStatus = status->defaultInputStatus;
    return outcome;
}

std::string ZVClientMicrophoneControls::applyDefaultStatus(std::string_view text) {
    std::string_view key = "overlay.microphoneDefaultUnavailable";
    std::string_view name = "unavailable";
    if (text == "active") {
        key = "overlay.microphoneReadyDefault";
        name = "active";
    } else if (text == "restored") {
        key = "overlay.microphoneDefaultRestored";
        name = "restored";
    } else if (text == "user-overridden") {
        key = "overlay.microphoneUserOverride";
        name = "user-overridden";
    }
    defaultStatusKey = std::string(key);
    return "{\"type\":\"microphone-default\",\"status\":\"" + std::string(name) + "\"}";
}

ZVClientMicrophoneControls::Choice ZVClientMicrophoneControls::choose(size_t position, const Localize& localize) {
    Choice choice;
    auto items = menuItems(localize);
    if (position >= items.size() || items[position].separator) return choice;
    const std::string& action = items[position].action;
    if (action == "get-vb-cable") {
        choice.openAddress = std::string(kGetCableAddress);
    } else if (action == "vb-cable-licensing") {
        choice.openAddress = std::string(kLicensingAddress);
    } else if (action == "retry-vb-cable") {
        probePending = true;
        bridgeMissing = false;
        if (hostMissing) {
            choice.requestProbe = true;
        } else {
            choice.applySelection = true;
        }
    } else if (action.empty()) {
        choice.selection = int64_t(position);
        probePending = position >= 1;
        bridgeMissing = false;
        choice.applySelection = true;
    }
    return choice;
}

}  // namespace corvessa
