// The guest's screen encoder: created at admission and on stream changes, started and stopped
// one transition at a time, retried while no display is available.
#include <algorithm>
#include <cmath>

#include "common/EventLine.h"
#include "host/app/ZVHostApplication.h"
#include "platform/Display.h"

namespace corvessa {

namespace {

std::string codecName(ZVVideoCodec codec) { return codec == ZVVideoCodec::hevc ? "hevc" : "h264"; }

// System sound that stopped (its server went away) is looked for again by new captures this many
// times, a second further apart each time up to five.
constexpr int64_t kMostSoundRetries = 20;
int64_t soundRetryDelayMilliseconds(int64_t retry) { return std::min<int64_t>(retry, 5) * 1000; }

}  // namespace

int64_t ZVHostApplication::codecChoiceLocked() const {
    if (automaticCodec_) return 2;
    return codec_ == ZVVideoCodec::hevc ? 1 : 0;
}

bool ZVHostApplication::encoderIsCurrentLocked(const std::shared_ptr<ZVScreenEncoder>& encoder,
                                               uint64_t generation) const {
    return guestConnected_ && encoder_ == encoder && mediaTelemetryGeneration_ == generation;
}

void ZVHostApplication::startGuestEncoder(bool restart, int64_t retry,
                                          const std::shared_ptr<ZVScreenEncoder>& expectedEncoder,
                                          std::optional<uint64_t> expectedGeneration, int64_t soundRetry) {
    std::lock_guard<std::mutex> guard(stateLock_);
    if (!guestConnected_) return;
    if (expectedEncoder && expectedGeneration &&
        (encoder_ != expectedEncoder || mediaTelemetryGeneration_ != *expectedGeneration)) {
        return;  // a newer start replaced that encoder
    }
    if (captureRetryWorkItem_) {
        captureRetryWorkItem_->store(true);
        captureRetryWorkItem_.reset();
    }
    EncoderStartNotes notes;
    notes.restart = restart;
    notes.retry = retry;
    notes.soundRetry = soundRetry;
    notes.answer = {codecChoiceLocked(), bitrateMbps_, encoderFPS_, refreshRate_};
    auto oldEncoder = encoder_;
    mediaTelemetryGeneration_ = mediaTelemetryGeneration_ == UINT64_MAX ? 1 : mediaTelemetryGeneration_ + 1;
    startedTelemetry_.reset();
    notes.generation = mediaTelemetryGeneration_;
    mediaSender_->stopVideoWorker(false);
    // The worker paces directly from the guest's round trip as known now, not from the next pong.
    mediaSender_->video().updateDirectPacing(guestRTT_.smoothedMs);

    ZVScreenEncoder::Settings settings;
    settings.requestedWidth = requestedWidth_;
    settings.requestedHeight = requestedHeight_;
    settings.frameRate = std::min(refreshRate_, encoderFPS_);
    settings.bitrateMbps = bitrateMbps_;
    if (automaticCodec_ && selectedAutoCodec_) {
        settings.codec = *selectedAutoCodec_;
        settings.automaticCodec = false;
    } else {
        settings.codec = codec_;
        settings.automaticCodec = automaticCodec_;
    }
    auto encoder = ZVScreenEncoder::make(settings, mediaSender_, audioSequence_);
    {
        std::lock_guard<std::mutex> encoderGuard(encoder->lock());
        encoder->keyframeStateLocked().repairAnnounced = guestAnnouncedRepair_;
        auto positive = [](double value) { return std::isfinite(value) && value > 0 ? value : 0.0; };
        encoder->keyframeStateLocked().smoothedRTTMs = positive(guestRTT_.smoothedMs);
        encoder->keyframeStateLocked().requestRTTMs = positive(std::max(guestRTT_.smoothedMs, guestRTT_.latestMs));
    }
    std::weak_ptr<ZVHostApplication> weak = weak_from_this();
    std::weak_ptr<ZVScreenEncoder> weakEncoder = encoder;
    uint64_t generation = notes.generation;
    encoder->captureWakeRecoveryHandler = [weak, weakEncoder, generation] {
        auto self = weak.lock();
        auto encoder = weakEncoder.lock();
        if (self && encoder) self->startGuestEncoder(false, 0, encoder, generation);
    };
    // A capture stream that stopped with an error would leave the guest's picture frozen: a
    // new encoder starts through the same path, with its retries while no display is there, and
    // while the system sound that stopped is not back.
    encoder->captureStoppedHandler = [weak, weakEncoder, generation] {
        auto self = weak.lock();
        auto encoder = weakEncoder.lock();
        if (self && encoder) self->startGuestEncoder(false, 0, encoder, generation, encoder->soundStopped() ? 1 : 0);
    };
    encoder_ = encoder;
    mediaTransitionQueue_->async([weak, oldEncoder, encoder, notes] {
        if (oldEncoder) oldEncoder->stop();
        if (auto self = weak.lock()) self->runEncoderTransition(encoder, notes);
    });
}

void ZVHostApplication::runEncoderTransition(const std::shared_ptr<ZVScreenEncoder>& encoder,
                                             const EncoderStartNotes& notes) {
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!encoderIsCurrentLocked(encoder, notes.generation)) return;
    }
    try {
        encoder->start();
    } catch (const std::exception& error) {
        encoder->stop();
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            if (!encoderIsCurrentLocked(encoder, notes.generation)) return;
        }
        auto decision = captureStartupRecoveryDecision(error, notes.retry);
        if (!decision.shouldRetry) {
            if (notes.restart) sendGuestMessage(33, streamSettingsKey(notes.answer) + "|-1");
            emitEventLine(R"({"type":"host-diagnostic","error":"screen_capture_start_failed","detail":)" +
                          jsonStringLiteral(error.what()) + "}");
            endGuestSession("capture-failed", true);
            return;
        }
        bool wakeAccepted = decision.shouldWakeDisplay ? platform::declareUserActivity() : true;
        auto workItem = std::make_shared<std::atomic<bool>>(false);
        if (!adoptCaptureRetry(workItem, encoder, notes.generation)) return;
        emitEventLine(R"({"type":"host-diagnostic","event":"capture-waiting-for-display","retry":)" +
                      std::to_string(decision.nextRetry) + ",\"delayMs\":" + std::to_string(decision.delayMilliseconds) +
                      ",\"wakeAccepted\":" + (wakeAccepted ? "true" : "false") + "}");
        std::weak_ptr<ZVHostApplication> weak = weak_from_this();
        std::weak_ptr<ZVScreenEncoder> weakEncoder = encoder;
        bool restart = notes.restart;
        int64_t nextRetry = decision.nextRetry;
        uint64_t generation = notes.generation;
        mediaQueue_->asyncAfter(std::chrono::milliseconds(decision.delayMilliseconds),
                                [weak, weakEncoder, workItem, restart, nextRetry, generation] {
                                    if (workItem->load()) return;
                                    auto self = weak.lock();
                                    auto failed = weakEncoder.lock();
                                    if (self && failed) self->startGuestEncoder(restart, nextRetry, failed, generation);
                                });
        return;
    }

    std::optional<ZVRemoteMediaTelemetry> telemetry;
    int64_t refreshRate = 0;
    bool current;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        current = encoderIsCurrentLocked(encoder, notes.generation);
        if (current) {
            if (automaticCodec_) selectedAutoCodec_ = encoder->codec();
            int64_t width = encoder->actualWidth(), height = encoder->actualHeight(), rate = encoder->configuredRate();
            std::string backend = encoder->encoderBackend();
            if (notes.generation != 0 && width >= 1 && width <= 16384 && height >= 1 && height <= 16384 && rate >= 1 &&
                rate <= 480 && (backend == "hardware" || backend == "software")) {
                telemetry = ZVRemoteMediaTelemetry{notes.generation, width, height, rate, codecName(encoder->codec()),
                                                   backend, "screencapturekit"};
                startedTelemetry_ = telemetry;
            }
            refreshRate = refreshRate_;
        }
    }
    if (!current) {
        // The guest left or a newer start replaced this one while it started.
        encoder->stop();
        return;
    }
    if (notes.soundRetry > 0 && !encoder->audioCapture() && notes.soundRetry <= kMostSoundRetries) {
        int64_t delay = soundRetryDelayMilliseconds(notes.soundRetry);
        emitEventLine(R"({"type":"host-diagnostic","event":"capture-waiting-for-sound","retry":)" +
                      std::to_string(notes.soundRetry) + ",\"delayMs\":" + std::to_string(delay) + "}");
        std::weak_ptr<ZVHostApplication> weak = weak_from_this();
        std::weak_ptr<ZVScreenEncoder> weakEncoder = encoder;
        uint64_t generation = notes.generation;
        int64_t next = notes.soundRetry + 1;
        mediaQueue_->asyncAfter(std::chrono::milliseconds(delay), [weak, weakEncoder, generation, next] {
            auto self = weak.lock();
            auto encoder = weakEncoder.lock();
            if (self && encoder) self->startGuestEncoder(false, 0, encoder, generation, next);
        });
    }
    if (telemetry) sendGuestMessage(46, telemetry->reportText());
    std::optional<ZVHostDisplayDescriptor> display;
    {
        std::lock_guard<std::mutex> encoderGuard(encoder->lock());
        display = encoder->selectedDisplayLocked();
    }
    sendGuestMessage(36, displayDescriptorText(display));
    if (notes.restart) sendGuestMessage(33, streamSettingsKey(notes.answer) + "|0");
    emitEventLine(R"({"type":"guest-allowed","state":"connected","guestId":1,"width":)" +
                  std::to_string(encoder->actualWidth()) + ",\"height\":" + std::to_string(encoder->actualHeight()) +
                  ",\"refreshRate\":" + std::to_string(refreshRate) +
                  ",\"captureFormat\":" + jsonStringLiteral(encoder->captureFormat()) +
                  ",\"audioCapture\":" + (encoder->audioCapture() ? "true" : "false") +
                  ",\"encoder\":" + jsonStringLiteral(encoder->encoderBackend()) + "}");
}

