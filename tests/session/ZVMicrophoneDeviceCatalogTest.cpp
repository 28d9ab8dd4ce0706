#include "session/ZVMicrophoneDeviceCatalog.h"

#include <gtest/gtest.h>

namespace corvessa {
namespace {

platform::AudioDeviceList listWithRepeatedNames() {
    platform::AudioDeviceList list;
    list.devices = {
        {0, "speakers", "Speakers", 0, 2, false},
        {3, "mic", "USB Mic", 1, 0, false},
        {4, "mic2", "USB Mic", 2, 0, false},
        {5, "speakers.monitor", "Monitor of Speakers", 2, 0, true},
        {6, "line", "Line In", 2, 0, false},
        {7, "mic3", "USB Mic", 1, 0, false},
        {8, "", "Nameless", 1, 0, false},
    };
    list.defaultInputUID = "mic2";
    return list;
}

TEST(ZVMicrophoneDeviceCatalogTest, InputDevicesOnlyWithRepeatedNamesNumbered) {
    auto catalog = ZVMicrophoneDeviceCatalog::fromList(listWithRepeatedNames());
    // Sinks, monitors and devices without a name or UID are not input devices.
    EXPECT_EQ(catalog.physical, (std::vector<ZVMicrophonePhysicalDevice>{
                                    {3, "mic", "USB Mic"}, {4, "mic2", "USB Mic"}, {6, "line", "Line In"}, {7, "mic3", "USB Mic"}}));
    EXPECT_EQ(catalog.defaultID, std::optional<uint32_t>(4));
    EXPECT_EQ(catalog.displayNames(), (std::vector<std::string>{"USB Mic", "USB Mic (2)", "Line In", "USB Mic (3)"}));
    EXPECT_EQ(ZVMicrophoneDeviceCatalog::fromList(std::nullopt), ZVMicrophoneDeviceCatalog{});
}

TEST(ZVMicrophoneDeviceCatalogTest, SelectionsResolveToDevices) {
    auto catalog = ZVMicrophoneDeviceCatalog::fromList(listWithRepeatedNames());
    struct Case {
        int64_t selection;
        std::optional<uint32_t> defaultID;
        std::optional<std::string> uid;
    };
    const Case cases[] = {
        {0, 4, std::nullopt},
        {-1, 4, std::nullopt},
        {1, 4, "mic2"},
        {1, std::nullopt, std::nullopt},   // no default input
        {1, 5, std::nullopt},              // the default is a monitor: no usable input channels
        {2, 4, "mic"},
        {5, 4, "mic3"},
        {6, 4, std::nullopt},              // device count + 2
        {1024, 4, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selection);
        auto device = ZVMicrophoneDeviceCatalog::deviceForSelection(c.selection, catalog.physical, c.defaultID);
        EXPECT_EQ(device ? std::optional<std::string>(device->uid) : std::nullopt, c.uid);
    }
}

TEST(ZVMicrophoneDeviceCatalogTest, LoadReadsTheAudioLayer) {
    platform::AudioDeviceList list;
    list.devices = {{2, "in", "Line In", 2, 0, false}};
    list.defaultInputUID = "in";
    auto system = platform::MemoryAudioSystem::install(list);
    auto catalog = ZVMicrophoneDeviceCatalog::load();
    EXPECT_EQ(catalog.displayNames(), std::vector<std::string>{"Line In"});
    EXPECT_EQ(catalog.defaultID, std::optional<uint32_t>(2));
}

}  // namespace
}  // namespace corvessa
