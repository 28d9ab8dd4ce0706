// The host's side of the guest's microphone over an in-memory sound system and device outputs,
// with a clock the test moves: which blocks play, when the cable is looked for, what the guest
// and the parent are told, and how the default input follows the blocks.
#include "host/media/ZVGuestMicrophone.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/media/ZVCoreAudioMicrophoneSink.h"
#include "platform/AudioDevices.h"
#include "platform/Base64.h"
#include "support/FakeClock.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uint32_t kCableSinkIndex = 1;
const std::string kCableName = "CABLE Input (VB-Audio Virtual Cable)";

platform::AudioDeviceList devices(bool cable) {
    platform::AudioDeviceList list;
    list.devices.push_back({0, "speakers", "Speakers", 0, 2, false});
    if (cable) list.devices.push_back({kCableSinkIndex, "vb-cable-input", kCableName, 0, 2, false});
    list.devices.push_back({0, "desk", "Desk Microphone", 1, 0, false});
    if (cable) list.devices.push_back({1, "vb-cable-output", "CABLE Output (VB-Audio Virtual Cable)", 2, 0, false});
    list.devices.push_back({2, "speakers.monitor", "Monitor of Speakers", 2, 0, true});
    list.defaultInputUID = "desk";
    return list;
}

ZVBytes packet(uint32_t sequence, int16_t level = 8000) {
    ZVMicrophoneBlock block(480);
    for (size_t i = 0; i < block.size(); ++i) block[i] = int16_t(i % 2 ? level : -level);
    return *buildMicrophonePacket(sequence, block);
}

class GuestMicrophone : public ::testing::Test {
public:
    void SetUp() override {
        char folder[] = "/tmp/corvessa-guest-microphone-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        root_ = folder;
        journal_ = root_ + "/corvessa/device/default-microphone-lease.plist";
        outputs_->setFormat(kCableSinkIndex, platform::MemoryAudioDeviceOutputs::float32(48000, 2));
    }
    void TearDown() override {
        microphone_.reset();
        queue_->shutdown();
        fs::remove_all(root_);
    }

    std::shared_ptr<ZVGuestMicrophone> make() {
        ZVGuestMicrophone::Environment environment;
        environment.now = clock_.fn();
        environment.running = [] { return true; };
        environment.microphoneAllowed = [this] { return allowed_.load(); };
        environment.guestConnected = [this] { return connected_.load(); };
        environment.sendGuestMessage = [this](uint32_t kind, const std::string& text) {
            std::lock_guard<std::mutex> guard(lock_);
            messages_.emplace_back(kind, text);
        };
        environment.sendDatagram = [this](uint8_t type, ZVByteView payload) {
            std::lock_guard<std::mutex> guard(lock_);
            datagrams_.emplace_back(type, ZVBytes(payload.begin(), payload.end()));
        };
        environment.emitEvent = [this](const std::string& line) {
            std::lock_guard<std::mutex> guard(lock_);
            events_.push_back(json::parse(line));
        };
        environment.queue = queue_;
        environment.makeDefaultMicrophoneLease = [this] {
            return std::make_shared<ZVDefaultMicrophoneLease>(ZVDefaultMicrophoneSystemOps::system(), journal_);
        };
        auto sink = std::make_shared<ZVCoreAudioMicrophoneSink>(outputs_);
        return ZVGuestMicrophone::create(std::make_unique<ZVMicrophoneBridge>(listOutputAudioDevices, sink),
                                         std::move(environment));
    }

