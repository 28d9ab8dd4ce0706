#include "host/media/ZVMicrophoneBridge.h"

#include <algorithm>
#include <cctype>

#include "platform/AudioDevices.h"

namespace corvessa {

std::vector<ZVVirtualMicrophoneDevice> listOutputAudioDevices() {
    std::vector<ZVVirtualMicrophoneDevice> devices;
    auto list = platform::listAudioDevices();
    if (!list) return devices;
    for (const auto& device : list->devices) {
        if (device.outputChannels >= 1) devices.push_back({device.index, device.uid, device.name});
    }
    return devices;
}

namespace {

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

bool isVirtualCableDevice(const std::string& uid, const std::string& name) {
    std::string t = lowercased(uid + " " + name);
    return contains(t, "vb-cable") || contains(t, "vb cable") || (contains(t, "vbaudio") && contains(t, "cable")) ||
           (contains(t, "vb-audio") && contains(t, "cable"));
}

std::optional<ZVVirtualMicrophoneDevice> findVirtualCableDevice(const std::vector<ZVVirtualMicrophoneDevice>& devices) {
    for (const auto& device : devices) {
        if (isVirtualCableDevice(device.uid, device.name) || lowercased(device.name) == "cable input") return device;
    }
    return std::nullopt;
}

ZVMicrophoneBridge::ZVMicrophoneBridge(DeviceList devices, std::shared_ptr<ZVMicrophoneSinkBackend> sink)
    : devices_(std::move(devices)), sink_(std::move(sink)) {}

ZVMicrophoneBridgeState ZVMicrophoneBridge::start() {
    stop();
    auto device = findVirtualCableDevice(devices_());
    if (!device) {
        std::lock_guard<std::mutex> guard(lock_);
        missingReason_ = "no-virtual-sink";
        return state_;
    }
    try {
        sink_->start(device->id);
    } catch (...) {
        std::lock_guard<std::mutex> guard(lock_);
        missingReason_ = "sink-failed";
        return state_;
    }
    std::lock_guard<std::mutex> guard(lock_);
    state_ = ZVMicrophoneBridgeState{true, "coreaudio-vb-cable", device->name};
    return state_;
}

void ZVMicrophoneBridge::stop() {
    bool wasReady;
    {
        std::lock_guard<std::mutex> guard(lock_);
        wasReady = state_.ready;
        state_ = ZVMicrophoneBridgeState{};
    }
    if (wasReady) sink_->stop();
}

bool ZVMicrophoneBridge::push(const std::vector<int16_t>& block) {
    if (block.size() != 480) return false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!state_.ready) return false;
    }
    return sink_->push(block);
}

ZVMicrophoneBridgeState ZVMicrophoneBridge::state() const {
    std::lock_guard<std::mutex> guard(lock_);
    return state_;
}

std::string ZVMicrophoneBridge::missingReason() const {
    std::lock_guard<std::mutex> guard(lock_);
    return missingReason_;
}

}  // namespace corvessa
