#include <gtest/gtest.h>

#include <algorithm>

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
