#pragma once
// The host's system sound: 48 kHz linear PCM buffers from the capture stream become
// interleaved stereo 16-bit PCM, cut into 10 ms frames, each encoded with Opus (restricted low
// delay) and sent as one type-33 audio packet: u32 sequence, u16 frames per channel, u16 Opus
// length, the Opus bytes. Runs on the screen encoder's audio queue, one buffer at a time.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/Bytes.h"
#include "peerlink/ZVAudioStreamHealth.h"
#include "platform/SampleBuffer.h"

struct OpusEncoder;

namespace corvessa {

class ZVMediaSender;

// The audio packet sequence of the host process, shared by every guest's encoder so numbering
// goes on across guests: 1...0xFFFFFFFF, never 0.
class ZVHostAudioSequence {
public:
    uint32_t take();
    // A new guest's receiver starts fresh: its first packet is number 1.
    void restart();

private:
    std::mutex lock_;
    uint32_t next_ = 1;
};

// A float sample as 16-bit PCM: -32768 at or below -1, 32767 at or above 1, else x 32768
// rounded half away from zero.
int16_t pcm16FromFloat(float sample);

// None for frames outside 1...65535 or Opus bytes empty or longer than 65535.
std::optional<ZVBytes> buildAudioPacket(uint32_t sequence, int64_t frames, ZVByteView opus);

class ZVAudioHostEncoder {
public:
    static constexpr size_t kFrameSamples = 960;  // 480 stereo frames

    ZVAudioHostEncoder(std::shared_ptr<ZVMediaSender> sender, std::shared_ptr<ZVHostAudioSequence> sequence);
    ~ZVAudioHostEncoder();
    ZVAudioHostEncoder(const ZVAudioHostEncoder&) = delete;
    ZVAudioHostEncoder& operator=(const ZVAudioHostEncoder&) = delete;

    bool hasEncoder() const { return encoder_ != nullptr; }
    void handleSampleBuffer(const platform::SampleBuffer& sample);
    // Capture stopped: the pending PCM is dropped (its storage kept) and the health restarts.
    void resetForCaptureStop();

    ZVAudioStreamHealth& health() { return health_; }
    size_t pendingSamples() const { return pendingPCM_.size(); }

private:
    bool appendPCM(const std::vector<std::vector<uint8_t>>& buffers, const platform::AudioStreamDescription& format,
                   int64_t frames);
    void encodePending();

    std::weak_ptr<ZVMediaSender> sender_;
    ZVAudioStreamHealth health_;
    OpusEncoder* encoder_ = nullptr;
    std::vector<int16_t> pendingPCM_;
    std::shared_ptr<ZVHostAudioSequence> sequence_;
    bool reportedFormatFailure_ = false;
    bool reportedEncodeFailure_ = false;
    bool reportedSend_ = false;
};

}  // namespace corvessa
