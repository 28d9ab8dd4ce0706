// What a person sees and does in the session window of the real controller program on a private
// Xvfb display: the connecting card until the first frame, the title with its shortcut hints,
// the glyph, the overlay panel with its buttons and menus in English and Chinese, and what each
// control does, seen by the parent (events) or by the host (requests).
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/app/ZVOverlayStyle.h"
#include "peerlink/ZVDatagramFormat.h"
#include "support/ChildProcess.h"
#include "support/RepeatingStream.h"
#include "support/ScreenCapture.h"
#include "support/StreamingTestHost.h"
#include "support/TestVideoClip.h"
#include "support/XvfbServer.h"


namespace corvessa {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::RgbImage;
using testing::StreamingTestHost;

constexpr int kWidth = 640;
constexpr int kHeight = 360;
const char* kTitle = "Corvessa";

// Where things are in the window's pixels (from its top-left corner), for a window of a given
// width: the glyph (54 x 54) centred 14 below the top, the panel (720 wide) centred 8 below it.
struct Box {
    int x, y, width, height;
    int centreX() const { return x + width / 2; }
    int centreY() const { return y + height / 2; }
};
struct Layout {
    int windowWidth;
    bool guests = false;  // the guest row shows: the panel is 78 points taller, the rest moved up
    int panelHeight() const { return guests ? 478 : 400; }
    int shift() const { return guests ? 78 : 0; }
    Box glyph() const { return Box{(windowWidth - 54) / 2, 14, 54, 54}; }
    // A control's frame in panel coordinates (y up from the panel's bottom).
    Box inPanel(double x, double y, double width, double height) const {
        return Box{(windowWidth - 720) / 2 + int(x), 14 + 54 + 8 + int(panelHeight() - y - height), int(width),
                   int(height)};
    }
    // One of the controls above the guest row.
    Box main(double x, double y, double width, double height) const { return inPanel(x, y + shift(), width, height); }
    Box panel() const { return inPanel(0, 0, 720, panelHeight()); }
    Box disconnectButton() const { return main(24, 312, 153, 38); }
    Box fullscreenButton() const { return main(189, 312, 153, 38); }
    Box audioButton() const { return main(354, 312, 153, 38); }
    Box remoteDisplayPopUp() const { return main(24, 244, 330, 28); }
    Box resolutionPopUp() const { return main(24, 172, 330, 28); }
    Box refreshPopUp() const { return main(366, 172, 330, 28); }
    Box codecPopUp() const { return main(24, 100, 330, 28); }
    Box bitratePopUp() const { return main(24, 28, 330, 28); }
    Box microphonePopUp() const { return main(366, 28, 330, 28); }
    Box kickButton() const { return inPanel(506, 26, 190, 32); }
};

std::string hex(std::string_view text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool sameColour(const uint8_t* pixel, const platform::Color& colour, int tolerance = 3) {
    auto near = [&](uint8_t value, double component) { return std::abs(int(value) - int(std::lround(component * 255))) <= tolerance; };
    return near(pixel[0], colour.red) && near(pixel[1], colour.green) && near(pixel[2], colour.blue);
}

template <typename Condition>
std::optional<RgbImage> screenshotWhen(const std::string& display, Condition condition, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<RgbImage> last;
    while (std::chrono::steady_clock::now() < deadline) {
        last = testing::captureWindow(display, kTitle);
        if (last && condition(*last)) return last;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

double textLikeness(const RgbImage& shot, Box box, const std::string& text, const platform::Font& font,
                    const platform::Color& colour, const platform::Color& background) {
    return testing::textLikeness(shot, box.x, box.y, box.width, box.height, text, font, colour, background);
}

// Saves what the display shows when CORVESSA_SCREENSHOT_DIR names a folder (for a person to look at).
void keepScreenshot(const std::string& display, const std::string& name) {
    const char* folder = std::getenv("CORVESSA_SCREENSHOT_DIR");
    if (!folder) return;
    std::string command = std::string(CORVESSA_SOURCE_DIR) + "/scripts/screenshot.py " + display + " " + folder + "/" + name + ".png";
    (void)std::system(command.c_str());
}

class OverlayWindow : public ::testing::Test {
protected:
    void SetUp() override {
        xvfb = testing::XvfbServer::start();
        if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
        clip = testing::makeTestClip(ZVVideoCodec::h264, kWidth, kHeight, 7, 6);
        ASSERT_TRUE(clip);
        ChildProcess::Options options;
        options.environment["DISPLAY"] = xvfb->display();
        options.environment["SDL_RENDER_DRIVER"] = "software";
        options.environment["SDL_FRAMEBUFFER_ACCELERATION"] = "0";
        // Every feature granted, the microphone among them.
        auto arguments = testing::controllerSessionArguments(host.port(), host.key());
        arguments.push_back("-");
        arguments.push_back("features1:req-7:" + std::to_string(0xFBF) + ":60:2");
        child = ChildProcess::spawn(CORVESSA_CLIENT_BIN, arguments, options);
        ASSERT_TRUE(child->waitForEvent("transport-connected")) << child->errorText();
    }

    // Streams the clip, as a host keeps streaming, until the controller writes the event.
    std::optional<std::string> streamUntil(std::string_view event) {
        testing::RepeatingStream live(host, *clip);
        return child->waitForEvent(event);
    }

    std::string display() const { return xvfb->display(); }

    // The streamed session, presented, with the window's layout.
    Layout presentSession() {
        EXPECT_TRUE(streamUntil("window-presented")) << child->errorText();
        // The window comes up once the stream has started; the display maps it a moment later.
        auto shot = testing::captureWindow(display(), kTitle);
        for (auto deadline = std::chrono::steady_clock::now() + 10s; !shot && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(20ms);
            shot = testing::captureWindow(display(), kTitle);
        }
        EXPECT_TRUE(shot);
        return Layout{shot ? shot->width : 0};
    }

    bool click(Box box) { return testing::clickInto(display(), kTitle, box.centreX(), box.centreY()); }
    bool keys(std::vector<std::string> names) {
        names.insert(names.begin(), "key");
        return testing::xdotool(display(), names);
    }
    // The pointer away from every widget, so none of them is drawn hovered.
    void pointerAway() { testing::movePointerInto(display(), kTitle, 5, 5); }

    // The next "session-settings" event, parsed.
    std::optional<nlohmann::json> settingsEvent() {
        auto event = child->waitForEvent("session-settings");
        if (!event) return std::nullopt;
        return nlohmann::json::parse(*event);
    }
    // A stream choice: the settings for the parent to keep (while the stream guard has the new
    // ones on probation, the last good ones), then the live ones, which show the choice. The
    // stream policy reports its new live view on its own before that.
    // An earlier choice's probation may end first and report its own pair: the pair whose live
    // settings show `shows` is the one this choice gave.
    std::optional<nlohmann::json> chosenSettings(const std::function<bool(const nlohmann::json&)>& shows) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto saved = settingsEvent();
            while (saved && (*saved)["persist"] == false) saved = settingsEvent();
            if (!saved) return std::nullopt;
            auto live = settingsEvent();
            if (!live) return std::nullopt;
            if ((*live)["persist"] == false && shows(*live)) return live;
        }
        return std::nullopt;
    }

    // The panel shows (or not) in a screenshot: its corner is in the panel's colour.
    std::optional<RgbImage> panelShown(const Layout& layout, bool shown) {
        Box panel = layout.panel();
        return screenshotWhen(display(), [&](const RgbImage& shot) {
            return sameColour(shot.at(panel.x + 10, panel.y + panel.height - 10), overlayBackground()) == shown;
        });
    }

    std::unique_ptr<testing::XvfbServer> xvfb;
    StreamingTestHost host;
    std::optional<testing::TestClip> clip;
    std::unique_ptr<ChildProcess> child;
};

TEST_F(OverlayWindow, ConnectingCardShowsWhileConnectingAndGoesWithTheFirstFrame) {
    ASSERT_TRUE(child->writeLine("ZV_CONNECTING 1 req-7 11 connecting " + hex("Office PC") + " 2 5 10.0.0.8:4000"));
    // The card: 520 x 280, centred, in the overlay's background, with its heading and route.
    auto card = screenshotWhen(display(), [](const RgbImage& shot) {
        return sameColour(shot.at(shot.width / 2, shot.height / 2), overlayBackground());
    });
    ASSERT_TRUE(card) << child->errorText();
    keepScreenshot(display(), "connecting-card");
    int left = (card->width - 520) / 2;
    int top = (card->height - 280) / 2;
    // Heading (28, H - 64, W - 56, 32) and route (28, H - 168, W - 56, 24), from the card's top-left.
    Box heading{left + 28, top + 32, 464, 32};
    Box route{left + 28, top + 144, 464, 24};
    auto leftAligned = [](Box box, const std::string& text, const platform::Font& font) {
        box.width = int(platform::textSize(text, font).width);
        return box;
    };
    std::string title = "Connecting to Office PC";
    EXPECT_GT(textLikeness(*card, leftAligned(heading, title, platform::Font::system(24, platform::FontWeight::semibold)),
                           title, platform::Font::system(24, platform::FontWeight::semibold), overlayText(),
                           overlayBackground()),
              25);
    std::string routeText = "Route 2 of 5 \xC2\xB7 10.0.0.8:4000";
    EXPECT_GT(textLikeness(*card, leftAligned(route, routeText, platform::Font::monospaced(13)), routeText,
                           platform::Font::monospaced(13), overlaySecondaryText(), overlayBackground()),
              25);
    // The cancel button's accent border at its left edge, halfway down: (W - 168, 24, 140, 32).
    EXPECT_TRUE(sameColour(card->at(left + 520 - 168, top + 280 - 24 - 16), overlayAccent(), 40));

    // The first presented frames take the card away and show the picture.
    ASSERT_TRUE(streamUntil("stream-presented")) << child->errorText();
    auto picture = screenshotWhen(display(), [](const RgbImage& shot) {
        return !sameColour(shot.at(shot.width / 2, shot.height / 2), overlayBackground(), 8);
    });
    EXPECT_TRUE(picture);
    child->sendSignal(SIGTERM);
    EXPECT_EQ(child->waitForExit(), 0) << child->errorText();
}

TEST_F(OverlayWindow, CancellingTheConnectingCardEndsTheSessionAsTheUsersChoice) {
    ASSERT_TRUE(child->writeLine("ZV_CONNECTING 1 req-7 11 reconnecting - 0 0 127.0.0.1"));
    auto card = screenshotWhen(display(), [](const RgbImage& shot) {
        return sameColour(shot.at(shot.width / 2, shot.height / 2), overlayBackground());
    });
    ASSERT_TRUE(card);
    int left = (card->width - 520) / 2;
    int top = (card->height - 280) / 2;
    ASSERT_TRUE(testing::clickInto(display(), kTitle, left + 520 - 168 + 70, top + 280 - 24 - 16));
    EXPECT_TRUE(child->waitForEvent("user-disconnect"));
    EXPECT_TRUE(child->waitForEvent("disconnected"));
    EXPECT_EQ(child->waitForExit(), 0) << child->errorText();
    ASSERT_TRUE(host.waitFor(ZVPacketType::disconnect, 1));
    EXPECT_EQ(stringFromBytes(host.payloads(ZVPacketType::disconnect).front()), "overlay");
}

TEST_F(OverlayWindow, TitleGlyphAndToolbarInEnglishThenChinese) {
    Layout layout = presentSession();
    // The title: the product, the status line, then the two shortcut hints.
    auto titled = [&](const std::string& hints) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto title = testing::windowTitle(display(), kTitle);
            if (title && title->rfind("Corvessa  |  FPS ", 0) == 0 && title->ends_with("  |  " + hints)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    EXPECT_TRUE(titled("F11 Fullscreen  F12 Disconnect")) << testing::windowTitle(display(), kTitle).value_or("");
    // The glyph's ring: accent blue at its top-left, alert red at its bottom-right, over the picture.
    auto shot = testing::captureWindow(display(), kTitle);
    ASSERT_TRUE(shot);
    Box glyph = layout.glyph();
    // Points inside the ring: on its left bar near the top, and on the arc low on the right.
    int cx = glyph.centreX(), cy = glyph.centreY();
    const uint8_t* topLeft = shot->at(cx - 9, cy - 10);
    const uint8_t* bottomRight = shot->at(cx + 4, cy + 9);
    EXPECT_GT(topLeft[2], topLeft[0]) << "blue end";
    EXPECT_GT(bottomRight[0], bottomRight[2]) << "red end";


    // The glyph opens the panel: buttons with their captions, menus with their selections.
    ASSERT_TRUE(click(glyph));
    pointerAway();
    auto panel = panelShown(layout, true);
    ASSERT_TRUE(panel) << child->errorText();
    keepScreenshot(display(), "toolbar-english");
    Box disconnect = layout.disconnectButton();
    EXPECT_TRUE(sameColour(panel->at(disconnect.x + 6, disconnect.centreY()), overlayControl()));
    EXPECT_GT(textLikeness(*panel, disconnect, "Disconnect", overlayControlFont(), overlayText(), overlayControl()), 25);
    EXPECT_GT(textLikeness(*panel, layout.audioButton(), "Audio", overlayControlFont(), overlayText(), overlayControl()),
              25);

    // In Chinese the captions are the catalogue's Chinese texts, drawn with real glyphs.
    ASSERT_TRUE(child->writeLine("ZV_LANGUAGE 1 zh-CN"));
    auto language = child->waitForEvent("language");
    ASSERT_TRUE(language);
    EXPECT_EQ(*language, R"({"type":"language","locale":"zh-CN"})");
    auto chinese = screenshotWhen(display(), [&](const RgbImage& image) {
        return textLikeness(image, disconnect, "断开连接", overlayControlFont(), overlayText(), overlayControl()) > 25;
    });
    ASSERT_TRUE(chinese);
    keepScreenshot(display(), "toolbar-chinese");
    EXPECT_LT(textLikeness(*chinese, disconnect, "Disconnect", overlayControlFont(), overlayText(), overlayControl()), 20);
    EXPECT_GT(textLikeness(*chinese, layout.fullscreenButton(), "全屏", overlayControlFont(), overlayText(),
                           overlayControl()),
              25);
    EXPECT_TRUE(titled("F11 全屏  F12 断开连接"));

    // The glyph closes the panel again.
    ASSERT_TRUE(click(glyph));
    EXPECT_TRUE(panelShown(layout, false));
    child->sendSignal(SIGTERM);
    EXPECT_EQ(child->waitForExit(), 0) << child->errorText();
}

TEST_F(OverlayWindow, EachControlDoesWhatItSays) {
    Layout layout = presentSession();
    host.userData().sendText(36, "displays;0|Main|-|-|2560|1440|60|1;1|Side|-|-|1920|1080|75|0");
    ASSERT_TRUE(click(layout.glyph()));
    ASSERT_TRUE(panelShown(layout, true));

    // Audio: muted, told to the parent, titled so.
    ASSERT_TRUE(click(layout.audioButton()));
    auto live = settingsEvent();
    ASSERT_TRUE(live);
    EXPECT_EQ((*live)["persist"], false);
    EXPECT_EQ((*live)["windowMode"], "windowed");
    pointerAway();
    EXPECT_TRUE(screenshotWhen(display(), [&](const RgbImage& image) {
        return textLikeness(image, layout.audioButton(), "Muted", overlayControlFont(), overlayText(), overlayControl()) > 25;
    }));

    // Resolution, by keys in its open menu: two rows up from 1920 x 1080 is 1440 x 900, whose
    // offered rates (30, 60) keep 60.
    ASSERT_TRUE(click(layout.resolutionPopUp()));
    ASSERT_TRUE(keys({"Up", "Up", "Return"}));
    auto saved = chosenSettings([](const nlohmann::json& live) { return live["resolutionMode"] == "custom"; });
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["resolutionMode"], "custom");
    EXPECT_EQ((*saved)["width"], 1440);
    EXPECT_EQ((*saved)["height"], 900);
    EXPECT_EQ((*saved)["refreshRate"], 60);

    // Refresh rate, by a click on its row: the menu now offers 30 and 60 Hz with 60 over the
    // pop-up, so 30 is the row above it.
    Box refresh = layout.refreshPopUp();
    ASSERT_TRUE(click(refresh));
    ASSERT_TRUE(testing::clickInto(display(), kTitle, refresh.centreX(), refresh.centreY() - 22));
    saved = chosenSettings([](const nlohmann::json& live) { return live["refreshRate"] == 30; });
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["refreshRate"], 30);

    // Codec: H.264 is the row above "Automatic".
    Box codec = layout.codecPopUp();
    ASSERT_TRUE(click(codec));
    ASSERT_TRUE(testing::clickInto(display(), kTitle, codec.centreX(), codec.centreY() - 22));
    saved = chosenSettings([](const nlohmann::json& live) { return live["codecPreference"] == "h264"; });
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["codecPreference"], "h264");

