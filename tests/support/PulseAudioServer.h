#pragma once
// A private PulseAudio daemon for a test, with the null sinks it asks for; it never touches a
// user's sound server. Torn down by its process id.
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace corvessa::testing {

class PulseAudioServer {
public:
    struct NullSink {
        std::string name;         // the sink's unique name
        std::string description;  // its human-readable name
    };

    // None when the daemon is not installed or does not come up.
    static std::unique_ptr<PulseAudioServer> start(const std::vector<NullSink>& sinks);
    ~PulseAudioServer();

    // The value for PULSE_SERVER.
    const std::string& address() const { return address_; }

private:
    PulseAudioServer() = default;
    pid_t pid_ = -1;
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
