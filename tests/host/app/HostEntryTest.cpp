#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/PulseAudioServer.h"
#include "support/XvfbServer.h"

using namespace corvessa::testing;

namespace {

const std::string permissionUsage =
    "Usage: corvessa-host --permissions | --request-permission <screen|accessibility|input> [seconds]\n";
const std::string sessionUsage = "Usage: corvessa-host sessionID [signalHost] [signalPort] ...\n";

struct HostRun {
    int status;
    std::string output;
    std::string error;
};

HostRun runHost(const std::vector<std::string>& arguments, ChildProcess::Options options = {}) {
    auto host = ChildProcess::spawn(CORVESSA_HOST_BIN, arguments, options);
    if (!host) return {-1, "", ""};
    auto status = host->waitForExit(60s);
    return {status.value_or(-1), host->remainingOutput(), host->errorText()};
}

ChildProcess::Options withDisplay(std::optional<std::string> display) {
    ChildProcess::Options options;
    options.environment["DISPLAY"] = std::move(display);
    return options;
}

}  // namespace

TEST(HostEntry, UsageErrors) {
    struct Case { std::vector<std::string> arguments; std::string error; };
    const Case cases[] = {
        {{}, sessionUsage},
        {{"--permissions", "x"}, permissionUsage},
        {{"--permissions", "--probe-microphone-bridge"}, permissionUsage},
        {{"--request-permission", "screen", "901"}, permissionUsage},
        {{"--request-permission", "screen", "-1"}, permissionUsage},
        {{"--request-permission", "screen", "12x"}, permissionUsage},
        {{"--request-permission", "screen", ""}, permissionUsage},
        {{"--request-permission", "camera"}, permissionUsage},
        {{"--request-permission"}, permissionUsage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        HostRun run = runHost(c.arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.error, c.error);
        EXPECT_EQ(run.output, "");
    }
}

TEST(HostEntry, PermissionsWithoutADisplay) {
    HostRun report = runHost({"--permissions"}, withDisplay(std::nullopt));
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(report.output,
              "ZV_PERMISSIONS {\"screenCapture\":false,\"accessibility\":false,\"inputMonitoring\":false,"
              "\"inputMonitoringAccess\":\"unknown\"}\n");
    // A request with no wait asks, probes once more and exits; nothing changed, so one line.
    HostRun request = runHost({"--request-permission", "screen", "0"}, withDisplay(std::nullopt));
    EXPECT_EQ(request.status, 0);
    EXPECT_EQ(request.output, report.output);
}

TEST(HostEntry, PermissionsOnAVirtualDisplay) {
    auto xvfb = XvfbServer::start();
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    const std::string granted =
        "ZV_PERMISSIONS {\"screenCapture\":true,\"accessibility\":true,\"inputMonitoring\":true,"
        "\"inputMonitoringAccess\":\"granted\"}\n";
    HostRun report = runHost({"--permissions"}, withDisplay(xvfb->display()));
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(report.output, granted);
    // Already held: one line and no wait, even with the longest waiting time.
    HostRun request = runHost({"--request-permission", "input", "900"}, withDisplay(xvfb->display()));
    EXPECT_EQ(request.status, 0);
    EXPECT_EQ(request.output, granted);
}

TEST(HostEntry, MicrophoneBridgeProbe) {
    ChildProcess::Options noServer;
    noServer.environment["PULSE_SERVER"] = "unix:/nonexistent/corvessa-no-server";
    HostRun missing = runHost({"--probe-microphone-bridge"}, noServer);
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.output, "ZV_MICROPHONE_BRIDGE {\"status\":\"missing\",\"backend\":\"unavailable\",\"device\":\"\"}\n");

    auto plain = PulseAudioServer::start({{"speakers", "Speakers"}});
    if (!plain) GTEST_SKIP() << "no PulseAudio daemon available";
    ChildProcess::Options plainServer;
    plainServer.environment["PULSE_SERVER"] = plain->address();
    HostRun noCable = runHost({"--probe-microphone-bridge", "ignored"}, plainServer);
    EXPECT_EQ(noCable.status, 2);
    EXPECT_EQ(noCable.output, missing.output);

    // A cable is used only when its output runs at 48 kHz.
    struct Case {
        uint32_t rate;
        int status;
        std::string output;
    };
    const Case cases[] = {
        {48000, 0,
         "ZV_MICROPHONE_BRIDGE {\"status\":\"detected\",\"backend\":\"coreaudio-vb-cable\",\"device\":"
         "\"CABLE Input (VB-Audio Virtual Cable)\"}\n"},
        {44100, 2, missing.output},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        auto withCable = PulseAudioServer::start({{"speakers", "Speakers"}, PulseAudioServer::cableSink(c.rate)},
                                                 {PulseAudioServer::cableSourceModule()});
        ASSERT_TRUE(withCable);
        ChildProcess::Options cableServer;
        cableServer.environment["PULSE_SERVER"] = withCable->address();
        HostRun probed = runHost({"--probe-microphone-bridge"}, cableServer);
        EXPECT_EQ(probed.status, c.status);
        EXPECT_EQ(probed.output, c.output);
    }
}