    std::vector<json> takeEvents() {
        std::lock_guard<std::mutex> guard(lock_);
        return std::exchange(events_, {});
    }
    std::vector<std::string> takeStatusTexts() {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::string> texts;
        for (const auto& [kind, text] : messages_) {
            EXPECT_EQ(kind, 39u);
            texts.push_back(text);
        }
        messages_.clear();
        return texts;
    }
    // The texts of the type-18 single-datagram kind-39 messages sent so far.
    std::vector<std::string> takeStatusDatagrams() {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::string> texts;
        for (const auto& [type, payload] : datagrams_) {
            EXPECT_EQ(type, 18);
            EXPECT_EQ(ZVBytes(payload.begin(), payload.begin() + 4), (ZVBytes{39, 0, 0, 0}));
            EXPECT_EQ(size_t(payload[4] | payload[5] << 8), payload.size() - 6);
            EXPECT_EQ(payload.back(), 0);
            texts.emplace_back(payload.begin() + 6, payload.end() - 1);
        }
        datagrams_.clear();
        return texts;
    }
    static std::vector<std::string> types(const std::vector<json>& events) {
        std::vector<std::string> list;
        for (const auto& event : events) list.push_back(event["type"]);
        return list;
    }

    testing::FakeClock clock_{100000};
    std::string root_;
    std::string journal_;
    std::shared_ptr<platform::MemoryAudioDeviceOutputs> outputs_ = std::make_shared<platform::MemoryAudioDeviceOutputs>();
    std::shared_ptr<platform::DispatchQueue> queue_ = platform::DispatchQueue::serial("test-default-microphone");
    std::atomic<bool> allowed_{true};
    std::atomic<bool> connected_{true};
    std::shared_ptr<ZVGuestMicrophone> microphone_;
    std::mutex lock_;
    std::vector<json> events_;
    std::vector<std::pair<uint32_t, std::string>> messages_;
    std::vector<std::pair<uint8_t, ZVBytes>> datagrams_;
};

TEST_F(GuestMicrophone, NewBlocksPlayAndTheDefaultInputFollowsThem) {
    auto system = platform::MemoryAudioSystem::install(devices(true));
    microphone_ = make();

    microphone_->takeMicrophonePacket(packet(100, 12000));
    auto events = takeEvents();
    ASSERT_EQ(types(events), (std::vector<std::string>{"microphone-probe", "microphone-default", "microphone-bridge",
                                                        "microphone-playout"}));
    EXPECT_EQ(events[0], json::parse(R"({"type":"microphone-probe","trigger":"audio","status":"ready","reason":""})"));
    EXPECT_EQ(events[1], json::parse(R"({"type":"microphone-default","status":"active"})"));
    EXPECT_EQ(events[2], json({{"type", "microphone-bridge"}, {"status", "ready"}, {"backend", "coreaudio-vb-cable"},
                               {"device", kCableName}, {"reason", ""}, {"blocks", 1}, {"peakPCM16", 12000}}));
    EXPECT_EQ(events[3]["queuedMs"], 10);
    EXPECT_EQ(events[3]["targetMs"], 40);
    EXPECT_EQ(system->defaultInput(), "vb-cable-output");
    EXPECT_TRUE(fs::exists(journal_));
    const std::string active = "ready|coreaudio-vb-cable|" + kCableName + "|active";
    EXPECT_EQ(takeStatusDatagrams(), std::vector<std::string>{active});
    EXPECT_EQ(takeStatusTexts(), std::vector<std::string>{active});

    // Repeated and older packets are not played again; newer ones are.
    for (uint32_t sequence : {99u, 100u, 101u}) microphone_->takeMicrophonePacket(packet(sequence, 3000));
    EXPECT_TRUE(takeEvents().empty());
    clock_.advance(1000);
    microphone_->takeMicrophonePacket(packet(102, 500));
    events = takeEvents();
    ASSERT_EQ(types(events), std::vector<std::string>{"microphone-bridge"});
    EXPECT_EQ(events[0]["blocks"], 2);  // 101 and 102
    EXPECT_EQ(events[0]["peakPCM16"], 3000);
    EXPECT_EQ(microphone_->bridge().playoutStats()->queuedSamples, 3u * 480);

    // The tick keeps the guest's status fresh once a second and, two seconds after the last
    // block, gives the default input back.
    std::vector<std::string> defaults;
    for (int tick = 0; tick < 9; ++tick) {
        clock_.advance(250);
        microphone_->defaultMicrophoneTick();
        for (const auto& event : takeEvents()) defaults.push_back(event.value("status", ""));
    }
    EXPECT_EQ(defaults, std::vector<std::string>{"restored"});
    EXPECT_EQ(system->defaultInput(), "desk");
    EXPECT_FALSE(fs::exists(journal_));
    auto datagrams = takeStatusDatagrams();
    EXPECT_EQ(datagrams.front(), active);
    EXPECT_EQ(datagrams.back(), "ready|coreaudio-vb-cable|" + kCableName + "|restored");
    EXPECT_LE(datagrams.size(), 3u);

    // After the guest leaves, numbering starts over, and it wraps past its end.
    microphone_->guestLeft();
    EXPECT_FALSE(microphone_->bridge().ready());
    takeEvents();
    for (uint32_t sequence : {0xFFFFFFFFu, 1u}) {
        clock_.advance(3000);
        microphone_->takeMicrophonePacket(packet(sequence));
        auto played = takeEvents();
        ASSERT_FALSE(played.empty()) << sequence;
    }
}

