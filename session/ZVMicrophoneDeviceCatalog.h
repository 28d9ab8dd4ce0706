#pragma once
// The local audio input devices a microphone can be chosen from, in the sound server's order,
// with the system's default input. A sink's monitor is not an input device.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioDevices.h"

namespace corvessa {

struct ZVMicrophonePhysicalDevice {
    uint32_t id = 0;   // the source's index
    std::string uid;   // the source's name
    std::string name;  // its description
    friend bool operator==(const ZVMicrophonePhysicalDevice&, const ZVMicrophonePhysicalDevice&) = default;
};

struct ZVMicrophoneDeviceCatalog {
    std::vector<ZVMicrophonePhysicalDevice> physical;
    std::optional<uint32_t> defaultID;  // the default input's index, when the server names one

    // Empty when no sound server answers; never fails.
    static ZVMicrophoneDeviceCatalog load();
    static ZVMicrophoneDeviceCatalog fromList(const std::optional<platform::AudioDeviceList>& list);

    // One name per device; a repeated name gets " (k)" on its k-th occurrence from 2 on.
    std::vector<std::string> displayNames() const;

    // Selection 0 is no microphone, 1 the default input, n >= 2 the device at position n - 2.
    static std::optional<ZVMicrophonePhysicalDevice> deviceForSelection(int64_t selection,
                                                                        const std::vector<ZVMicrophonePhysicalDevice>& physical,
                                                                        std::optional<uint32_t> defaultID);

    friend bool operator==(const ZVMicrophoneDeviceCatalog&, const ZVMicrophoneDeviceCatalog&) = default;
};

}  // namespace corvessa
