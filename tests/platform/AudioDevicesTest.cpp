#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/AudioDeviceWatch.h"
#include "platform/AudioDevices.h"
#include "support/PulseAudioServer.h"

using namespace corvessa;
using namespace corvessa::testing;

namespace {

const platform::AudioDevice* findDevice(const platform::AudioDeviceList& list, const std::string& uid) {
    auto found = std::find_if(list.devices.begin(), list.devices.end(), [&](const auto& d) { return d.uid == uid; });
    return found == list.devices.end() ? nullptr : &*found;
}

}  // namespace

TEST(AudioDevices, ListsSinksAndSourcesOfARealServer) {
    auto server = PulseAudioServer::start({{"vb-cable", "CABLE-Input"}, {"speakers", "Speakers"}});
    if (!server) GTEST_SKIP() << "no PulseAudio daemon available";
    ScopedPulseServer scoped(server->address());

    auto list = platform::listAudioDevices();
    ASSERT_TRUE(list);
    const auto* cable = findDevice(*list, "vb-cable");
    ASSERT_NE(cable, nullptr);
    EXPECT_EQ(cable->name, "CABLE-Input");
    EXPECT_EQ(cable->outputChannels, 2u);
    EXPECT_EQ(cable->inputChannels, 0u);
    EXPECT_FALSE(cable->monitor);
    const auto* monitor = findDevice(*list, "vb-cable.monitor");
    ASSERT_NE(monitor, nullptr);
    EXPECT_TRUE(monitor->monitor);
    EXPECT_EQ(monitor->inputChannels, 2u);
    EXPECT_EQ(monitor->outputChannels, 0u);
    EXPECT_NE(findDevice(*list, "speakers"), nullptr);
    // Sinks come before sources.
    EXPECT_GT(list->devices.size(), 3u);
    EXPECT_EQ(list->devices.front().outputChannels, 2u);
    EXPECT_FALSE(list->defaultOutputUID.empty());
    EXPECT_FALSE(list->defaultInputUID.empty());
}

TEST(AudioDevices, NoServerGivesNone) {
    ScopedPulseServer scoped("unix:/nonexistent/corvessa-no-server");
    EXPECT_FALSE(platform::listAudioDevices());
}

TEST(AudioDevices, InMemoryBacking) {
    platform::AudioDeviceList list;
    list.devices.push_back({7, "mic", "Microphone", 1, 0, false});
    list.defaultInputUID = "mic";
    platform::setAudioDeviceBackingForTesting([list] { return list; });
    auto listed = platform::listAudioDevices();
    platform::setAudioDeviceBackingForTesting(nullptr);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->devices.size(), 1u);
    EXPECT_EQ(listed->devices[0].name, "Microphone");
    EXPECT_EQ(listed->defaultInputUID, "mic");
}

namespace {

// Waits (with a deadline) for a count that another thread raises.
struct Counter {
    std::mutex lock;
    std::condition_variable changed;
    int value = 0;
    void raise() {
        std::lock_guard<std::mutex> guard(lock);
        ++value;
        changed.notify_all();
    }
    bool waitFor(int at, std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, [&] { return value >= at; });
    }
    // The value once no change has come for `quiet` (a plug is heard as several changes).
    int settled(std::chrono::milliseconds quiet = std::chrono::milliseconds(500)) {
        std::unique_lock<std::mutex> guard(lock);
        for (int seen = value;; seen = value) {
            if (!changed.wait_for(guard, quiet, [&] { return value != seen; })) return value;
        }
    }
};

}  // namespace