TEST_F(GuestMicrophone, OvertakenBlocksPlayInOrderAndLostOnesAreFilled) {
    struct Arrival {
        uint32_t sequence;
        uint64_t afterMs;
    };
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;  // after block 100
        uint32_t queuedBlocks;          // block 100 included
    };
    const Case cases[] = {
        {"a swapped pair", {{102, 10}, {101, 5}}, 3},
        {"a repeat while held", {{102, 10}, {102, 1}, {101, 4}}, 3},
        {"one lost", {{102, 10}, {103, 10}, {104, 10}}, 5},
        {"one that comes after its place was filled", {{102, 10}, {103, 10}, {104, 10}, {101, 5}}, 5},
        {"several lost", {{104, 10}, {105, 10}, {106, 10}}, 7},
        {"a long loss is filled only so far", {{110, 10}, {111, 10}, {112, 10}}, 8},
    };
    auto system = platform::MemoryAudioSystem::install(devices(true));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        microphone_ = make();
        microphone_->takeMicrophonePacket(packet(100));
        for (const auto& arrival : c.arrivals) {
            clock_.advance(arrival.afterMs);
            microphone_->takeMicrophonePacket(packet(arrival.sequence));
        }
        EXPECT_EQ(microphone_->bridge().playoutStats()->queuedSamples, c.queuedBlocks * 480);
        microphone_->guestLeft();
        microphone_.reset();
        takeEvents();
        takeStatusTexts();
        takeStatusDatagrams();
        fs::remove_all(root_ + "/corvessa");
    }
}

TEST(ConcealedMicrophoneBlock, GoesOnFromTheLastSampleAndFadesOut) {
    ZVMicrophoneBlock previous(480);
    for (size_t i = 0; i < previous.size(); ++i) previous[i] = int16_t(i % 7 * 3000 - 9000);
    auto first = concealedMicrophoneBlock(previous, 0);
    ASSERT_EQ(first.size(), 480u);
    EXPECT_EQ(first[0], previous[479]);
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_LE(std::abs(int(first[i])), std::abs(int(previous[479 - i])) * int(480 - i) / 480 + 1) << i;
    }
    EXPECT_EQ(concealedMicrophoneBlock(previous, 1), ZVMicrophoneBlock(480, 0));
    EXPECT_EQ(concealedMicrophoneBlock({}, 0), ZVMicrophoneBlock(480, 0));
}

