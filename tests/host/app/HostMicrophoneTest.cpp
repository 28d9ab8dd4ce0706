// The real host program playing a guest's microphone: a private PulseAudio server with a virtual
// cable (a null sink and a source recording it, named as VB-Audio's cable) and a desk microphone
// as the user's default input; a test controller on loopback sends the blocks.
#include <cmath>
#include <csignal>
#include <filesystem>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "session/ZVMicrophonePacket.h"
#include "peerlink/ZVDatagramFormat.h"
#include "platform/Base64.h"
#include "support/PulseAudioServer.h"
#include "support/TestAudio.h"
#include "support/TestController.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::PulseAudioServer;
using testing::TestController;

constexpr uint32_t kMicrophone = 0x20;
const std::string kCableSource = PulseAudioServer::kCableSource;
const std::string kDeskModule = "module-null-source source_name=desk description='Desk Microphone'";

std::unique_ptr<PulseAudioServer> startServerWithCable(bool cable = true) {
    std::vector<PulseAudioServer::NullSink> sinks = {{"speakers", "Speakers", 48000, "float32le"}};
    std::vector<std::string> modules = {kDeskModule};
    if (cable) {
        sinks.push_back(PulseAudioServer::cableSink());
        modules.push_back(PulseAudioServer::cableSourceModule());
    }
    auto server = PulseAudioServer::start(sinks, modules);
    if (server && !server->setDefaultSource("desk")) return nullptr;
    return server;
}

// 10 ms of a 48 kHz mono sine, continuing the phase of the block before.
ZVMicrophoneBlock toneBlock(int index, double frequency) {
    ZVMicrophoneBlock block(480);
    for (int i = 0; i < 480; ++i) {
        double t = double(index * 480 + i) / 48000.0;
        block[size_t(i)] = int16_t(std::lround(12000.0 * std::sin(2 * std::numbers::pi * frequency * t)));
    }
    return block;
}

// A temporary folder for the host's application data (its lease journal).
struct DataFolder {
    DataFolder() {
        char folder[] = "/tmp/corvessa-host-data-XXXXXX";
        path = ::mkdtemp(folder) ? folder : "";
    }
    ~DataFolder() { fs::remove_all(path); }
    std::string journal() const { return path + "/corvessa/device/default-microphone-lease.plist"; }
    std::string path;
};

// Reads the host's events until one of the type with the status comes; keeps all it read.
json readUntil(testing::ChildProcess& host, const std::string& type, const std::string& status, std::vector<json>& seen,
               std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = host.readEvent(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!line) break;
        auto event = json::parse(*line);
        seen.push_back(event);
        if (event["type"] == type && event.value("status", "") == status) return event;
    }
    return json();
}

