#pragma once
// A small thread-safe tally of how far audio gets along its path: packets counted at seven
// boundaries (host: capture, encode, send; controller: receive, decode, queue, play) in the
// current generation, and the loudest 16-bit sample seen. Each owner keeps its own tally and
// turns it into an "audio-health" event line.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvessa {

// In the order the event lists them.
enum class ZVAudioStreamBoundary { capture, encode, send, receive, decode, queue, play };

std::string_view audioStreamBoundaryName(ZVAudioStreamBoundary boundary);
std::optional<ZVAudioStreamBoundary> audioStreamBoundaryFromName(std::string_view name);

// The largest sample magnitude of a run (-32768 counts as 32768); 0 for an empty run.
uint16_t pcm16PeakMagnitude(std::span<const int16_t> samples);

class ZVAudioStreamHealth {
public:
    struct Snapshot {
        uint64_t generation = 1;
        std::map<ZVAudioStreamBoundary, uint64_t> counters;  // boundaries without events are absent
        uint16_t peakPCM16 = 0;
    };

    // Counts one event at the boundary; a counter at the largest value stays there.
    void markBoundary(ZVAudioStreamBoundary boundary);
    // Starts a new generation: counters removed, peak 0; after the largest value comes 1.
    void reset();
    // Keeps the peak when it is larger than the one seen so far in this generation.
    void raisePeak(uint16_t peak);
    // Copies generation, counters and peak under the lock; build the text from the copy.
    Snapshot snapshot() const;

    // {"type":"audio-health","generation":G,"capture":N,...,"play":N,"peakPCM16":P}
    static std::string eventLine(uint64_t generation, uint16_t peakPCM16,
                                 const std::map<ZVAudioStreamBoundary, uint64_t>& counters);
    static std::string eventLine(const Snapshot& snapshot) {
        return eventLine(snapshot.generation, snapshot.peakPCM16, snapshot.counters);
    }

private:
    mutable std::mutex lock_;
    uint64_t generation_ = 1;
    std::map<ZVAudioStreamBoundary, uint64_t> counters_;
    uint16_t peakPCM16_ = 0;
};

}  // namespace corvessa
