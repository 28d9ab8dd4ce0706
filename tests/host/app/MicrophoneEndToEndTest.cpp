// The microphone end to end between the two real programs on loopback, each with a private
// PulseAudio server: the controller's default input plays a tone; the host plays what arrives
// into its virtual cable, which is the host's default input while the guest's blocks flow.
#include <csignal>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/Hex.h"
#include "platform/Crypto.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FreeUdpPort.h"
#include "support/PulseAudioServer.h"
#include "support/StreamingTestHost.h"
#include "support/TestAudio.h"
#include "support/TestHostLaunch.h"

namespace corvessa {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::freeUdpPort;
using testing::PulseAudioServer;

json waitForStatus(ChildProcess& program, const std::string& type, const std::string& status) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = program.waitForEvent(type, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   deadline - std::chrono::steady_clock::now()));
        if (!line) break;
        auto event = json::parse(*line);
        if (event.value("status", "") == status) return event;
    }
    return json();
}

TEST(MicrophoneEndToEnd, TheControllersToneIsHeardOnTheHost) {
    // The controller's microphone records its room, where a 440 Hz tone plays.
    auto controllerSound = PulseAudioServer::start(
        {{"speakers", "Speakers", 48000}, {"room", "Room", 48000, "s16le"}},
        {PulseAudioServer::remapSourceModule("room", "microphone", "Desk Microphone")});
    auto hostSound = PulseAudioServer::start(
        {{"speakers", "Speakers", 48000, "float32le"}, PulseAudioServer::cableSink()},
        {PulseAudioServer::cableSourceModule(), "module-null-source source_name=desk description='Desk Microphone'"});
    if (!controllerSound || !hostSound) GTEST_SKIP() << "PulseAudio is not available";
    ASSERT_TRUE(controllerSound->setDefaultSource("microphone"));
    auto tone = testing::PulseAudioFeed::start(controllerSound->address(), "room", 440, 0.4);
    ASSERT_TRUE(tone);
    ASSERT_TRUE(hostSound->setDefaultSource("desk"));
    auto busy = testing::PulseAudioFeed::start(hostSound->address(), PulseAudioServer::kCableSink);
    ASSERT_TRUE(busy);
    auto recorder = testing::PulseAudioRecorder::start(hostSound->address(),
                                                       std::string(PulseAudioServer::kCableSink) + ".monitor");
    ASSERT_TRUE(recorder);
    char folder[] = "/tmp/corvessa-end-to-end-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    std::string dataHome = folder;

    // The host, told about its peer as the parent would tell it.
    ChildProcess::Options hostOptions;
    hostOptions.environment = {{"DISPLAY", std::nullopt},
                               {"PULSE_SERVER", hostSound->address()},
                               {"XDG_DATA_HOME", dataHome}};
    testing::TestHostLaunch launch;
    launch.sessionID = "end-to-end";
    auto host = ChildProcess::spawn(CORVESSA_HOST_BIN, launch.arguments(), hostOptions);
    auto listenerPort = testing::awaitHostMediaPort(*host);
    ASSERT_TRUE(listenerPort);
    uint16_t hostPort = *listenerPort;
    auto key = platform::secureRandomBytes(32);
    uint16_t controllerPort = freeUdpPort();
    const std::string features = "features1:req-7:32:60:2";
    host->writeLine("ZV_PEER 127.0.0.1 " + std::to_string(controllerPort) + " " + hexStringFromData(key) + " 12 " +
                    std::string(64, 'c') + " req-7 " + std::string(32, 'a') + " " + features);
    auto configured = host->waitForEvent("peer-configured");
    ASSERT_TRUE(configured);
    ASSERT_EQ(json::parse(*configured)["status"], 0);

    // The controller, choosing the default input.
    auto arguments = testing::controllerSessionArguments(hostPort, key, "req-7", 11);
    arguments[11] = std::to_string(controllerPort);
    arguments[18] = "1";
    arguments.push_back("-");
    arguments.push_back(features);
    ChildProcess::Options controllerOptions;
    controllerOptions.environment["PULSE_SERVER"] = controllerSound->address();
    auto controller = ChildProcess::spawn(CORVESSA_CLIENT_BIN, arguments, controllerOptions);
    ASSERT_TRUE(controller->waitForEvent("transport-connected"));
    EXPECT_FALSE(waitForStatus(*controller, "microphone-capture", "capturing").is_null());

    // The host plays the blocks and makes its cable the default input.
    ASSERT_FALSE(waitForStatus(*host, "microphone-default", "active").is_null());
    EXPECT_EQ(hostSound->defaultSource(), PulseAudioServer::kCableSource);
    // The controller hears about the host's bridge and its default input.
    EXPECT_FALSE(waitForStatus(*controller, "microphone-bridge", "ready").is_null());
    EXPECT_FALSE(waitForStatus(*controller, "microphone-default", "active").is_null());
    // A second and a half of sound reaches the host's cable, however long a loaded machine takes
    // to play it. A 100 ms window sounds when it holds about a third of the tone or more (the
    // tone at 0.4 has a root mean square of 0.28).
    const double sounding = 0.1;
    const size_t enough = size_t(48000 * 2 * 1.5);
    EXPECT_TRUE(testing::eventually(
        [&] { return testing::soundingWindows(recorder->samples(), sounding).size() >= enough; }, 90s, 100ms));

    // The controller leaves: the host gives the default input back.
    controller->sendSignal(SIGTERM);
    EXPECT_EQ(controller->waitForExit(), 0);
    EXPECT_FALSE(waitForStatus(*host, "microphone-default", "restored").is_null());
    EXPECT_EQ(hostSound->defaultSource(), "desk");

    // What played is the tone: judged on the windows that sounded, since a loaded machine may
    // conceal stretches (how well it plays belongs to the benchmarks).
    auto recorded = testing::soundingWindows(recorder->samples(), sounding);
    recorder.reset();
    ASSERT_GE(recorded.size(), enough);
    double level = testing::toneLevel(recorded, 440);
    EXPECT_GT(level, 0.05);
    for (double other : {220.0, 1000.0}) EXPECT_LT(testing::toneLevel(recorded, other), level / 10) << other;

    host->sendSignal(SIGTERM);
    EXPECT_EQ(host->waitForExit(), 0);
    std::filesystem::remove_all(dataHome);
}

}  // namespace
}  // namespace corvessa
