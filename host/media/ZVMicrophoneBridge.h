#pragma once
// Finds the virtual audio cable among the output devices (on this platform a PulseAudio null
// sink named after the cable, whose monitor a remap source named after the cable's input side
// turns into an input device) and runs the microphone sink on it; remembers why it is missing.
// The bridge's lock guards its state and is never held while the sink starts or stops.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/media/ZVMicrophoneSinkBackend.h"

namespace corvessa {

struct ZVVirtualMicrophoneDevice {
    uint32_t id = 0;
    std::string uid;
    std::string name;
};

struct ZVMicrophoneBridgeState {
    bool ready = false;
    std::string backend = "coreaudio-vb-cable";
    std::string device = "none";
};

// Output devices (at least one output channel), in the sound server's order; empty when no
// sound server answers.
std::vector<ZVVirtualMicrophoneDevice> listOutputAudioDevices();

bool isVirtualCableDevice(const std::string& uid, const std::string& name);
std::optional<ZVVirtualMicrophoneDevice> findVirtualCableDevice(const std::vector<ZVVirtualMicrophoneDevice>& devices);

class ZVMicrophoneBridge {
public:
    using DeviceList = std::function<std::vector<ZVVirtualMicrophoneDevice>()>;

    ZVMicrophoneBridge(DeviceList devices, std::shared_ptr<ZVMicrophoneSinkBackend> sink);

    ZVMicrophoneBridgeState start();
    void stop();
    bool push(const std::vector<int16_t>& block);

    ZVMicrophoneBridgeState state() const;
    bool ready() const { return state().ready; }
    std::string missingReason() const;
    // The device list the bridge looks through, without starting anything.
    std::vector<ZVVirtualMicrophoneDevice> listDevices() const { return devices_(); }
    std::optional<ZVMicrophonePlayoutStats> playoutStats() const { return sink_->playoutStats(); }

private:
    mutable std::mutex lock_;
    const DeviceList devices_;
    const std::shared_ptr<ZVMicrophoneSinkBackend> sink_;
    ZVMicrophoneBridgeState state_;
    std::string missingReason_ = "no-virtual-sink";
};

}  // namespace corvessa