    // Bandwidth: four rows down from the automatic row is 10 Mbps.
    ASSERT_TRUE(click(layout.bitratePopUp()));
    ASSERT_TRUE(keys({"Down", "Down", "Down", "Down", "Return"}));
    saved = chosenSettings([](const nlohmann::json& live) { return live["bitrateMode"] == "manual"; });
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["bitrateMode"], "manual");
    EXPECT_EQ((*saved)["bitrate"], 10);

    // Microphone: the row under "Disabled" is the default microphone, kept for the parent.
    ASSERT_TRUE(click(layout.microphonePopUp()));
    ASSERT_TRUE(keys({"Up", "Up", "Up", "Down", "Return"}));
    // The bandwidth choice's probation may still report the settings to keep before it.
    saved = settingsEvent();
    while (saved && ((*saved)["persist"] == false || (*saved)["microphoneIndex"] == 0)) saved = settingsEvent();
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["microphoneIndex"], 1);

    // Remote display: the host's second display is asked for by its index.
    ASSERT_TRUE(click(layout.remoteDisplayPopUp()));
    ASSERT_TRUE(keys({"Down", "Return"}));
    ASSERT_TRUE(host.waitForMessage(37, 1));
    EXPECT_EQ(host.messages(37), std::vector<std::string>{"1"});

    // Other guests: the row appears (the panel grows by 78 points downwards) and the kick button
    // names the guest to the host.
    host.userData().sendText(40, "guests;7|Alice|0");
    Layout withGuests = layout;
    withGuests.guests = true;
    Box panel = withGuests.panel();
    ASSERT_TRUE(screenshotWhen(display(), [&](const RgbImage& image) {
        return sameColour(image.at(panel.x + 10, panel.y + panel.height - 10), overlayBackground());
    }));
    keepScreenshot(display(), "toolbar-guests");
    ASSERT_TRUE(click(withGuests.kickButton()));
    ASSERT_TRUE(host.waitForMessage(41, 1));
    EXPECT_EQ(host.messages(41), std::vector<std::string>{"7"});

    // Full screen: told to the parent, and the panel folds away.
    ASSERT_TRUE(click(withGuests.fullscreenButton()));
    live = settingsEvent();
    // The stream's own live reports may come first, still windowed.
    while (live && (*live)["windowMode"] == "windowed") live = settingsEvent();
    ASSERT_TRUE(live);
    EXPECT_EQ((*live)["persist"], false);
    EXPECT_EQ((*live)["windowMode"], "fullscreen");

    // Disconnect: the user's own choice, "overlay" on the wire. Without a window manager the
    // window itself now covers the 1920 x 1080 screen, its glyph at the top of the screen's middle.
    ASSERT_TRUE(screenshotWhen(display(), [](const RgbImage& image) { return image.width == 1920 && image.height == 1080; }));
    EXPECT_EQ(testing::windowPosition(display(), kTitle), std::make_pair(0, 0));
    Layout full{1920, true};
    ASSERT_TRUE(click(full.glyph()));
    ASSERT_TRUE(panelShown(full, true)) << child->errorText();
    ASSERT_TRUE(click(full.disconnectButton()));
    EXPECT_TRUE(child->waitForEvent("user-disconnect"));
    EXPECT_TRUE(child->waitForEvent("disconnected"));
    EXPECT_EQ(child->waitForExit(), 0) << child->errorText();
    ASSERT_TRUE(host.waitFor(ZVPacketType::disconnect, 1));
    EXPECT_EQ(stringFromBytes(host.payloads(ZVPacketType::disconnect).front()), "overlay");
}

