#pragma once
// Known sound for tests: Opus packets of a sine tone in the host's type-33 format, a recorder
// that takes what a private PulseAudio server plays (its sink's monitor), and the measure that
// tells a tone from silence or noise.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Bytes.h"

namespace corvessa::testing {

// `count` consecutive 10 ms packets (480 stereo frames, 48 kHz) of a sine at `frequency` Hz and
// `amplitude` (0...1), numbered from `firstSequence`. Empty when Opus cannot encode.
std::vector<ZVBytes> makeToneAudioPackets(double frequency, double amplitude, int count, uint32_t firstSequence);
// The same with each packet at its own amplitude (one packet per entry); the sine runs on.
std::vector<ZVBytes> makeSteppedToneAudioPackets(double frequency, const std::vector<double>& amplitudes,
                                                 uint32_t firstSequence);

// The packet header (sequence, frames per channel, length) followed by the Opus bytes.
ZVBytes buildAudioPacket(uint32_t sequence, uint16_t frames, ZVByteView opus);

// The strength of `frequency` in the left channel of interleaved 48 kHz stereo samples, averaged
// over 100 ms windows, relative to full scale (a full-scale sine gives about 0.5).
double toneLevel(const std::vector<int16_t>& interleaved, double frequency);

// The samples from the first to the last frame that is not silent.
std::vector<int16_t> withoutSilence(const std::vector<int16_t>& interleaved);

// The 100 ms windows (as toneLevel reads them) whose left channel's root mean square is above
// `floor` (relative to full scale), joined: what a loaded machine did play, without the gaps and
// faded stretches it concealed.
std::vector<int16_t> soundingWindows(const std::vector<int16_t>& interleaved, double floor);

// Mono samples as the interleaved stereo toneLevel reads.
std::vector<int16_t> asStereo(const std::vector<int16_t>& mono);

// Plays a 48 kHz sine (or silence, at amplitude 0) into one sink of the server at `address`
// until it goes, at the sink's own pace, as an application playing into a device would. An idle
// null sink renders two seconds ahead, so the first stream to join it is not asked for samples
// for up to two seconds; a sink kept busy from the start takes every later stream at once. start
// returns once the sink takes the samples at its own pace.
class PulseAudioFeed {
public:
    static std::unique_ptr<PulseAudioFeed> start(const std::string& address, const std::string& sink,
                                                 double frequency = 0, double amplitude = 0);
    ~PulseAudioFeed();

private:
    PulseAudioFeed() = default;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::condition_variable changed_;
    int written_ = 0;
    bool failed_ = false;
    std::thread thread_;
};

class PulseAudioRecorder {
public:
    // Records `source` (for example "sink.monitor") of the server at `address`, 48 kHz stereo
    // 16-bit, until stopped; none when the server does not answer.
    static std::unique_ptr<PulseAudioRecorder> start(const std::string& address, const std::string& source);
    ~PulseAudioRecorder();

    // Everything recorded so far, interleaved.
    std::vector<int16_t> samples() const;

private:
    PulseAudioRecorder() = default;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<int16_t> samples_;
    std::thread thread_;
};

}  // namespace corvessa::testing
