#pragma once
// The local audio input devices a microphone can be chosen from, in the sound server's order.
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioDevices.h"

namespace corvessa {

struct ZVMicrophoneDeviceCatalog {
    std::vector<platform::AudioDevice> devices;  // at least one input channel each
    std::string defaultInputUID;

    // Empty when no sound server answers.
    static ZVMicrophoneDeviceCatalog load();
    static ZVMicrophoneDeviceCatalog fromList(const std::optional<platform::AudioDeviceList>& list);

    // One name per device; a repeated name gets " (n)" on its n-th occurrence from 2 on.
    std::vector<std::string> displayNames() const;
};

}  // namespace corvessa
