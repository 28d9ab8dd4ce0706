#include "session/ZVMicrophoneDeviceCatalog.h"

#include <map>

namespace corvessa {

ZVMicrophoneDeviceCatalog ZVMicrophoneDeviceCatalog::load() { return fromList(platform::listAudioDevices()); }

ZVMicrophoneDeviceCatalog ZVMicrophoneDeviceCatalog::fromList(const std::optional<platform::AudioDeviceList>& list) {
    ZVMicrophoneDeviceCatalog catalog;
    if (!list) return catalog;
    for (const auto& device : list->devices) {
        if (!device.isSource()) continue;
        if (!list->defaultInputUID.empty() && device.uid == list->defaultInputUID) catalog.defaultID = device.index;
        if (device.monitor || device.inputChannels < 1 || device.uid.empty() || device.name.empty()) continue;
        catalog.physical.push_back({device.index, device.uid, device.name});
    }
    return catalog;
}

std::vector<std::string> ZVMicrophoneDeviceCatalog::displayNames() const {
    std::map<std::string, int> total;
    for (const auto& device : physical) ++total[device.name];
    std::vector<std::string> names;
    std::map<std::string, int> seen;
    for (const auto& device : physical) {
        int occurrence = ++seen[device.name];
        bool numbered = total[device.name] > 1 && occurrence >= 2;
        names.push_back(numbered ? device.name + " (" + std::to_string(occurrence) + ")" : device.name);
    }
    return names;
}

std::optional<ZVMicrophonePhysicalDevice> ZVMicrophoneDeviceCatalog::deviceForSelection(
    int64_t selection, const std::vector<ZVMicrophonePhysicalDevice>& physical, std::optional<uint32_t> defaultID) {
    if (selection == 1 && defaultID) {
        for (const auto& device : physical) {
            if (device.id == *defaultID) return device;
        }
        return std::nullopt;
    }
    if (selection < 2 || selection - 2 >= int64_t(physical.size())) return std::nullopt;
    return physical[size_t(selection - 2)];
}

}  // namespace corvessa
