#pragma once
// The system's audio devices: every PulseAudio sink is an output device and every source an
// input device (a sink's monitor source included, flagged as such). A null sink stands in for
// a virtual audio cable: its sink is the cable's output side, its monitor the input side.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvessa::platform {

struct AudioDevice {
    uint32_t index = 0;           // the server's index; sinks and sources count separately
    std::string uid;              // the server's unique device name
    std::string name;             // the human-readable description
    uint32_t inputChannels = 0;   // non-zero for sources
    uint32_t outputChannels = 0;  // non-zero for sinks
    bool monitor = false;         // a source that records what a sink plays
};

struct AudioDeviceList {
    std::vector<AudioDevice> devices;  // sinks first, then sources, each in server order
    std::string defaultInputUID;       // empty when the server names none
    std::string defaultOutputUID;
};

// The current list, or none when no sound server answers within a short deadline.
std::optional<AudioDeviceList> listAudioDevices();

// Tests install an in-memory backing; an empty function restores the sound server.
using AudioDeviceBacking = std::function<std::optional<AudioDeviceList>()>;
void setAudioDeviceBackingForTesting(AudioDeviceBacking backing);

}  // namespace corvessa::platform
