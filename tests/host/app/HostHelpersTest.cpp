#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <vector>

#include "host/app/ZVAccessibilityTrustMonitor.h"
#include "host/app/ZVHostDiagnostics.h"
#include "host/app/ZVHostPermissionCommandLine.h"
#include "host/media/ZVMicrophoneBridge.h"
#include "host/media/ZVMicrophoneSinkBackend.h"

using namespace corvessa;

namespace {

uint32_t address(const char* text) {
    in_addr parsed{};
    inet_pton(AF_INET, text, &parsed);
    return parsed.s_addr;  // network order: the first octet first in memory
}

// A scripted permission world: each probe reads the next reading (the last one repeats).
struct FakePermissions {
    struct Reading { bool screen, accessibility; ZVHostPermissionAccess input; };
    explicit FakePermissions(std::vector<Reading> script) : readings(std::move(script)) {}
    std::vector<Reading> readings;
    size_t probes = 0;
    int requests = 0;
    double clock = 0;
    std::vector<std::string> lines;

    const Reading& current() const { return readings[std::min(probes, readings.size() - 1)]; }

    ZVHostPermissionCommandLine commandLine() {
        ZVHostPermissionCommandLine line;
        line.probe.screenCapture = [this] { return current().screen; };
        line.probe.accessibility = [this] { return current().accessibility; };
        line.probe.inputMonitoring = [this] { return readings[std::min(probes++, readings.size() - 1)].input; };
        line.request.screen = line.request.accessibility = line.request.input = [this] { ++requests; };
        line.now = [this] { return clock; };
        line.pause = [this](double seconds) { clock += seconds; };
        line.output = [this](const std::string& text) { lines.push_back(text); };
        return line;
    }
};

}  // namespace

TEST(HostDiagnostics, RedactionAndHelloText) {
    EXPECT_EQ(redactedIPv4Text(address("192.168.4.20")), "192.168.x.x");
    EXPECT_EQ(helloOutcomeText(ZVIPv4Endpoint{address("10.1.2.3"), 5000}, "session-mismatch"),
              "hello from 10.1.x.x outcome=session-mismatch");
    EXPECT_EQ(helloOutcomeText(std::nullopt, "accepted"), "hello from unknown outcome=accepted");
}

TEST(HostDiagnostics, LimiterLetsOneLinePerKeyPerSecond) {
    ZVHostDiagnosticLimiter limiter;
    EXPECT_TRUE(limiter.allow("hello-accepted", 5000));
    EXPECT_FALSE(limiter.allow("hello-accepted", 5999));
    EXPECT_TRUE(limiter.allow("hello-pending", 5999));  // keys are independent
    EXPECT_TRUE(limiter.allow("hello-accepted", 6000));
    EXPECT_TRUE(limiter.allow("hello-accepted", 100));  // a clock that went back counts as due
    limiter.clear();
    EXPECT_TRUE(limiter.allow("hello-pending", 6000));
}

TEST(HostDiagnostics, TelemetryText) {
    ZVRemoteMediaTelemetry telemetry{3, 1920, 1080, 60, "hevc", "libx265", "software"};
    EXPECT_EQ(telemetry.reportText(), "1|3|1920|1080|60|hevc|libx265|software");
}

TEST(HostPermissions, Parsing) {
    using Args = std::vector<std::string>;
    struct Case { Args args; bool valid; int64_t wait; };
    const Case cases[] = {
        {{"--permissions"}, true, 0},
        {{"--permissions", "x"}, false, 0},
        {{"--permissions", "--probe-microphone-bridge"}, false, 0},
        {{"--request-permission", "input"}, true, 120},
        {{"--request-permission", "screen", "0"}, true, 0},
        {{"--request-permission", "screen", "+30"}, true, 30},
        {{"--request-permission", "screen", "900"}, true, 900},
        {{"--request-permission", "screen", "901"}, false, 0},
        {{"--request-permission", "screen", "-1"}, false, 0},
        {{"--request-permission", "screen", "12x"}, false, 0},
        {{"--request-permission", "screen", ""}, false, 0},
        {{"--request-permission", "microphone"}, false, 0},
        {{"--request-permission"}, false, 0},
        {{}, false, 0},
    };
    for (const auto& c : cases) {
        auto command = ZVHostPermissionCommandLine::parse(c.args);
        ASSERT_EQ(command.has_value(), c.valid) << ::testing::PrintToString(c.args);
        if (command && command->request) {
            EXPECT_EQ(command->waitSeconds, c.wait);
        }
    }
}

TEST(HostPermissions, ReportLine) {
    EXPECT_EQ(permissionsLine(true, false, ZVHostPermissionAccess::unknown),
              "ZV_PERMISSIONS {\"screenCapture\":true,\"accessibility\":false,\"inputMonitoring\":false,"
              "\"inputMonitoringAccess\":\"unknown\"}");
    EXPECT_EQ(permissionFieldsJSON(false, true, ZVHostPermissionAccess::granted),
              "\"screenCapture\":false,\"accessibility\":true,\"inputMonitoring\":true");
}

