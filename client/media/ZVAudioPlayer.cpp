#include "client/media/ZVAudioPlayer.h"

#include <opus/opus.h>

#include <algorithm>

#include "common/LittleEndian.h"
#include "platform/Clock.h"
#include "platform/PulseAudioPlayback.h"

namespace corvessa {

namespace {

constexpr uint64_t kReportIntervalNs = 5'000'000'000ull;

}  // namespace

std::optional<ZVAudioPacket> parseAudioPacket(ZVByteView bytes) {
    if (bytes.size() <= 7) return std::nullopt;
    ZVAudioPacket packet;
    packet.sequence = loadLE32(bytes.data());
    packet.frames = loadLE16(bytes.data() + 4);
    uint16_t length = loadLE16(bytes.data() + 6);
    if (packet.frames < 1 || packet.frames > ZVControllerAudioPlayout::kMaximumPacketFrames) return std::nullopt;
    if (length == 0 || bytes.size() != size_t(8) + length) return std::nullopt;
    packet.payload = bytes.subspan(8);
    return packet;
}

std::shared_ptr<ZVAudioPlayer> ZVAudioPlayer::create(int64_t minimumBufferMs, int64_t maximumBufferMs,
                                                     std::shared_ptr<platform::AudioOutput> engine,
                                                     EngineFactory makeEngine, Clock nowNanoseconds) {
    bool owns = !engine;
    if (owns) engine = makeEngine ? makeEngine() : std::make_shared<platform::PulseAudioPlayback>();
    return std::shared_ptr<ZVAudioPlayer>(
        new ZVAudioPlayer(minimumBufferMs, maximumBufferMs, std::move(engine), owns, std::move(nowNanoseconds)));
}

ZVAudioPlayer::ZVAudioPlayer(int64_t minimumBufferMs, int64_t maximumBufferMs,
                             std::shared_ptr<platform::AudioOutput> engine, bool ownsEngine, Clock nowNanoseconds)
    : queue_(platform::DispatchQueue::serial("com.corvessa.audio-playout")),
      engine_(std::move(engine)),
      ownsEngine_(ownsEngine),
      playout_(std::make_shared<ZVControllerAudioPlayout>(minimumBufferMs, maximumBufferMs)),
      nowNanoseconds_(nowNanoseconds ? std::move(nowNanoseconds) : Clock(&platform::uptimeNanoseconds)) {
    int error = OPUS_OK;
    decoder_ = opus_decoder_create(48000, 2, &error);
    if (error != OPUS_OK && decoder_) {
        opus_decoder_destroy(decoder_);
        decoder_ = nullptr;
    }
    // The render side holds the buffer itself, so it never reaches into the player.
    engine_->setRenderBlock([playout = playout_](float* left, float* right, size_t frames) {
        playout->pull(left, right, frames);
    });
    if (ownsEngine_) engine_->prepare();
    lastReportAt_ = nowNanoseconds_();
}

ZVAudioPlayer::~ZVAudioPlayer() { stop(); }

void ZVAudioPlayer::enqueuePacket(ZVByteView packet, bool muted) {
    std::weak_ptr<ZVAudioPlayer> weak = weak_from_this();
    queue_->async([weak, bytes = ZVBytes(packet.begin(), packet.end()), muted] {
        if (auto self = weak.lock()) self->handlePacket(bytes, muted);
    });
}

void ZVAudioPlayer::handlePacket(const ZVBytes& bytes, bool muted) {
    if (!running_ || !decoder_) return;
    auto packet = parseAudioPacket(bytes);
    if (!packet) return;
    for (const auto& released : reorder_.take(packet->sequence, bytes, nowNanoseconds_() / 1'000'000)) {
        playPacket(*parseAudioPacket(released.payload), released.missingBefore, muted);
    }
}

bool ZVAudioPlayer::outputTakes() {
    if (!ownsEngine_) return engine_->isRunning();
    if (!started_ && engine_->start()) started_ = true;
    return started_ && engine_->isRunning();
}

void ZVAudioPlayer::playPacket(const ZVAudioPacket& packet, uint32_t missingBefore, bool muted) {
    health_.markBoundary(ZVAudioStreamBoundary::receive);
    // The lost packets first, each as long as this one. Concealed sound only fills a playout
    // that still plays: after it ran dry it would only add delay.
    if (missingBefore > 0) levelGuard_.noteLoss();
    for (uint32_t i = 0; i < std::min(missingBefore, kConcealedPacketsAtMost); ++i) {
        int frames = opus_decode(decoder_, nullptr, 0, pcm_.data(), packet.frames, 0);
        if (frames < 1) break;
        levelGuard_.apply(pcm_.data(), size_t(2 * frames), true);
        if (!muted && playout_->playing() && outputTakes()) playout_->push(pcm_.data(), frames);
    }
    int frames = opus_decode(decoder_, packet.payload.data(), opus_int32(packet.payload.size()), pcm_.data(),
                             ZVControllerAudioPlayout::kMaximumPacketFrames, 0);
    if (frames < 1 || frames != packet.frames) return;
    levelGuard_.apply(pcm_.data(), size_t(2 * frames), false);
    health_.markBoundary(ZVAudioStreamBoundary::decode);
    health_.raisePeak(pcm16PeakMagnitude(std::span<const int16_t>(pcm_.data(), size_t(2 * frames))));
    if (++packetCount_ == 1 && onConnected) onConnected(frames);

    if (!muted && outputTakes()) {
        if (playout_->push(pcm_.data(), frames)) health_.markBoundary(ZVAudioStreamBoundary::queue);
        auto stats = playout_->stats();
        if (stats.playedFrames > playedFrames_) {
            playedFrames_ = stats.playedFrames;
            health_.markBoundary(ZVAudioStreamBoundary::play);
        }
    }

    uint64_t now = nowNanoseconds_();
    if (now >= lastReportAt_ && now - lastReportAt_ >= kReportIntervalNs) {
        lastReportAt_ = now;
        if (onStats) onStats(playout_->stats());
    }
}

void ZVAudioPlayer::resetSequence() {
    std::weak_ptr<ZVAudioPlayer> weak = weak_from_this();
    queue_->async([weak] {
        if (auto self = weak.lock()) {
            self->reorder_.reset();
            self->levelGuard_.reset();
        }
    });
}

bool ZVAudioPlayer::running() const { return running_; }

void ZVAudioPlayer::waitUntilIdle() {
    if (!queue_->isCurrent()) queue_->sync([] {});
}

void ZVAudioPlayer::stop() {
    if (queue_->isCurrent()) {
        stopOnQueue();
    } else {
        queue_->sync([this] { stopOnQueue(); });
    }
}

void ZVAudioPlayer::stopOnQueue() {
    if (!running_) return;
    running_ = false;
    if (ownsEngine_) {
        engine_->stop();
    } else {
        engine_->setRenderBlock(nullptr);
    }
    playout_->reset();
    reorder_.reset();
    if (decoder_) opus_decoder_destroy(decoder_);
    decoder_ = nullptr;
    health_.reset();
}

}  // namespace corvessa
