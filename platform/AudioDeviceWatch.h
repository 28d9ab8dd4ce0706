#pragma once
// Tells its owner when the system's device list changes: a PulseAudio sink or source appears or
// goes (volume and port changes are not list changes). The callback runs on the owner's queue;
// once the watch is gone no further callback starts.
#include <functional>
#include <memory>

#include "platform/DispatchQueue.h"

namespace corvessa::platform {

class AudioDeviceWatch {
public:
    // None when no sound server answers or it refuses the subscription.
    static std::unique_ptr<AudioDeviceWatch> start(std::shared_ptr<DispatchQueue> queue, std::function<void()> onChange);
    ~AudioDeviceWatch();
    AudioDeviceWatch(const AudioDeviceWatch&) = delete;
    AudioDeviceWatch& operator=(const AudioDeviceWatch&) = delete;

    struct State;

private:
    AudioDeviceWatch() = default;
    std::shared_ptr<State> state_;
};

// Called by MemoryAudioSystem when its devices change: every watch made while it is installed
// hears of it.
void notifyMemoryAudioDeviceWatches();

}  // namespace corvessa::platform