TEST(HostPermissions, RequestsPollUntilHeldDeniedOrTimedOut) {
    using A = ZVHostPermissionAccess;
    {   // Already held: one line, no request.
        FakePermissions world({{true, false, A::unknown}});
        world.commandLine().run({ZVHostPermissionKind::screen, 120});
        EXPECT_EQ(world.lines.size(), 1u);
        EXPECT_EQ(world.requests, 0);
    }
    {   // Zero seconds: request, then exactly one more probe.
        FakePermissions world({{false, false, A::unknown}});
        world.commandLine().run({ZVHostPermissionKind::screen, 0});
        EXPECT_EQ(world.lines.size(), 1u);
        EXPECT_EQ(world.requests, 1);
        EXPECT_EQ(world.probes, 2u);
    }
    {   // Input stops as soon as it reads denied; the change from unknown prints.
        FakePermissions world({{false, false, A::unknown}, {false, false, A::unknown}, {false, false, A::denied}});
        world.commandLine().run({ZVHostPermissionKind::input, 120});
        ASSERT_EQ(world.lines.size(), 2u);
        EXPECT_NE(world.lines[1].find("\"denied\""), std::string::npos);
    }
    {   // Waits its time out while nothing changes: 30 s at 0.5 s polls.
        FakePermissions world({{false, false, A::unknown}});
        world.commandLine().run({ZVHostPermissionKind::accessibility, 30});
        EXPECT_EQ(world.lines.size(), 1u);
        EXPECT_GE(world.clock, 30.0);
        EXPECT_LT(world.clock, 31.0);
    }
    {   // A grant during the wait prints and ends it.
        FakePermissions world({{false, false, A::unknown}, {false, false, A::unknown}, {false, true, A::unknown}});
        world.commandLine().run({ZVHostPermissionKind::accessibility, 120});
        ASSERT_EQ(world.lines.size(), 2u);
        EXPECT_NE(world.lines[1].find("\"accessibility\":true"), std::string::npos);
    }
}

TEST(HostPermissions, TrustMonitorChecksAtMostOncePerSecond) {
    double now = 10.0;
    int checks = 0;
    ZVAccessibilityTrustMonitor monitor([&] { return now; }, [&] { return ++checks % 2 == 0; });
    EXPECT_EQ(checks, 1);
    EXPECT_FALSE(monitor.isTrusted());
    now = 10.9;
    EXPECT_FALSE(monitor.isTrusted());
    EXPECT_EQ(checks, 1);
    now = 11.0;
    EXPECT_TRUE(monitor.isTrusted());
    EXPECT_EQ(checks, 2);
    EXPECT_FALSE(monitor.refresh());  // a live answer, kept in the cache
    EXPECT_FALSE(monitor.isTrusted());
    EXPECT_EQ(checks, 3);
}

namespace {

struct RecordingSink : ZVMicrophoneSinkBackend {
    std::vector<uint32_t> started;
    int stops = 0;
    bool failStart = false;
    void start(uint32_t device) override {
        if (failStart) throw std::runtime_error("device busy");
        started.push_back(device);
    }
    void stop() override { ++stops; }
    bool push(const std::vector<int16_t>&) override { return true; }
    std::optional<ZVMicrophonePlayoutStats> playoutStats() const override { return std::nullopt; }
};

}  // namespace

TEST(MicrophoneBridge, FindsTheCableAndRemembersWhyItIsMissing) {
    EXPECT_TRUE(isVirtualCableDevice("vb-cable", "x"));
    EXPECT_TRUE(isVirtualCableDevice("id", "VB-Audio Virtual Cable"));
    EXPECT_TRUE(isVirtualCableDevice("VBAudioVACDevice", "CABLE In"));
    EXPECT_FALSE(isVirtualCableDevice("alsa_output.pci", "Speakers"));

    std::vector<ZVVirtualMicrophoneDevice> devices = {{1, "speakers", "Speakers"}, {4, "x", "Cable Input"}};
    auto sink = std::make_shared<RecordingSink>();
    ZVMicrophoneBridge bridge([&] { return devices; }, sink);
    auto state = bridge.start();
    EXPECT_TRUE(state.ready);
    EXPECT_EQ(state.device, "Cable Input");
    EXPECT_EQ(sink->started, std::vector<uint32_t>{4});
    EXPECT_FALSE(bridge.push(std::vector<int16_t>(479)));
    EXPECT_TRUE(bridge.push(std::vector<int16_t>(480)));
    bridge.stop();
    EXPECT_EQ(sink->stops, 1);
    EXPECT_EQ(bridge.state().device, "none");

    sink->failStart = true;
    EXPECT_FALSE(bridge.start().ready);
    EXPECT_EQ(bridge.missingReason(), "sink-failed");
    devices.clear();
    EXPECT_FALSE(bridge.start().ready);
    EXPECT_EQ(bridge.missingReason(), "no-virtual-sink");
}
