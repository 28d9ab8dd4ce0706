// What a person types and clicks in the real controller's window on a private Xvfb (xdotool)
// reaches a test host on loopback as the exact 16-byte input records; the local hotkeys act in
// the controller and never reach the host; a hotkey profile from the launch list moves them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <tuple>

#include "common/LittleEndian.h"
#include "peerlink/ZVDatagramFormat.h"
#include "support/ChildProcess.h"
#include "support/ScreenCapture.h"
#include "support/StreamingTestHost.h"
#include "support/XvfbServer.h"

namespace corvessa {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::StreamingTestHost;
using Record = std::tuple<uint32_t, int32_t, int32_t, uint8_t>;  // kind, a, b, flag

Record decode(const ZVBytes& bytes) {
    uint8_t flag = bytes[12];
    EXPECT_EQ(bytes[13] | bytes[14] | bytes[15], 0);
    return {loadLE32(bytes.data()), int32_t(loadLE32(bytes.data() + 4)), int32_t(loadLE32(bytes.data() + 8)), flag};
}

class ControllerInput {
public:
    explicit ControllerInput(const testing::XvfbServer& xvfb, std::vector<std::string> extra = {}) : xvfb_(xvfb) {
        ChildProcess::Options options;
        options.environment["DISPLAY"] = xvfb.display();
        options.environment["SDL_RENDER_DRIVER"] = "software";
        options.environment["SDL_FRAMEBUFFER_ACCELERATION"] = "0";
        auto arguments = testing::controllerSessionArguments(host.port(), host.key());
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        child = ChildProcess::spawn(CORVESSA_CLIENT_BIN, arguments, options);
    }

