// What a person hears of a session: the real controller program plays the host's Opus packets of
// a tone into a private PulseAudio server's null sink; the sink's monitor must carry the tone,
// and the controller's audio events must say what the playout did.
#include <algorithm>
#include <chrono>
#include <random>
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

// The real controller, connected to a test host, playing into the sink "room" of a private sound
// server whose monitor is recorded.
struct ListeningController {
    std::unique_ptr<testing::PulseAudioServer> server;  // none: PulseAudio is not available
    std::unique_ptr<testing::PulseAudioRecorder> recorder;
    testing::StreamingTestHost host;
    std::unique_ptr<ChildProcess> child;
};

void startListening(ListeningController& session) {
    session.server = testing::PulseAudioServer::start({{"room", "Room"}});
    if (!session.server) return;
    session.recorder = testing::PulseAudioRecorder::start(session.server->address(), "room.monitor");
    ASSERT_TRUE(session.recorder);
    ChildProcess::Options options;
    options.environment["PULSE_SERVER"] = session.server->address();
    session.child = ChildProcess::spawn(
        CORVESSA_CLIENT_BIN, testing::controllerSessionArguments(session.host.port(), session.host.key()), options);
    ASSERT_TRUE(session.child->waitForEvent("transport-connected"));
}

TEST(ClientAudioSession, ToneFromTheHostPlaysOutOfTheDefaultOutput) {
    // Six seconds of a 440 Hz tone: long enough for the five-second playout statistics.
    auto packets = testing::makeToneAudioPackets(440, 0.5, 600, 1);
    ASSERT_EQ(packets.size(), 600u);
    ListeningController session;
    ASSERT_NO_FATAL_FAILURE(startListening(session));
    if (!session.server) GTEST_SKIP() << "PulseAudio is not available";
    auto& host = session.host;
    auto& child = session.child;
    auto& recorder = session.recorder;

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

// The host's sound over a path that jitters by up to 20 ms (so that packets overtake each other)
// and, in the second case, also loses 2% of them: a tone that steps between 0.36 and 0.12 every
// 30 ms, recorded where the controller plays it, in 10 ms blocks. Packets that overtook others
// are played, not dropped, so the sound holds no gaps; lost ones are concealed and never come out
// louder than the tone. The bounds leave room for a loaded machine's scheduling.
TEST(ClientAudioSession, OvertakenAndLostPacketsPlayWithoutGapsOrBursts) {
    struct Case {
        const char* name;
        double loss;
    };
    const Case cases[] = {{"jitter that reorders", 0.0}, {"jitter and 2% loss", 0.02}};
    constexpr int kPackets = 800;
    std::vector<double> amplitudes;
    for (int i = 0; i < kPackets; ++i) amplitudes.push_back(i / 3 % 2 ? 0.36 : 0.12);
    const auto packets = testing::makeSteppedToneAudioPackets(440, amplitudes, 1);
    ASSERT_EQ(packets.size(), size_t(kPackets));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListeningController session;
        ASSERT_NO_FATAL_FAILURE(startListening(session));
        if (!session.server) GTEST_SKIP() << "PulseAudio is not available";
        auto& host = session.host;
        auto& child = session.child;
        auto& recorder = session.recorder;

        // Each packet leaves 0...20 ms after its 10 ms slot; the lost ones never leave.
        std::mt19937_64 random(7);
        std::uniform_int_distribution<int> jitter(0, 20'000);
        std::bernoulli_distribution lost(c.loss);
        std::vector<std::pair<std::chrono::microseconds, size_t>> schedule;
        for (size_t i = 0; i < packets.size(); ++i) {
            if (lost(random)) continue;
            schedule.emplace_back(std::chrono::microseconds(10'000 * int64_t(i) + jitter(random)), i);
        }
        std::sort(schedule.begin(), schedule.end());
        size_t overtaken = 0;
        for (size_t i = 1; i < schedule.size(); ++i) overtaken += schedule[i].second < schedule[i - 1].second;
        ASSERT_GT(overtaken, size_t(kPackets / 20));
        const auto start = std::chrono::steady_clock::now();
        for (const auto& [at, index] : schedule) {
            std::this_thread::sleep_until(start + at);
            host.sendAudioPacket(packets[index]);
        }
        // Every packet that arrived is decoded: none is dropped for having been overtaken.
        auto health = nlohmann::json::object();
        while (health.value("decode", 0) < int(schedule.size()) - 5) {
            auto line = child->waitForEvent("audio-health", 20000ms);
            ASSERT_TRUE(line) << health.dump();
            health = nlohmann::json::parse(*line);
        }
        std::this_thread::sleep_for(200ms);
        child->sendSignal(SIGTERM);
        EXPECT_EQ(child->waitForExit(), 0) << child->errorText();

        auto recorded = testing::withoutSilence(recorder->samples());
        recorder.reset();
        // The output's start may cost the first packets (refused while it starts up).
        const size_t blocks = recorded.size() / 960;
        ASSERT_GT(blocks, size_t(kPackets / 2));
        size_t silent = 0, run = 0, longestRun = 0;
        int loudest = 0;
        for (size_t block = 0; block < blocks; ++block) {
            int peak = 0;
            for (size_t i = 0; i < 960; ++i) peak = std::max(peak, std::abs(int(recorded[block * 960 + i])));
            loudest = std::max(loudest, peak);
            run = peak < int(0.03 * 32768) ? run + 1 : 0;
            silent += run > 0;
            longestRun = std::max(longestRun, run);
        }
        EXPECT_LE(loudest, int(0.36 * 1.2 * 32768));
        EXPECT_LE(silent, blocks * 2 / 100);
        EXPECT_LE(longestRun, 10u);  // 100 ms: a 50 ms bound with room for a stalled machine
    }
}

}  // namespace
}  // namespace corvessa
