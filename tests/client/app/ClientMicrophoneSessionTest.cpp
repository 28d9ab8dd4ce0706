// The real controller program forwarding its microphone: a private PulseAudio server whose default
// input plays a tone, a host-role transport on loopback that takes the type-37 packets and
// answers with bridge and default-input reports.
#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "session/ZVMicrophonePacket.h"
#include "common/LittleEndian.h"
#include "peerlink/ZVDatagramFormat.h"
#include "support/ChildProcess.h"
#include "support/PulseAudioServer.h"
#include "support/StreamingTestHost.h"
#include "support/TestAudio.h"

namespace corvessa {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::PulseAudioServer;

// A controller session whose microphone is `selection`, granted `flags`.
std::vector<std::string> microphoneSession(testing::StreamingTestHost& host, int selection, uint32_t flags) {
    auto arguments = testing::controllerSessionArguments(host.port(), host.key());
    arguments[18] = std::to_string(selection);
    arguments.push_back("-");
    arguments.push_back("features1:req-7:" + std::to_string(flags) + ":60:" + (flags ? "2" : "0"));
    return arguments;
}

// The next event of the type for which the predicate holds.
json waitFor(ChildProcess& child, std::string_view type, const std::function<bool(const json&)>& holds,
             std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = child.waitForEvent(type, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 deadline - std::chrono::steady_clock::now()));
        if (!line) break;
        auto event = json::parse(*line);
        if (holds(event)) return event;
    }
    return json();
}

json waitForStatus(ChildProcess& child, std::string_view type, const std::string& status) {
    return waitFor(child, type, [&](const json& event) { return event.value("status", "") == status; });
}