    // Brings the window up with the parent's connecting card and gives it the keyboard.
    bool showWindow() {
        if (!child->waitForEvent("transport-connected")) return false;
        child->writeLine("ZV_CONNECTING 1 req-7 11 connecting - 0 0 127.0.0.1");
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!(window = testing::captureWindow(xvfb_.display(), "Corvessa"))) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return xdotool("windowfocus --sync " + windowID()) == 0;
    }
    std::string windowID() const {
        return "$(DISPLAY=" + xvfb_.display() + " xdotool search --name '^Corvessa' | head -1)";
    }
    int xdotool(const std::string& arguments) const {
        return std::system(("DISPLAY=" + xvfb_.display() + " xdotool " + arguments + " >/dev/null 2>&1").c_str());
    }
    std::vector<Record> records(bool withPointer = false) const {
        std::vector<Record> decoded;
        for (const auto& bytes : host.inputRecords()) {
            Record record = decode(bytes);
            if (withPointer || std::get<0>(record) != 4) decoded.push_back(record);
        }
        return decoded;
    }
    bool waitForRecords(size_t count) const {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (records().size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    StreamingTestHost host;
    std::unique_ptr<ChildProcess> child;
    std::optional<testing::RgbImage> window;

private:
    const testing::XvfbServer& xvfb_;
};

TEST(ClientInputSession, TypingClickingAndScrollingBecomeRecords) {
    auto xvfb = testing::XvfbServer::start();
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    ControllerInput controller(*xvfb);
    ASSERT_TRUE(controller.showWindow()) << controller.child->errorText();
    const std::string window = controller.windowID();
    ASSERT_EQ(controller.xdotool("key a key shift+b key ctrl+c"), 0);
    // A left click on the window's top row, a right click inside it, then the wheel's four ways.
    ASSERT_EQ(controller.xdotool("mousemove --sync --window " + window + " 1 0 click 1"), 0);
    ASSERT_EQ(controller.xdotool("mousemove --sync --window " + window + " 300 200 click 3 click 4 click 5 click 6 click 7"),
              0);
    const std::vector<Record> expected = {
        // a; shift+b and ctrl+c, whose modifier xdotool lets go before the letter
        {1, 4, 0, 1},      {1, 4, 0, 0},
        {1, 225, 3, 1},    {1, 5, 3, 1},       {1, 225, 0, 0}, {1, 5, 0, 0},
        {1, 224, 0xC0, 1}, {1, 6, 0xC0, 1},    {1, 224, 0, 0}, {1, 6, 0, 0},
        {2, 1, 1, 0},      {2, 1, 0, 0},       {2, 3, 1, 0},   {2, 3, 0, 0},     // left, right
        {3, 0, 1, 0},      {3, 0, -1, 0},      {3, -1, 0, 0},  {3, 1, 0, 0},     // up, down, left, right
    };
    ASSERT_TRUE(controller.waitForRecords(expected.size())) << ::testing::PrintToString(controller.records());
    EXPECT_EQ(controller.records(), expected);

    // Each button record follows the position of its click, counted from the picture's top edge.
    auto all = controller.records(true);
    std::vector<Record> beforeButtons;
    for (size_t i = 1; i < all.size(); ++i) {
        if (std::get<0>(all[i]) == 2 && std::get<2>(all[i]) == 1) beforeButtons.push_back(all[i - 1]);
    }
    // The window is 1690 x 950 on the 1920 x 1080 screen; the 16:9 picture in it is 1688.9 wide
    // from x 0.56: (1, 0) is 17 of 65535 across, 0 down; (300, 200) is 11620 across, 13797 down.
    ASSERT_EQ(controller.window->width, 1690);
    ASSERT_EQ(controller.window->height, 950);
    ASSERT_EQ(beforeButtons.size(), 2u);
    EXPECT_EQ(beforeButtons[0], Record(4, 17, 0, 0));
    EXPECT_EQ(beforeButtons[1], Record(4, 11620, 13797, 0));

    controller.child->sendSignal(SIGTERM);
    EXPECT_EQ(controller.child->waitForExit(), 0) << controller.child->errorText();
}

struct HotkeyCase {
    const char* name;
    std::vector<std::string> launchExtra;  // appended to the launch list
    std::string release;     // xdotool keys of the release hotkey
    std::string disconnect;  // ... and of the disconnect hotkey
    std::string ordinary;    // a default hotkey this profile no longer has
    int32_t ordinaryUsage;
};

class ClientHotkeys : public ::testing::TestWithParam<HotkeyCase> {};

TEST_P(ClientHotkeys, ActLocallyAndNeverReachTheHost) {
    const auto& c = GetParam();
    auto xvfb = testing::XvfbServer::start();
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    ControllerInput controller(*xvfb, c.launchExtra);
    ASSERT_TRUE(controller.showWindow()) << controller.child->errorText();
    // A hotkey line that cannot be read changes nothing.
    ASSERT_TRUE(controller.child->writeLine("ZV_HOTKEYS hotkeys2:F9,F8,Ctrl+Alt+Q"));

    ASSERT_EQ(controller.xdotool("key " + c.release), 0);
    EXPECT_EQ(controller.child->waitForEvent("input-capture"),
              R"({"type":"input-capture","state":"released","shortcut":"control-option-z"})");
    // The default hotkey this profile moved away is an ordinary key at the host now.
    ASSERT_EQ(controller.xdotool("key " + c.ordinary + " key a"), 0);
    ASSERT_TRUE(controller.waitForRecords(2));
    ASSERT_EQ(controller.xdotool("key " + c.disconnect), 0);
    EXPECT_TRUE(controller.child->waitForEvent("user-disconnect"));
    EXPECT_TRUE(controller.child->waitForEvent("disconnected"));
    EXPECT_EQ(controller.child->waitForExit(), 0) << controller.child->errorText();
    ASSERT_TRUE(controller.host.waitFor(ZVPacketType::disconnect, 1));
    EXPECT_EQ(stringFromBytes(controller.host.payloads(ZVPacketType::disconnect).front()), "shortcut");

    // Only the ordinary keys reached the host: the hotkeys' own keys and modifiers never did.
    std::vector<int32_t> usages;
    for (const auto& record : controller.records()) {
        if (std::get<3>(record) == 1) usages.push_back(std::get<1>(record));
    }
    if (c.ordinaryUsage != 0) {
        EXPECT_EQ(usages, (std::vector<int32_t>{c.ordinaryUsage, 4}));
    } else {
        EXPECT_EQ(usages, std::vector<int32_t>{4});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, ClientHotkeys,
    ::testing::Values(HotkeyCase{"defaults", {}, "ctrl+alt+z", "F12", "Escape", 41},
                      HotkeyCase{"fromTheLaunchList", {"-", "hotkeys1:F10,F11,Ctrl+Shift+X"}, "ctrl+shift+x", "F10",
                                 "F12", 69}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvessa
