#include "client/media/ZVMicrophoneDeviceCatalog.h"

#include <gtest/gtest.h>

namespace corvessa {
namespace {

TEST(ZVMicrophoneDeviceCatalogTest, InputDevicesOnlyWithRepeatedNamesNumbered) {
    platform::AudioDeviceList list;
    list.devices = {
        {0, "speakers", "Speakers", 0, 2, false},
        {0, "mic", "USB Mic", 1, 0, false},
        {1, "mic2", "USB Mic", 2, 0, false},
        {2, "speakers.monitor", "Monitor of Speakers", 2, 0, true},
        {3, "mic3", "USB Mic", 1, 0, false},
    };
    list.defaultInputUID = "mic";
    auto catalog = ZVMicrophoneDeviceCatalog::fromList(list);
    EXPECT_EQ(catalog.devices.size(), 4u);
    EXPECT_EQ(catalog.defaultInputUID, "mic");
    EXPECT_EQ(catalog.displayNames(),
              (std::vector<std::string>{"USB Mic", "USB Mic (2)", "Monitor of Speakers", "USB Mic (3)"}));
    EXPECT_TRUE(ZVMicrophoneDeviceCatalog::fromList(std::nullopt).displayNames().empty());
}

TEST(ZVMicrophoneDeviceCatalogTest, LoadReadsTheAudioLayer) {
    platform::setAudioDeviceBackingForTesting([] {
        platform::AudioDeviceList list;
        list.devices = {{0, "in", "Line In", 2, 0, false}};
        return std::optional<platform::AudioDeviceList>(list);
    });
    EXPECT_EQ(ZVMicrophoneDeviceCatalog::load().displayNames(), std::vector<std::string>{"Line In"});
    platform::setAudioDeviceBackingForTesting(nullptr);
}

}  // namespace
}  // namespace corvessa
