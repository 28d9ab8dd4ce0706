#pragma once
// Plays the host's system sound: each type-33 packet is checked and put back in order by its
// sequence (one that arrives after its place was played is dropped), the Opus payload is decoded
// on the player's own serial queue and the PCM goes into the playout buffer, which the sound
// output drains on its real-time thread. A packet that never came is filled by the decoder's own
// concealment, which also keeps the decoder's state continuous, and the few blocks the decoder
// takes to recover are held to the level before the loss (ZVLossLevelGuard). The player counts the controller's half of the audio path and reports "connected"
// and periodic statistics.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "client/media/ZVControllerAudioPlayout.h"
#include "client/media/ZVLossLevelGuard.h"
#include "common/Bytes.h"
#include "peerlink/ZVAudioReorderWindow.h"
#include "peerlink/ZVAudioStreamHealth.h"
#include "platform/AudioOutput.h"
#include "platform/DispatchQueue.h"

struct OpusDecoder;

namespace corvessa {

struct ZVAudioPacket {
    uint32_t sequence = 0;
    uint16_t frames = 0;
    ZVByteView payload;
};

// The 8-byte header (sequence u32, frames per channel u16, Opus length u16) and the Opus bytes;
// none unless frames is 1...5760, the length is not 0 and the packet is exactly 8 + length bytes.
std::optional<ZVAudioPacket> parseAudioPacket(ZVByteView bytes);

class ZVAudioPlayer : public std::enable_shared_from_this<ZVAudioPlayer> {
public:
    // A packet overtaken on the way is waited for this long (about two packets); after that its
    // place is concealed.
    static constexpr uint64_t kReorderWaitMs = 20;
    static constexpr size_t kReorderHeldPackets = 16;
    // Longer losses are concealed this far only: by then the playout has run dry and starts again.
    static constexpr uint32_t kConcealedPacketsAtMost = 6;

    using Clock = std::function<uint64_t()>;
    using EngineFactory = std::function<std::shared_ptr<platform::AudioOutput>()>;

    // engine: the caller's output, or none for one of the player's own (made by makeEngine, the
    // system's default output through PulseAudio unless given). Nothing plays until the first
    // packet that is to be heard.
    static std::shared_ptr<ZVAudioPlayer> create(int64_t minimumBufferMs, int64_t maximumBufferMs,
                                                 std::shared_ptr<platform::AudioOutput> engine = nullptr,
                                                 EngineFactory makeEngine = nullptr, Clock nowNanoseconds = nullptr);
    // Runs the stop first.
    ~ZVAudioPlayer();
    ZVAudioPlayer(const ZVAudioPlayer&) = delete;
    ZVAudioPlayer& operator=(const ZVAudioPlayer&) = delete;

    // Set once after construction. Called on the player's queue.
    std::function<void(int frames)> onConnected;
    std::function<void(const ZVControllerAudioPlayoutStats&)> onStats;

    // One type-33 payload; queued on the player's queue, returns at once. A muted packet is
    // decoded and counted but not played.
    void enqueuePacket(ZVByteView packet, bool muted);
    // Forgets the sequence and the packets held for reordering (the host's media session started
    // again).
    void resetSequence();
    // Ends playout for good; runs on the player's queue and waits for it.
    void stop();

    bool running() const;
    bool ownsEngine() const { return ownsEngine_; }
    ZVControllerAudioPlayoutStats stats() const { return playout_->stats(); }
    ZVControllerAudioPlayout& playout() { return *playout_; }
    ZVAudioStreamHealth& health() { return health_; }
    // Waits until every packet queued so far has been handled (tests).
    void waitUntilIdle();

private:
    ZVAudioPlayer(int64_t minimumBufferMs, int64_t maximumBufferMs, std::shared_ptr<platform::AudioOutput> engine,
                  bool ownsEngine, Clock nowNanoseconds);
    void handlePacket(const ZVBytes& packet, bool muted);
    void playPacket(const ZVAudioPacket& packet, uint32_t missingBefore, bool muted);
    // Whether decoded PCM goes to the output now (starting an owned output when needed).
    bool outputTakes();
    void stopOnQueue();

    std::shared_ptr<platform::DispatchQueue> queue_;
    ZVAudioStreamHealth health_;
    std::shared_ptr<platform::AudioOutput> engine_;
    const bool ownsEngine_;
    std::shared_ptr<ZVControllerAudioPlayout> playout_;
    const Clock nowNanoseconds_;

    // Player queue only.
    OpusDecoder* decoder_ = nullptr;
    ZVAudioReorderWindow reorder_{kReorderWaitMs, kReorderHeldPackets, false};
    ZVLossLevelGuard levelGuard_;
    std::array<int16_t, 11'520> pcm_{};
    bool started_ = false;
    uint64_t packetCount_ = 0;
    uint64_t playedFrames_ = 0;
    uint64_t lastReportAt_ = 0;
    std::atomic<bool> running_{true};
};

}  // namespace corvessa