TEST(HostMicrophone, AGuestsToneIsHeardFromTheCableWhileItIsTheDefaultInput) {
    auto server = startServerWithCable();
    if (!server) GTEST_SKIP() << "PulseAudio is not available";
    DataFolder data;
    // The cable is in use already, as a real one would be (an idle null sink stalls its first stream).
    auto busy = testing::PulseAudioFeed::start(server->address(), PulseAudioServer::kCableSink);
    ASSERT_TRUE(busy);
    auto recorder = testing::PulseAudioRecorder::start(server->address(), std::string(PulseAudioServer::kCableSink) + ".monitor");
    ASSERT_TRUE(recorder);
    TestController controller({{"PULSE_SERVER", server->address()}, {"XDG_DATA_HOME", data.path}});
    ASSERT_TRUE(controller.configurePeer(kMicrophone));
    ASSERT_TRUE(controller.admit());
    std::vector<json> events;
    EXPECT_FALSE(readUntil(controller.host(), "microphone-probe", "found", events).is_null());

    // Three seconds of blocks at the pace they are captured; a few come twice or late.
    auto next = std::chrono::steady_clock::now();
    for (int index = 0; index < 300; ++index) {
        auto block = toneBlock(index, 440);
        controller.send(ZVPacketType::microphonePacket, *buildMicrophonePacket(uint32_t(index + 1), block));
        if (index % 50 == 49) {
            // A repeat and an older packet, as a path change could deliver them.
            controller.send(ZVPacketType::microphonePacket, *buildMicrophonePacket(uint32_t(index + 1), block));
            controller.send(ZVPacketType::microphonePacket, *buildMicrophonePacket(uint32_t(index), toneBlock(0, 1000)));
        }
        next += 10ms;
        std::this_thread::sleep_until(next);
        if (index == 150) {
            // Meanwhile applications recording the default input hear the cable.
            EXPECT_EQ(server->defaultSource(), kCableSource);
            EXPECT_TRUE(fs::exists(data.journal()));
        }
    }
    // One more after a second, so that the last status report counts every block.
    std::this_thread::sleep_for(1100ms);
    controller.send(ZVPacketType::microphonePacket, *buildMicrophonePacket(301, toneBlock(300, 440)));

    // About two seconds after the last block the user's default input is back.
    auto restored = readUntil(controller.host(), "microphone-default", "restored", events);
    ASSERT_FALSE(restored.is_null());
    EXPECT_EQ(server->defaultSource(), "desk");
    EXPECT_FALSE(fs::exists(data.journal()));

    int blocks = 0, probes = 0, defaults = 0, playouts = 0;
    for (const auto& event : events) {
        if (event["type"] == "microphone-bridge") {
            EXPECT_EQ(event["status"], "ready");
            EXPECT_EQ(event["device"], "CABLE Input (VB-Audio Virtual Cable)");
            blocks += event["blocks"].get<int>();
        }
        if (event["type"] == "microphone-probe") {
            ++probes;
            if (event["trigger"] == "audio") {
                EXPECT_EQ(event["status"], "ready");
            }
        }
        if (event["type"] == "microphone-default") ++defaults;
        if (event["type"] == "microphone-playout") ++playouts;
    }
    // Repeated and older packets were not played: the 1 kHz check below hears none of the older
    // ones, and at most the 301 sent once are counted. A loaded machine may drop a few of the
    // datagrams on the loopback before the host reads them.
    EXPECT_LE(blocks, 301);
    EXPECT_GE(blocks, 280);
    EXPECT_EQ(probes, 2);    // on connect, and on the first block
    EXPECT_EQ(defaults, 2);  // active, then restored
    EXPECT_GE(playouts, 1);

    // What the cable played is the guest's tone, not the late 1 kHz blocks.
    auto recorded = testing::withoutSilence(recorder->samples());
    recorder.reset();
    // Three seconds of blocks were sent; the playout's start and rate correction take a little,
    // and on a loaded machine the sound server may skip late blocks (2.4 s were heard at load 16).
    EXPECT_GT(recorded.size(), size_t(48000 * 2 * 2));
    double tone = testing::toneLevel(recorded, 440);
    EXPECT_GT(tone, 0.05);
    for (double other : {220.0, 1000.0}) EXPECT_LT(testing::toneLevel(recorded, other), tone / 20) << other;

    // The guest is told the status with the default input's.
    auto status = controller.awaitMessage(39);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->rfind("ready|coreaudio-vb-cable|CABLE Input (VB-Audio Virtual Cable)", 0), 0u) << *status;
    controller.host().sendSignal(SIGTERM);
    EXPECT_EQ(controller.host().waitForExit(), 0);
}