TEST_F(GuestMicrophone, TheCableIsLookedForOnConnectOnRequestAndWhenDevicesChange) {
    auto system = platform::MemoryAudioSystem::install(devices(false));
    microphone_ = make();
    const std::string missing = "unavailable|coreaudio-vb-cable|none||no-virtual-sink";

    microphone_->probeMicrophoneOnConnect();
    EXPECT_EQ(takeEvents(), (std::vector<json>{json::parse(R"({"type":"microphone-device-watch","status":"watching"})"),
                                               json::parse(R"({"type":"microphone-probe","trigger":"connect","status":"missing"})")}));
    EXPECT_EQ(takeStatusTexts(), std::vector<std::string>{missing});

    // Requests: within two seconds of the last look no new one, but the answer always comes.
    struct Step {
        uint64_t advance;
        bool probes;
    };
    const Step requests[] = {{0, false}, {2000, true}, {1000, false}, {1000, true}};
    for (const auto& step : requests) {
        clock_.advance(step.advance);
        microphone_->answerStatusRequest("probe");
        auto events = takeEvents();
        EXPECT_EQ(events.size(), step.probes ? 1u : 0u);
        if (step.probes) {
            EXPECT_EQ(events[0]["trigger"], "request");
        }
        EXPECT_EQ(takeStatusTexts(), std::vector<std::string>{missing});
    }
    microphone_->answerStatusRequest("Probe");
    allowed_ = false;
    microphone_->answerStatusRequest("probe");
    allowed_ = true;
    EXPECT_TRUE(takeStatusTexts().empty());

    // While the device list is watched, ticks look again only when it changed.
    clock_.advance(120000);
    microphone_->defaultMicrophoneTick();
    EXPECT_TRUE(takeEvents().empty());
    system->setList(devices(true));
    queue_->sync([] {});
    EXPECT_TRUE(microphone_->probePolicy().devicesChanged);
    clock_.advance(250);
    microphone_->defaultMicrophoneTick();
    EXPECT_EQ(takeEvents(), std::vector<json>{json::parse(
                                R"({"type":"microphone-probe","trigger":"device-change","status":"ready","reason":""})")});
    EXPECT_EQ(takeStatusTexts(), std::vector<std::string>{"ready|coreaudio-vb-cable|" + kCableName});
    EXPECT_TRUE(outputs_->running(kCableSinkIndex));

    // The guest's end stops the bridge and forgets the probe, but the watch stays.
    microphone_->guestLeft();
    EXPECT_FALSE(outputs_->running(kCableSinkIndex));
    auto policy = microphone_->probePolicy();
    EXPECT_EQ(policy.state, ZVMicrophoneProbePolicy::State::unknown);
    EXPECT_TRUE(policy.watchingDevices);
    microphone_->probeMicrophoneOnConnect();
    EXPECT_EQ(takeEvents(), std::vector<json>{json::parse(R"({"type":"microphone-probe","trigger":"connect","status":"found"})")});
    EXPECT_TRUE(takeStatusTexts().empty());  // the status follows with the first block
}

