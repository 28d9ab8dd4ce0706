#pragma once
// A private PulseAudio daemon for a test, with the null sinks it asks for; it never touches a
// user's sound server. Torn down by its process id.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace corvessa::testing {

class PulseAudioServer {
public:
    struct NullSink {
        NullSink(std::string name, std::string description, uint32_t rate = 0, std::string format = "")
            : name(std::move(name)), description(std::move(description)), rate(rate), format(std::move(format)) {}
        std::string name;         // the sink's unique name
        std::string description;  // its human-readable name (may hold blanks)
        uint32_t rate = 0;        // the sink's own rate; 0 keeps the daemon's default
        std::string format;       // "float32le", "s16le"...; empty keeps the daemon's default
    };

    // None when the daemon is not installed or does not come up. Each module line is loaded
    // after the sinks, for example "module-sine-source source_name=tone frequency=440".
    static std::unique_ptr<PulseAudioServer> start(const std::vector<NullSink>& sinks,
                                                   const std::vector<std::string>& modules = {});
    ~PulseAudioServer();

    // The value for PULSE_SERVER.
    const std::string& address() const { return address_; }
    // Kills the daemon at once, as a crash would, and starts it again on the same address with
    // the same sinks and modules; false when it did not come back.
    bool killAndRestart();

    // Talking to the running daemon as another program on the machine would.
    bool setDefaultSource(const std::string& name) const;
    std::string defaultSource() const;  // empty when it cannot be read
    std::optional<uint32_t> loadModule(const std::string& name, const std::string& arguments) const;
    bool unloadModule(uint32_t index) const;

    // A virtual cable as the host looks for it: a 48 kHz float null sink (its output side) and a
    // source that records it (its input side), named after VB-Audio's cable.
    static constexpr const char* kCableSink = "vb-cable-input";
    static constexpr const char* kCableSource = "vb-cable-output";
    static NullSink cableSink(uint32_t rate = 48000);
    static std::string cableSourceModule();
    // A real (not monitor) 48 kHz input device playing a sine. It hands its samples over a second
    // at a time, not as a microphone does.
    static std::string toneSourceModule(const std::string& name, int frequency);
    // An input device that records a sink, as a microphone records the room: what is played into
    // the sink (see PulseAudioFeed) is heard from it at the sink's pace.
    static std::string remapSourceModule(const std::string& sink, const std::string& name, const std::string& description);

private:
    PulseAudioServer() = default;
    bool spawnDaemon();
    pid_t pid_ = -1;
    std::string daemon_;
    std::string socketPath_;
    std::vector<std::string> arguments_;
    std::vector<std::string> environment_;
    std::string folder_;
    std::string address_;
};

// Sets PULSE_SERVER for this process while alive (for in-process listing), restoring it after.
class ScopedPulseServer {
public:
    explicit ScopedPulseServer(const std::string& address);
    ~ScopedPulseServer();

private:
    bool hadValue_ = false;
    std::string previous_;
};

}  // namespace corvessa::testing
