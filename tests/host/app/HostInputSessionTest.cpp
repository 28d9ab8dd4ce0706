// The real host program on a private Xvfb, driven by a test controller over loopback, with an
// ordinary X client on that display standing in for the host's user: the guest's numbered key
// records arrive as key presses, the local disconnect key swallows the user's own key while the
// guest's pass, whatever the guest held goes up when its session ends, and a cursor the X client
// shows is reported to the guest.
#include <X11/cursorfont.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/LittleEndian.h"
#include "peerlink/ZVDatagramFormat.h"
#include "support/ChildProcess.h"
#include "support/TestController.h"
#include "support/TestHostLaunch.h"
#include "support/XEventRecorder.h"
#include "support/XvfbServer.h"

using namespace corvessa;
using namespace corvessa::testing;
using nlohmann::json;

namespace {

// The host program on a display of its own, and a test controller that is its guest.
class GuestOfHost {
public:
    explicit GuestOfHost(const std::string& display) : controller_({{"DISPLAY", display}}, launch()) {
        host = &controller_.host();
    }

    bool connect() { return controller_.configurePeer(0) && controller_.admit(); }

    // Receives for the time given: answers pings, keeps the pointer reports.
    void pump(std::chrono::milliseconds duration) {
        controller_.pump(duration);
        for (auto& text : controller_.takeMessages(47)) pointerReports.push_back(std::move(text));
    }

    // One numbered key record (kind 1), as the controller's reliable input sends it.
    void key(int32_t usage, bool down) {
        ZVBytes payload(20, 0);
        storeLE32(payload.data(), nextSequence_++);
        storeLE32(payload.data() + 4, 1);
        storeLE32(payload.data() + 8, uint32_t(usage));
        payload[16] = down ? 1 : 0;
        controller_.send(ZVPacketType::reliableInput, payload);
    }
    void disconnect() { controller_.send(ZVPacketType::disconnect, ZVBytes{'b', 'y', 'e'}); }

    ChildProcess* host = nullptr;
    std::vector<std::string> pointerReports;

private:
    static TestHostLaunch launch() {
        TestHostLaunch launch;
        launch.sessionID = "input-" + randomHex(4);
        launch.bitrate = "2";
        launch.frameRate = "10";
        launch.width = "320";
        launch.height = "180";
        launch.refreshRate = "10";
        return launch;
    }

    TestController controller_;
    uint32_t nextSequence_ = 1;
};

bool strokesAre(const XEventRecorder& recorder, const std::vector<std::string>& strokes) {
    return recorder.waitFor([&](const auto& events) { return keyStrokes(events) == strokes; });
}

}  // namespace

TEST(HostInputSession, GuestKeysTheLocalDisconnectKeyAndTheEndOfTheSession) {
    auto xvfb = XvfbServer::start(1280, 720);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    auto recorder = XEventRecorder::start(xvfb->display());
    ASSERT_TRUE(recorder);
    GuestOfHost guest(xvfb->display());
    ASSERT_TRUE(guest.connect()) << guest.host->errorText();
    ASSERT_TRUE(guest.host->writeLine("ZV_LOCAL_DISCONNECT_KEY 1"));
    EXPECT_EQ(guest.host->waitForEvent("local-disconnect-key"), R"({"type":"local-disconnect-key","armed":true,"status":0})");

    // The guest's shift and A, then its F12: the armed key lets the host's own injection through.
    for (auto [usage, down] : std::vector<std::pair<int32_t, bool>>{
             {0xE1, true}, {0x04, true}, {0x04, false}, {0xE1, false}, {0x45, true}, {0x45, false}}) {
        guest.key(usage, down);
    }
    EXPECT_TRUE(strokesAre(*recorder, {"+Shift_L", "+a", "-a", "-Shift_L", "+F12", "-F12"}))
        << ::testing::PrintToString(keyStrokes(recorder->events()));
    auto injected = guest.host->waitForEvent("input-injected");
    EXPECT_EQ(injected, R"({"type":"input-injected","kind":"keyboard"})");
    recorder->clear();

    // The user's own F12 at the host is swallowed and reported; the session goes on.
    std::string xdotool = "DISPLAY=" + xvfb->display() + " xdotool ";
    ASSERT_EQ(std::system((xdotool + "key F12 key b >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(guest.host->waitForEvent("host-local-disconnect"), R"({"type":"host-local-disconnect","key":"F12"})");
    EXPECT_TRUE(strokesAre(*recorder, {"+b", "-b"})) << ::testing::PrintToString(keyStrokes(recorder->events()));
    recorder->clear();

    // A key the guest still holds when it leaves goes up at the host.
    guest.key(0x04, true);
    ASSERT_TRUE(strokesAre(*recorder, {"+a"}));
    guest.disconnect();
    auto ended = guest.host->waitForEvent("guest-state");
    ASSERT_TRUE(ended);
    EXPECT_EQ(json::parse(*ended)["reason"], "remote");
    EXPECT_TRUE(strokesAre(*recorder, {"+a", "-a"})) << ::testing::PrintToString(keyStrokes(recorder->events()));

    guest.host->sendSignal(SIGTERM);
    EXPECT_EQ(guest.host->waitForExit(), 0) << guest.host->errorText();
}

TEST(HostInputSession, TheShownCursorIsReportedToTheGuest) {
    auto xvfb = XvfbServer::start(1280, 720);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    auto recorder = XEventRecorder::start(xvfb->display());
    ASSERT_TRUE(recorder);
    GuestOfHost guest(xvfb->display());
    ASSERT_TRUE(guest.connect()) << guest.host->errorText();
    auto lastKind = [&] {
        if (guest.pointerReports.empty()) return std::string();
        std::string text = guest.pointerReports.back();
        auto first = text.find('|');
        auto second = text.find('|', first + 1);
        return text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    };
    auto reportsKind = [&](const std::string& kind) {
        for (int round = 0; round < 100 && lastKind() != kind; ++round) guest.pump(std::chrono::milliseconds(100));
        return lastKind() == kind;
    };
    // Reports come at once and again about once a second while nothing changes. An arrow is also
    // what a cursor that cannot be read reports, so it counts only after another shape was seen.
    recorder->showCursor(XC_xterm);
    EXPECT_TRUE(reportsKind("ibeam")) << ::testing::PrintToString(guest.pointerReports);
    recorder->showCursor(XC_left_ptr);
    EXPECT_TRUE(reportsKind("arrow")) << ::testing::PrintToString(guest.pointerReports);
    recorder->showCursor(XC_hand2);
    EXPECT_TRUE(reportsKind("hand")) << ::testing::PrintToString(guest.pointerReports);
    guest.host->sendSignal(SIGTERM);
    EXPECT_EQ(guest.host->waitForExit(), 0) << guest.host->errorText();
}