TEST_F(GuestMicrophone, WhatIsRefusedAndWhatIsReported) {
    struct Case {
        const char* what;
        bool cable;
        uint32_t cableRate;
        std::function<void(GuestMicrophone&)> act;
        std::vector<std::string> eventTypes;
        std::optional<std::string> reason;
    };
    auto block = [](int16_t level) {
        ZVBytes bytes;
        for (int i = 0; i < 480; ++i) {
            bytes.push_back(uint8_t(uint16_t(level)));
            bytes.push_back(uint8_t(uint16_t(level) >> 8));
        }
        return platform::base64Encode(bytes);
    };
    const Case cases[] = {
        {"a block without the microphone feature", true, 48000,
         [](GuestMicrophone& t) {
             t.allowed_ = false;
             t.microphone_->takeMicrophonePacket(packet(1));
         },
         {}, std::nullopt},
        {"a block after the guest's session ended", true, 48000,
         [](GuestMicrophone& t) {
             t.connected_ = false;
             t.microphone_->takeMicrophonePacket(packet(1));
         },
         {}, std::nullopt},
        {"a packet that does not decode", true, 48000,
         [](GuestMicrophone& t) { t.microphone_->takeMicrophonePacket(ZVBytes(965, 1)); }, {}, std::nullopt},
        {"a text block that does not decode", true, 48000,
         [&](GuestMicrophone& t) { t.microphone_->takeMicrophoneTextBlock(block(100).substr(4)); }, {"host-diagnostic"},
         std::nullopt},
        {"a text block", true, 48000, [&](GuestMicrophone& t) { t.microphone_->takeMicrophoneTextBlock(block(100)); },
         {"microphone-probe", "microphone-default", "microphone-bridge", "microphone-playout"}, ""},
        {"a cable that does not run at 48 kHz", true, 44100,
         [](GuestMicrophone& t) { t.microphone_->takeMicrophonePacket(packet(1)); },
         {"microphone-device-watch", "microphone-probe", "microphone-bridge"}, "sink-failed"},
        {"no cable", false, 48000, [](GuestMicrophone& t) { t.microphone_->takeMicrophonePacket(packet(1)); },
         {"microphone-device-watch", "microphone-probe", "microphone-bridge"}, "no-virtual-sink"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto system = platform::MemoryAudioSystem::install(devices(c.cable));
        outputs_->setFormat(kCableSinkIndex, platform::MemoryAudioDeviceOutputs::float32(c.cableRate, 2));
        allowed_ = true;
        connected_ = true;
        microphone_ = make();
        c.act(*this);
        auto events = takeEvents();
        EXPECT_EQ(types(events), c.eventTypes);
        if (!events.empty() && events.front()["type"] == "host-diagnostic") {
            EXPECT_EQ(events.front(), json::parse(R"({"type":"host-diagnostic","error":"microphone_packet_invalid"})"));
        }
        if (c.reason) {
            EXPECT_EQ(events.back()["type"] == "microphone-playout" ? events[2]["reason"] : events.back()["reason"],
                      *c.reason);
        }
        // Without a playing cable nothing is switched.
        if (!c.reason || !c.reason->empty()) {
            EXPECT_EQ(system->defaultInput(), "desk");
        }
        takeStatusTexts();
        takeStatusDatagrams();
        microphone_.reset();
        fs::remove_all(root_ + "/corvessa");
    }
}

TEST_F(GuestMicrophone, StartUpGivesBackWhatAnEarlierRunLeft) {
    auto system = platform::MemoryAudioSystem::install(devices(true));
    {
        ZVDefaultMicrophoneLease earlier(ZVDefaultMicrophoneSystemOps::system(), journal_);
        ASSERT_EQ(earlier.activate(), ZVDefaultMicrophoneStatus::active);
    }
    ASSERT_EQ(system->defaultInput(), "vb-cable-output");
    microphone_ = make();
    microphone_->recoverDefaultMicrophone();
    EXPECT_EQ(takeEvents(), std::vector<json>{json::parse(R"({"type":"microphone-default","status":"restored"})")});
    EXPECT_EQ(system->defaultInput(), "desk");
    EXPECT_FALSE(fs::exists(journal_));

    // A journal that cannot be read is reported once and retried with growing pauses.
    std::ofstream(journal_) << "not a property list";
    system->setDefaultInput("vb-cable-output");
    microphone_ = make();
    microphone_->recoverDefaultMicrophone();
    EXPECT_EQ(takeEvents(), std::vector<json>{json::parse(R"({"type":"microphone-default","status":"unavailable"})")});
    for (int tick = 0; tick < 120; ++tick) {  // thirty seconds
        clock_.advance(250);
        microphone_->defaultMicrophoneTick();
    }
    EXPECT_TRUE(takeEvents().empty());
    EXPECT_TRUE(fs::exists(journal_));
    EXPECT_TRUE(microphone_->defaultMicrophoneSession()->lifecycle().active);
}

}  // namespace
}  // namespace corvessa