TEST_F(OverlayWindow, RemoteDisplayTitleFollowsTheModeTheHostAnswers) {
    Layout layout = presentSession();
    host.userData().sendText(36, "displays;0|Main|a|b|1280|720|60|1|0");
    ASSERT_TRUE(click(layout.glyph()));
    ASSERT_TRUE(panelShown(layout, true));
    pointerAway();
    // The pop-up shows its title from 12 points in, cut at its end: the part up to the mode is
    // compared, drawn from its left edge.
    Box popUp = layout.remoteDisplayPopUp();
    auto shownAs = [&](const RgbImage& image, const std::string& text) {
        Box box{popUp.x + 12, popUp.y, int(platform::textSize(text, overlayControlFont()).width), popUp.height};
        return textLikeness(image, box, text, overlayControlFont(), overlayText(), overlayControl());
    };
    ASSERT_TRUE(screenshotWhen(display(), [&](const RgbImage& image) {
        return shownAs(image, "Display 1 - Main - 1280 x 720") > 25;
    }));
    host.userData().sendText(31, "1920x1080@60|0");
    auto changed = screenshotWhen(display(), [&](const RgbImage& image) {
        return shownAs(image, "Display 1 - Main - 1920 x 1080") > 25;
    });
    ASSERT_TRUE(changed) << child->errorText();
    EXPECT_LT(shownAs(*changed, "Display 1 - Main - 1280 x 720"), 25);
    keepScreenshot(display(), "remote-display-title");
    // The host's own status line names the mode it streams: the title follows it too.
    host.userData().sendText(44, "gen=1;backend=xvfb;mode=2560x1440@75;dpi=96;h265=0;hardware=0;fallback=0;"
                                 "reason=none;fps=60;capture=1.5;encode=2.5;bitrate=20");
    EXPECT_TRUE(screenshotWhen(display(), [&](const RgbImage& image) {
        return shownAs(image, "Display 1 - Main - 2560 x 1440") > 25;
    })) << child->errorText();
    child->sendSignal(SIGTERM);
    EXPECT_EQ(child->waitForExit(), 0) << child->errorText();
}