bool ZVHostApplication::adoptCaptureRetry(const std::shared_ptr<std::atomic<bool>>& workItem,
                                          const std::shared_ptr<ZVScreenEncoder>& failedEncoder, uint64_t generation) {
    std::lock_guard<std::mutex> guard(stateLock_);
    if (!encoderIsCurrentLocked(failedEncoder, generation)) return false;
    captureRetryWorkItem_ = workItem;
    return true;
}

void ZVHostApplication::scheduleEncoderRestart(uint32_t restartGeneration, std::chrono::milliseconds delay,
                                               bool gateWaited) {
    std::weak_ptr<ZVHostApplication> weak = weak_from_this();
    mediaQueue_->asyncAfter(delay, [weak, restartGeneration, gateWaited] {
        auto self = weak.lock();
        if (!self) return;
        bool answer;
        std::shared_ptr<ZVScreenEncoder> encoder;
        {
            std::lock_guard<std::mutex> guard(self->stateLock_);
            // A later request changed the generation: only the last of quick requests restarts.
            if (!self->guestConnected_ || !(self->resolutionChangePending_ || self->settingsRestartPending_) ||
                self->resolutionRestartGeneration_ != restartGeneration) {
                return;
            }
            encoder = self->encoder_;
        }
        // The new encoder starts with a keyframe: one the guest causes, so it waits for the gate,
        // once (a keyframe the old encoder forced meanwhile does not hold the restart off again).
        if (uint64_t wait = encoder && !gateWaited ? encoder->keyframeGateWaitMs() : 0; wait > 0) {
            return self->scheduleEncoderRestart(restartGeneration, std::chrono::milliseconds(wait), true);
        }
        {
            std::lock_guard<std::mutex> guard(self->stateLock_);
            if (!self->guestConnected_ || self->resolutionRestartGeneration_ != restartGeneration) return;
            answer = self->settingsRestartPending_;
            self->resolutionChangePending_ = false;
            self->settingsRestartPending_ = false;
        }
        self->startGuestEncoder(answer, 0, nullptr, std::nullopt);
    });
}

}  // namespace corvessa