TEST(ClientMicrophoneSession, TheDefaultInputsToneReachesTheHostAsNumberedBlocks) {
    // The default input records a room where a 440 Hz tone plays.
    auto server = PulseAudioServer::start({{"speakers", "Speakers", 48000}, {"room", "Room", 48000, "s16le"}},
                                          {PulseAudioServer::remapSourceModule("room", "microphone", "Desk Microphone")});
    if (!server) GTEST_SKIP() << "PulseAudio is not available";
    ASSERT_TRUE(server->setDefaultSource("microphone"));
    auto tone = testing::PulseAudioFeed::start(server->address(), "room", 440, 0.4);
    ASSERT_TRUE(tone);
    testing::StreamingTestHost host;
    ChildProcess::Options options;
    options.environment["PULSE_SERVER"] = server->address();
    auto child = ChildProcess::spawn(CORVESSA_CLIENT_BIN, microphoneSession(host, 1, 0x20), options);
    ASSERT_TRUE(child->waitForEvent("transport-connected"));
    // The first report may come before the link is up; a later one carries the counts too.
    auto capturing = waitForStatus(*child, "microphone-capture", "capturing");
    ASSERT_FALSE(capturing.is_null());
    EXPECT_EQ(capturing["backend"], "coreaudio");

    // Two seconds of blocks.
    ASSERT_TRUE(host.waitFor(ZVPacketType::microphonePacket, 200));
    auto packets = host.payloads(ZVPacketType::microphonePacket);
    std::vector<int16_t> samples;
    uint32_t previous = 0;
    for (const auto& payload : packets) {
        ASSERT_EQ(payload.size(), 966u);
        auto decoded = decodeMicrophonePacket(payload);
        ASSERT_TRUE(decoded);
        if (previous == 0) {
            EXPECT_EQ(decoded->sequence, 1u);  // the first block the host sees
        }
        EXPECT_GT(decoded->sequence, previous);
        previous = decoded->sequence;
        samples.insert(samples.end(), decoded->samples.begin(), decoded->samples.end());
    }
    double level = testing::toneLevel(testing::asStereo(samples), 440);
    EXPECT_GT(level, 0.05);
    EXPECT_LT(testing::toneLevel(testing::asStereo(samples), 1000), level / 20);

    // The periodic report counts what went out.
    auto counted = waitFor(*child, "microphone-capture",
                           [](const json& e) { return e.contains("blocks") && e["blocks"].get<int>() >= 100; });
    ASSERT_FALSE(counted.is_null());
    // Every block is accounted for: sent, waiting, or (one) on its way. The sender's queue drops
    // its oldest when the send stalls longer than the queue holds, as it may on a loaded machine;
    // how often it does at a microphone's pace is for a benchmark to judge, not this test.
    EXPECT_GE(counted["sent"].get<int>() + counted["queued"].get<int>() + counted["dropped"].get<int>() + 1,
              counted["blocks"].get<int>());
    EXPECT_EQ(counted["failed"], 0);
    EXPECT_EQ(counted["formatFailures"], 0);

    // The host reports its bridge: ready with its default input, then missing, then back.
    auto& channel = host.userData();
    ASSERT_TRUE(channel.sendText(39, "ready|coreaudio-vb-cable|CABLE Input|active"));
    EXPECT_EQ(waitFor(*child, "microphone-bridge", [](const json&) { return true; }),
              json::parse(R"({"type":"microphone-bridge","status":"ready","backend":"coreaudio-vb-cable","reason":""})"));
    EXPECT_EQ(waitFor(*child, "microphone-default", [](const json&) { return true; }),
              json::parse(R"({"type":"microphone-default","status":"active"})"));
    ASSERT_TRUE(channel.sendText(39, "unavailable|coreaudio-vb-cable|none||no-virtual-sink"));
    EXPECT_EQ(waitFor(*child, "microphone-bridge", [](const json&) { return true; })["reason"], "no-virtual-sink");
    EXPECT_FALSE(waitForStatus(*child, "microphone-capture", "disabled").is_null());
    size_t whileMissing = host.count(ZVPacketType::microphonePacket);
    ASSERT_TRUE(channel.sendText(39, "ready|coreaudio-vb-cable|CABLE Input"));
    EXPECT_FALSE(waitForStatus(*child, "microphone-capture", "capturing").is_null());
    // Capture runs again and the numbering goes on where it stopped.
    ASSERT_TRUE(host.waitFor(ZVPacketType::microphonePacket, whileMissing + 20));
    auto later = host.payloads(ZVPacketType::microphonePacket);
    EXPECT_GT(decodeMicrophonePacket(later.back())->sequence, previous);

    // Default-input reports by themselves (message kind 48).
    for (auto [text, status] : {std::pair{"restored", "restored"}, {"user-overridden", "user-overridden"}, {"?", "unavailable"}}) {
        ASSERT_TRUE(channel.sendText(48, text));
        EXPECT_EQ(waitFor(*child, "microphone-default", [](const json&) { return true; }),
                  json({{"type", "microphone-default"}, {"status", status}}));
    }
    child->sendSignal(SIGTERM);
    EXPECT_EQ(child->waitForExit(), 0) << child->errorText();
}

TEST(ClientMicrophoneSession, NothingIsCapturedWithoutTheFeatureOrAMicrophone) {
    auto server = PulseAudioServer::start({{"speakers", "Speakers", 48000}},
                                          {PulseAudioServer::toneSourceModule("tone", 440)});
    if (!server) GTEST_SKIP() << "PulseAudio is not available";
    struct Case {
        const char* what;
        int selection;
        uint32_t flags;
        std::string status;
    };
    const Case cases[] = {
        {"microphone not granted", 1, 0, "disabled"},
        {"no microphone chosen", 0, 0x20, "disabled"},
        {"a device that is not there", 9, 0x20, "unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::StreamingTestHost host;
        ChildProcess::Options options;
        options.environment["PULSE_SERVER"] = server->address();
        auto child = ChildProcess::spawn(CORVESSA_CLIENT_BIN, microphoneSession(host, c.selection, c.flags), options);
        ASSERT_TRUE(child->waitForEvent("transport-connected"));
        EXPECT_EQ(waitFor(*child, "microphone-capture", [](const json&) { return true; }),
                  json({{"type", "microphone-capture"}, {"status", c.status}, {"backend", "coreaudio"}}));
        // A second of the session (its first metrics) passes without a block.
        ASSERT_TRUE(child->waitForEvent("metrics"));
        EXPECT_EQ(host.count(ZVPacketType::microphonePacket), 0u);
        child->sendSignal(SIGTERM);
        EXPECT_EQ(child->waitForExit(), 0);
    }
}

}  // namespace
}  // namespace corvessa
