#include "client/media/ZVMicrophoneDeviceCatalog.h"

#include <map>

namespace corvessa {

ZVMicrophoneDeviceCatalog ZVMicrophoneDeviceCatalog::load() { return fromList(platform::listAudioDevices()); }

ZVMicrophoneDeviceCatalog ZVMicrophoneDeviceCatalog::fromList(const std::optional<platform::AudioDeviceList>& list) {
    ZVMicrophoneDeviceCatalog catalog;
    if (!list) return catalog;
    for (const auto& device : list->devices) {
        if (device.inputChannels > 0) catalog.devices.push_back(device);
    }
    catalog.defaultInputUID = list->defaultInputUID;
    return catalog;
}

std::vector<std::string> ZVMicrophoneDeviceCatalog::displayNames() const {
    std::vector<std::string> names;
    std::map<std::string, int> seen;
    for (const auto& device : devices) {
        int occurrence = ++seen[device.name];
        names.push_back(occurrence >= 2 ? device.name + " (" + std::to_string(occurrence) + ")" : device.name);
    }
    return names;
}

}  // namespace corvessa
