// What the controller shows of the microphone and how it answers the host's bridge reports.
#include "client/app/ZVClientMicrophoneControls.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvessa {
namespace {

using State = ZVMicrophoneCaptureState;
using nlohmann::json;

std::string key(std::string_view k) { return std::string("<").append(k).append(">"); }

const ZVDesktopSessionFeatures kMicrophone{ZVDesktopSessionFeatures::microphone, 60, ZVDesktopSessionFeatures::granted};

TEST(ClientMicrophoneControls, CaptureStatesSetTheStatus) {
    struct Case {
        State state;
        int64_t selection;
        bool hostMissing;
        std::string statusKey;
        bool probePending;
        bool bridgeMissing;
    };
    const Case cases[] = {
        {State::disabled, 0, true, "common.disabled", false, false},
        {State::disabled, 2, true, "common.disabled", false, true},
        {State::disabled, 2, false, "common.disabled", false, false},
        {State::requesting, 2, false, "overlay.microphoneConnecting", true, false},
        {State::capturing, 2, false, "overlay.microphoneConnecting", true, false},
        {State::denied, 2, false, "overlay.microphoneUnavailable", false, false},
        {State::unavailable, 2, false, "overlay.microphoneUnavailable", false, false},
        {State::failed, 2, false, "overlay.microphoneCaptureFailed", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(microphoneCaptureStateName(c.state)) + " " + std::to_string(c.selection));
        ZVClientMicrophoneControls controls({}, false);
        controls.probePending = true;
        controls.hostMissing = c.hostMissing;
        controls.applyCaptureState(c.state, c.selection);
        EXPECT_EQ(controls.statusKey, c.statusKey);
        EXPECT_EQ(controls.probePending, c.probePending);
        EXPECT_EQ(controls.bridgeMissing, c.bridgeMissing);
    }
}

TEST(ClientMicrophoneControls, TheHostsBridgeStatus) {
    struct Case {
        std::string text;
        bool hostMissingBefore;
        bool captureActive;
        std::optional<json> event;
        bool stopCapture;
        bool applySelection;
        std::optional<std::string> defaultStatus;
        std::string statusKey;
        bool hostMissingAfter;
        bool bridgeMissing;
    };
    const Case cases[] = {
        {"ready|coreaudio-vb-cable|CABLE", false, true,
         json::parse(R"({"type":"microphone-bridge","status":"ready","backend":"coreaudio-vb-cable","reason":""})"), false,
         false, std::nullopt, "overlay.microphoneReady", false, false},
        // The bridge is back after a missing report: capture starts again.
        {"ready|coreaudio-vb-cable|CABLE|active", true, false,
         json::parse(R"({"type":"microphone-bridge","status":"ready","backend":"coreaudio-vb-cable","reason":""})"), false,
         true, "active", "overlay.microphoneReady", false, false},
        {"unavailable|coreaudio-vb-cable|none||no-virtual-sink", false, true,
         json::parse(R"({"type":"microphone-bridge","status":"unavailable","backend":"coreaudio-vb-cable","reason":"no-virtual-sink"})"),
         true, false, std::nullopt, "overlay.microphoneBridgeMissing", true, true},
        {"unavailable|coreaudio-vb-cable|none|restored", false, true,
         json::parse(R"({"type":"microphone-bridge","status":"unavailable","backend":"coreaudio-vb-cable","reason":""})"),
         false, false, "restored", "overlay.microphoneBridgeMissing", false, true},
        // Anything that does not parse marks the bridge missing, silently.
        {"ready|coreaudio-vb-cable|CABLE||sink-failed", false, true, std::nullopt, false, false, std::nullopt,
         "overlay.microphoneBridgeMissing", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ZVClientMicrophoneControls controls({}, false);
        controls.probePending = true;
        controls.hostMissing = c.hostMissingBefore;
        auto outcome = controls.applyBridgeStatus(c.text, c.captureActive, 2);
        EXPECT_EQ(outcome.event ? std::optional<json>(json::parse(*outcome.event)) : std::nullopt, c.event);
        EXPECT_EQ(outcome.stopCapture, c.stopCapture);
        EXPECT_EQ(outcome.applySelection, c.applySelection);
        EXPECT_EQ(outcome.defaultInputStatus, c.defaultStatus);
        EXPECT_EQ(controls.statusKey, c.statusKey);
        EXPECT_EQ(controls.hostMissing, c.hostMissingAfter);
        EXPECT_EQ(controls.bridgeMissing, c.bridgeMissing);
        EXPECT_FALSE(controls.probePending);
    }
}

TEST(ClientMicrophoneControls, DefaultInputStatusAndTheStatusLine) {
    struct Case {
        std::string text;
        std::string key;
        std::string status;
    };
    const Case cases[] = {{"active", "overlay.microphoneReadyDefault", "active"},
                          {"restored", "overlay.microphoneDefaultRestored", "restored"},
                          {"user-overridden", "overlay.microphoneUserOverride", "user-overridden"},
                          {"unavailable", "overlay.microphoneDefaultUnavailable", "unavailable"},
                          {"anything", "overlay.microphoneDefaultUnavailable", "unavailable"}};
    for (const auto& c : cases) {
        ZVClientMicrophoneControls controls({}, false);
        EXPECT_EQ(json::parse(controls.applyDefaultStatus(c.text)),
                  json({{"type", "microphone-default"}, {"status", c.status}}));
        EXPECT_EQ(controls.defaultStatusKey, c.key);
        // The default input's status wins in the status line.
        controls.probePending = true;
        EXPECT_EQ(controls.currentStatusKey(kMicrophone), c.key);
    }

    struct Line {
        const char* what;
        ZVDesktopSessionFeatures features;
        bool probePending;
        bool bridgeMissing;
        bool linux;
        std::string key;
    };
    const Line lines[] = {
        {"connecting", kMicrophone, true, true, false, "overlay.microphoneConnecting"},
        {"bridge missing", kMicrophone, false, true, false, "overlay.microphoneBridgeMissing"},
        {"bridge missing on a Linux host", kMicrophone, false, true, true, "overlay.microphoneHostUnsupported"},
        {"the status key", kMicrophone, false, false, false, "overlay.microphoneReady"},
        {"features not declared", ZVDesktopSessionFeatures::defaults(), true, false, false, "feature.peerUndeclared"},
        {"features unverified", {0, 60, ZVDesktopSessionFeatures::unverified}, false, false, false,
         "feature.invalidManifest"},
        {"microphone not granted", {ZVDesktopSessionFeatures::pauseVideo, 60, ZVDesktopSessionFeatures::granted}, false,
         false, false, "feature.peerUnsupported"},
    };
    for (const auto& l : lines) {
        SCOPED_TRACE(l.what);
        ZVClientMicrophoneControls controls({"USB"}, l.linux);
        controls.statusKey = "overlay.microphoneReady";
        controls.probePending = l.probePending;
        controls.bridgeMissing = l.bridgeMissing;
        EXPECT_EQ(controls.currentStatusKey(l.features), l.key);
        auto view = controls.view(l.features, 1, key);
        EXPECT_EQ(view.label, "<overlay.microphone> \u2014 " + key(l.key));
        EXPECT_EQ(view.toolTip, key(l.key));
        EXPECT_EQ(view.microphoneEnabled, l.features.allows(ZVDesktopSessionFeatures::microphone));
    }
}

TEST(ClientMicrophoneControls, MenuRowsAndWhatChoosingThemDoes) {
    ZVClientMicrophoneControls controls({"USB Mic", "USB Mic (2)"}, false);
    auto titles = [&] {
        std::vector<std::string> list;
        for (const auto& item : controls.menuItems(key)) list.push_back(item.separator ? "---" : item.title);
        return list;
    };
    EXPECT_EQ(titles(), (std::vector<std::string>{"<common.disabled>", "<settings.defaultMicrophone>", "USB Mic",
                                                  "USB Mic (2)"}));
    auto choice = controls.choose(3, key);
    EXPECT_EQ(choice.selection, std::optional<int64_t>(3));
    EXPECT_TRUE(choice.applySelection);
    EXPECT_TRUE(controls.probePending);
    choice = controls.choose(0, key);
    EXPECT_EQ(choice.selection, std::optional<int64_t>(0));
    EXPECT_FALSE(controls.probePending);
    EXPECT_EQ(controls.view(kMicrophone, 99, key).selected, 3u);  // kept inside the menu

    // With the bridge missing, the cable actions follow a separator.
    controls.bridgeMissing = true;
    EXPECT_EQ(titles(), (std::vector<std::string>{"<common.disabled>", "<settings.defaultMicrophone>", "USB Mic",
                                                  "USB Mic (2)", "---", "<settings.vbCableGet>",
                                                  "<settings.vbCableLicensing>", "<overlay.microphoneBridgeRetry>"}));
    EXPECT_EQ(controls.choose(5, key).openAddress, std::optional<std::string>(std::string(ZVClientMicrophoneControls::kGetCableAddress)));
    EXPECT_EQ(controls.choose(6, key).openAddress,
              std::optional<std::string>(std::string(ZVClientMicrophoneControls::kLicensingAddress)));
    EXPECT_FALSE(controls.choose(4, key).applySelection);  // the separator
    // Retrying asks the host to look again when it reported the cable missing.
    controls.hostMissing = true;
    choice = controls.choose(7, key);
    EXPECT_TRUE(choice.requestProbe);
    EXPECT_FALSE(choice.applySelection);
    EXPECT_TRUE(controls.probePending);
    EXPECT_FALSE(controls.bridgeMissing);
    controls.hostMissing = false;
    controls.bridgeMissing = true;
    choice = controls.choose(7, key);
    EXPECT_FALSE(choice.requestProbe);
    EXPECT_TRUE(choice.applySelection);

    // A Linux host has no cable to offer.
    ZVClientMicrophoneControls linux({"USB Mic"}, true);
    linux.bridgeMissing = true;
    EXPECT_EQ(linux.menuItems(key).size(), 3u);
}

}  // namespace
}  // namespace corvessa