TEST_F(OverlayWindow, HostPointerModeCapturesThePointerWithAHintAndReleasesItWhereTheHostsPointerIs) {
    Layout layout = presentSession();
    auto shot = testing::captureWindow(display(), kTitle);
    ASSERT_TRUE(shot);
    // Absolute as before: nothing changes, nothing is written (the next event is the switch).
    host.userData().sendText(47, "5|arrow|mode=absolute;x=100;y=100");
    host.userData().sendText(47, "6|arrow|mode=relative");
    auto captured = child->waitForEvent("host-pointer");
    ASSERT_TRUE(captured);
    EXPECT_EQ(*captured, R"({"type":"host-pointer","relative":true,"applied":true})");
    // The release hint: for three seconds in a notice 72 points above the bottom, looked for
    // first as it goes away, and in the title while the pointer is captured.
    std::string hint = "\xE2\x8C\x83\xE2\x8C\xA5Z Release";  // ⌃⌥Z Release
    int lineHeight = int(platform::textSize(hint, overlayControlFont()).height);
    Box label{0, shot->height - 72 - 10 - lineHeight, shot->width, lineHeight};
    auto notice = screenshotWhen(display(), [&](const RgbImage& image) {
        return textLikeness(image, label, hint, overlayControlFont(), overlayText(), overlayBackground()) > 25;
    });
    EXPECT_TRUE(notice);
    keepScreenshot(display(), "capture-notice");
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!testing::windowTitle(display(), kTitle).value_or("").ends_with("  |  " + hint) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(testing::windowTitle(display(), kTitle).value_or("").ends_with("  |  " + hint));

    // Back to absolute: the pointer goes to where the host's is (half across, a quarter down).
    host.userData().sendText(47, "7|arrow|mode=absolute;x=32768;y=16384");
    auto released = child->waitForEvent("host-pointer");
    ASSERT_TRUE(released);
    EXPECT_EQ(*released, R"({"type":"host-pointer","relative":false,"applied":false})");
    std::optional<std::pair<int, int>> pointer;
    deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        pointer = testing::pointerInto(display(), kTitle);
        if (pointer && std::abs(pointer->first - shot->width / 2) <= 2 && std::abs(pointer->second - shot->height / 4) <= 2) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(pointer);
    EXPECT_NEAR(pointer->first, shot->width / 2, 2);
    EXPECT_NEAR(pointer->second, shot->height / 4, 2);
    (void)layout;
    child->sendSignal(SIGTERM);
    EXPECT_EQ(child->waitForExit(), 0) << child->errorText();
}

}  // namespace
}  // namespace corvessa