TEST(AudioDevices, FormatsAndTheDefaultInputOfARealServer) {
    auto server = PulseAudioServer::start(
        {{"speakers", "Speakers", 44100, "s16le"}, PulseAudioServer::cableSink()},
        {PulseAudioServer::cableSourceModule(), "module-null-source source_name=desk"});
    if (!server) GTEST_SKIP() << "no PulseAudio daemon available";
    ScopedPulseServer scoped(server->address());
    auto list = platform::listAudioDevices();
    ASSERT_TRUE(list);

    struct Case {
        std::string uid;
        uint32_t rate;
        platform::AudioSampleFormat format;
        std::string name;
    };
    const Case cases[] = {
        {"speakers", 44100, platform::AudioSampleFormat::signed16, "Speakers"},
        {PulseAudioServer::kCableSink, 48000, platform::AudioSampleFormat::float32, "CABLE Input (VB-Audio Virtual Cable)"},
        {PulseAudioServer::kCableSource, 48000, platform::AudioSampleFormat::float32,
         "CABLE Output (VB-Audio Virtual Cable)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        const auto* device = findDevice(*list, c.uid);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->sampleRate, c.rate);
        EXPECT_EQ(device->sampleFormat, c.format);
        EXPECT_EQ(device->name, c.name);
    }
    // The cable's input side is a source of its own, not a monitor.
    EXPECT_FALSE(findDevice(*list, PulseAudioServer::kCableSource)->monitor);

    ASSERT_TRUE(server->setDefaultSource("desk"));
    EXPECT_TRUE(platform::setDefaultInputDevice(PulseAudioServer::kCableSource));
    EXPECT_EQ(server->defaultSource(), PulseAudioServer::kCableSource);
    EXPECT_EQ(platform::listAudioDevices()->defaultInputUID, PulseAudioServer::kCableSource);
    // A name the server does not list is refused and changes nothing.
    EXPECT_FALSE(platform::setDefaultInputDevice("no-such-source"));
    EXPECT_EQ(server->defaultSource(), PulseAudioServer::kCableSource);
    EXPECT_TRUE(platform::setDefaultInputDevice("desk"));
    EXPECT_EQ(server->defaultSource(), "desk");
}

TEST(AudioDevices, WithoutAServerNothingChanges) {
    ScopedPulseServer scoped("unix:/nonexistent/corvessa-no-server");
    EXPECT_FALSE(platform::setDefaultInputDevice("desk"));
    auto queue = platform::DispatchQueue::serial("test-watch");
    EXPECT_EQ(platform::AudioDeviceWatch::start(queue, [] {}), nullptr);
}

TEST(AudioDeviceWatch, HearsDevicesComeAndGoOnARealServer) {
    auto server = PulseAudioServer::start({{"speakers", "Speakers"}});
    if (!server) GTEST_SKIP() << "no PulseAudio daemon available";
    ScopedPulseServer scoped(server->address());
    auto queue = platform::DispatchQueue::serial("test-watch");
    Counter changes;
    auto watch = platform::AudioDeviceWatch::start(queue, [&] { changes.raise(); });
    ASSERT_NE(watch, nullptr);

    // A plugged device (a sink and its monitor) and its removal are each heard.
    auto module = server->loadModule("module-null-sink", "sink_name=plugged");
    ASSERT_TRUE(module);
    EXPECT_TRUE(changes.waitFor(1));
    int beforeRemoval = changes.settled();
    ASSERT_TRUE(server->unloadModule(*module));
    EXPECT_TRUE(changes.waitFor(beforeRemoval + 1));

    // A change of the default input is not a change of the list; once the watch is gone,
    // nothing is heard at all.
    ASSERT_TRUE(server->setDefaultSource("speakers.monitor"));
    watch.reset();
    queue->sync([] {});
    int settled = changes.value;
    ASSERT_TRUE(server->loadModule("module-null-sink", "sink_name=late"));
    queue->sync([] {});
    EXPECT_EQ(changes.value, settled);
}

TEST(MemoryAudioSystem, StandsInForTheServer) {
    platform::AudioDeviceList list;
    list.devices = {{0, "speakers", "Speakers", 0, 2, false}, {0, "desk", "Desk", 1, 0, false},
                    {1, "speakers.monitor", "Monitor of Speakers", 2, 0, true}};
    list.defaultInputUID = "desk";
    auto system = platform::MemoryAudioSystem::install(list);
    auto queue = platform::DispatchQueue::serial("test-watch");
    Counter changes;
    auto watch = platform::AudioDeviceWatch::start(queue, [&] { changes.raise(); });
    ASSERT_NE(watch, nullptr);

    struct Case {
        std::string uid;
        bool accepted;
    };
    const Case cases[] = {{"speakers.monitor", true}, {"speakers", false}, {"missing", false}, {"desk", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        EXPECT_EQ(platform::setDefaultInputDevice(c.uid), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(platform::listAudioDevices()->defaultInputUID, c.uid);
        }
    }
    system->refusesDefaultChanges = true;
    EXPECT_FALSE(platform::setDefaultInputDevice("speakers.monitor"));
    EXPECT_EQ(system->defaultInput(), "desk");
    EXPECT_EQ(system->defaultChangeRequests, 5);

    list.devices.push_back({2, "usb", "USB Mic", 1, 0, false});
    system->setList(list);
    EXPECT_TRUE(changes.waitFor(1));
    EXPECT_EQ(platform::listAudioDevices()->devices.size(), 4u);

    system->answers = false;
    EXPECT_FALSE(platform::listAudioDevices());
    EXPECT_EQ(platform::AudioDeviceWatch::start(queue, [] {}), nullptr);
    system->answers = true;

    watch.reset();
    system->setList(list);
    queue->sync([] {});
    EXPECT_EQ(changes.value, 1);
}