TEST(HostMicrophone, TheGuestLearnsAboutAMissingCableAndItsArrival) {
    auto server = startServerWithCable(false);
    if (!server) GTEST_SKIP() << "PulseAudio is not available";
    DataFolder data;
    TestController controller({{"PULSE_SERVER", server->address()}, {"XDG_DATA_HOME", data.path}});
    ASSERT_TRUE(controller.configurePeer(kMicrophone));
    ASSERT_TRUE(controller.admit());
    std::vector<json> events;
    EXPECT_FALSE(readUntil(controller.host(), "microphone-probe", "missing", events).is_null());
    const std::string missing = "unavailable|coreaudio-vb-cable|none||no-virtual-sink";
    EXPECT_EQ(controller.awaitMessage(39), missing);

    // Asked again at once: no second look so soon, but an answer.
    controller.message(39, "probe");
    EXPECT_EQ(controller.awaitMessage(39), missing);
    // A text block that is not one: reported.
    controller.message(34, "not a block");
    // Other diagnostics may come first (the capture starting, on a slow machine).
    json diagnostic;
    do {
        diagnostic = readUntil(controller.host(), "host-diagnostic", "", events);
    } while (!diagnostic.is_null() && !diagnostic.contains("error"));
    EXPECT_EQ(diagnostic, json::parse(R"({"type":"host-diagnostic","error":"microphone_packet_invalid"})"));

    // The user installs the cable: the host notices and tells the guest.
    auto sink = server->loadModule("module-null-sink",
                                   std::string("sink_name=") + PulseAudioServer::kCableSink +
                                       " rate=48000 format=float32le sink_properties='device.description=\"CABLE Input (VB-Audio Virtual Cable)\"'");
    ASSERT_TRUE(sink);
    auto probe = readUntil(controller.host(), "microphone-probe", "ready", events);
    ASSERT_FALSE(probe.is_null());
    EXPECT_EQ(probe["trigger"], "device-change");
    auto ready = controller.awaitMessage(39);
    while (ready && *ready == missing) ready = controller.awaitMessage(39);
    EXPECT_EQ(ready, std::optional<std::string>("ready|coreaudio-vb-cable|CABLE Input (VB-Audio Virtual Cable)"));

    // A valid text block plays; without a cable input device the default input stays the user's.
    ZVBytes bytes(960, 0);
    controller.message(34, platform::base64Encode(bytes));
    events.clear();
    auto bridge = readUntil(controller.host(), "microphone-bridge", "ready", events);
    EXPECT_EQ(bridge["blocks"], 1);
    // Before the bridge's report: the switch was tried, but there is no cable input device.
    EXPECT_NE(std::find(events.begin(), events.end(), json::parse(R"({"type":"microphone-default","status":"unavailable"})")),
              events.end());
    EXPECT_EQ(server->defaultSource(), "desk");
    controller.host().sendSignal(SIGTERM);
    EXPECT_EQ(controller.host().waitForExit(), 0);
}

TEST(HostMicrophone, ALeaseLeftByAKilledHostIsGivenBackAtTheNextStart) {
    auto server = startServerWithCable();
    if (!server) GTEST_SKIP() << "PulseAudio is not available";
    DataFolder data;
    std::map<std::string, std::optional<std::string>> environment = {{"PULSE_SERVER", server->address()},
                                                                      {"XDG_DATA_HOME", data.path}};
    {
        TestController first(environment);
        ASSERT_TRUE(first.configurePeer(kMicrophone));
        ASSERT_TRUE(first.admit());
        std::vector<json> events;
        for (int index = 0; index < 5; ++index) {
            first.send(ZVPacketType::microphonePacket, *buildMicrophonePacket(uint32_t(index + 1), toneBlock(index, 440)));
        }
        ASSERT_FALSE(readUntil(first.host(), "microphone-default", "active", events).is_null());
        first.host().sendSignal(SIGKILL);
        first.host().waitForExit();
    }
    ASSERT_EQ(server->defaultSource(), kCableSource);
    ASSERT_TRUE(fs::exists(data.journal()));

    TestController next(environment);
    // Given back before anything else is reported.
    auto first = next.host().readEvent();
    ASSERT_TRUE(first);
    EXPECT_EQ(json::parse(*first), json::parse(R"({"type":"microphone-default","status":"restored"})"));
    EXPECT_EQ(server->defaultSource(), "desk");
    EXPECT_FALSE(fs::exists(data.journal()));
    ASSERT_TRUE(next.host().waitForEvent("host-ready"));
    next.host().sendSignal(SIGTERM);
    EXPECT_EQ(next.host().waitForExit(), 0);
}

}  // namespace
}  // namespace corvessa
