// What a person hears of a session: the real controller program plays the host's Opus packets of
// a tone into a private PulseAudio server's null sink; the sink's monitor must carry the tone,
// and the controller's audio events must say what the playout did.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"
#include "support/PulseAudioServer.h"
#include "support/StreamingTestHost.h"
#include "support/TestAudio.h"

namespace corvessa {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

TEST(ClientAudioSession, ToneFromTheHostPlaysOutOfTheDefaultOutput) {
    auto server = testing::PulseAudioServer::start({{"room", "Room"}});
    if (!server) GTEST_SKIP() << "PulseAudio is not available";
    auto recorder = testing::PulseAudioRecorder::start(server->address(), "room.monitor");
    ASSERT_TRUE(recorder);
    // Six seconds of a 440 Hz tone: long enough for the five-second playout statistics.
    auto packets = testing::makeToneAudioPackets(440, 0.5, 600, 1);
    ASSERT_EQ(packets.size(), 600u);

    testing::StreamingTestHost host;
    ChildProcess::Options options;
    options.environment["PULSE_SERVER"] = server->address();
    auto child = ChildProcess::spawn(CORVESSA_CLIENT_BIN,
                                     testing::controllerSessionArguments(host.port(), host.key()), options);
    ASSERT_TRUE(child->waitForEvent("transport-connected"));

    // At the pace the host captures: one packet every 10 ms on an absolute schedule.
    auto next = std::chrono::steady_clock::now();
    for (const auto& packet : packets) {
        host.sendAudioPacket(packet);
        next += 10ms;
        std::this_thread::sleep_until(next);
    }
    auto connected = child->waitForEvent("audio-connected");
    ASSERT_TRUE(connected);
    EXPECT_EQ(*connected, R"({"type":"audio-connected","frames":480,"sampleRate":48000,"channels":2})");

    auto playout = child->waitForEvent("audio-playout");
    ASSERT_TRUE(playout) << child->errorText();
    auto stats = nlohmann::json::parse(*playout);
    std::vector<std::string> keys;
    for (const auto& item : stats.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"correctionFrames", "overruns", "queuedMs", "targetMs", "type",
                                              "underruns"}));
    // The defaults (20 and 60 ms) settle the target at 40 ms; the buffer never holds more than
    // the 60 ms maximum (packets beyond it are refused while the output starts up).
    EXPECT_GE(stats["targetMs"].get<int>(), 40);
    EXPECT_LE(stats["targetMs"].get<int>(), 50);
    EXPECT_LE(stats["queuedMs"].get<int>(), 60 + 10);

    // The health line counts every boundary the packets passed, and the tone's peak. (Loopback
    // UDP may still lose a packet on a busy machine; a line written while a packet was between
    // receive and decode is followed by a settled one.)
    auto health = nlohmann::json::object();
    while (health.value("receive", 0) < 590 || health.value("decode", 0) != health.value("receive", 0)) {
        auto line = child->waitForEvent("audio-health");
        ASSERT_TRUE(line) << health.dump();
        health = nlohmann::json::parse(*line);
    }
    EXPECT_EQ(health["generation"], 1);
    EXPECT_EQ(health["capture"], 0);
    EXPECT_EQ(health["decode"], health["receive"]);
    EXPECT_EQ(health["queue"].get<int>() + stats["overruns"].get<int>() >= 500, true);
    EXPECT_GT(health["play"].get<int>(), 0);
    EXPECT_GT(health["peakPCM16"].get<int>(), 10000);

    auto recorded = testing::withoutSilence(recorder->samples());
    recorder.reset();
    ASSERT_GT(recorded.size(), size_t(48000 * 2 * 3));
    double tone = testing::toneLevel(recorded, 440);
    EXPECT_GT(tone, 0.05);
    for (double other : {220.0, 660.0, 1000.0}) EXPECT_LT(testing::toneLevel(recorded, other), tone / 20) << other;

    child->sendSignal(SIGTERM);
    EXPECT_EQ(child->waitForExit(), 0) << child->errorText();
}

}  // namespace
}  // namespace corvessa
