#pragma once
// The system's audio devices: every PulseAudio sink is an output device and every source an
// input device (a sink's monitor source included, flagged as such). A null sink stands in for
// a virtual audio cable: its sink is the cable's output side, its monitor the input side.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvessa::platform {

// A device's sample format as the sound server reports it.
enum class AudioSampleFormat : uint8_t {
    other,        // anything this program does not write natively (A-law, big-endian, 24-bit, ...)
    unsigned8,
    signed16,     // little-endian
    signed32,     // little-endian
    float32,      // little-endian
};

struct AudioDevice {
    uint32_t index = 0;           // the server's index; sinks and sources count separately
    std::string uid;              // the server's unique device name
    std::string name;             // the human-readable description
    uint32_t inputChannels = 0;   // non-zero for sources
    uint32_t outputChannels = 0;  // non-zero for sinks
    bool monitor = false;         // a source that records what a sink plays
    uint32_t sampleRate = 0;      // the device's own rate, Hz
    AudioSampleFormat sampleFormat = AudioSampleFormat::other;

    bool isSource() const { return inputChannels > 0 || monitor; }
    bool isSink() const { return outputChannels > 0; }
};

struct AudioDeviceList {
    std::vector<AudioDevice> devices;  // sinks first, then sources, each in server order
    std::string defaultInputUID;       // empty when the server names none
    std::string defaultOutputUID;
};

// The current list, or none when no sound server answers within a short deadline.
std::optional<AudioDeviceList> listAudioDevices();

// Makes the source with this name the server's default input; false when the server does not
// answer, has no such source or refuses.
bool setDefaultInputDevice(const std::string& uid);

// Tests install an in-memory backing for the listing alone; an empty function restores the
// sound server.
using AudioDeviceBacking = std::function<std::optional<AudioDeviceList>()>;
void setAudioDeviceBackingForTesting(AudioDeviceBacking backing);

// An in-memory sound system: while installed, listing, default-input changes and device
// watches (AudioDeviceWatch.h) use it instead of the sound server. Uninstalled when it goes.
class MemoryAudioSystem : public std::enable_shared_from_this<MemoryAudioSystem> {
public:
    static std::shared_ptr<MemoryAudioSystem> install(AudioDeviceList list);
    ~MemoryAudioSystem();
    MemoryAudioSystem(const MemoryAudioSystem&) = delete;
    MemoryAudioSystem& operator=(const MemoryAudioSystem&) = delete;

    AudioDeviceList list() const;
    // Replaces the devices (and defaults) and tells every watch, as a plugged or unplugged device would.
    void setList(AudioDeviceList list);
    // Changes the default input as another program (the user) would.
    void setDefaultInput(const std::string& uid);
    std::string defaultInput() const;

    // What a test steers: no answer at all, or refused default changes.
    std::atomic<bool> answers{true};
    std::atomic<bool> refusesDefaultChanges{false};
    // How many default-input changes this program asked for.
    std::atomic<int> defaultChangeRequests{0};

    // Used by the platform layer while installed.
    std::optional<AudioDeviceList> listForProgram() const;
    bool setDefaultForProgram(const std::string& uid);

private:
    MemoryAudioSystem() = default;
    mutable std::mutex lock_;
    AudioDeviceList list_;
};

// The memory system installed now, or none.
std::shared_ptr<MemoryAudioSystem> installedMemoryAudioSystem();

}  // namespace corvessa::platform
