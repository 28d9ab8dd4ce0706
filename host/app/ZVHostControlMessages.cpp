// The host's answers to the guest's control messages on the user-data channel, and its one send
// operation for control messages.
#include <algorithm>

#include "common/EventLine.h"
#include "host/app/ZVHostApplication.h"
#include "session/ZVVideoRepairReport.h"

namespace corvessa {

namespace {

constexpr uint32_t kClipboardText = 7;
constexpr uint32_t kResolutionRequest = 30;
constexpr uint32_t kResolutionAnswer = 31;
constexpr uint32_t kStreamSettingsRequest = 32;
constexpr uint32_t kStreamSettingsAnswer = 33;
constexpr uint32_t kMicrophoneBlock = 34;
constexpr uint32_t kDisplayRequest = 35;
constexpr uint32_t kDisplayDescriptor = 36;
constexpr uint32_t kStatusRequest = 37;
constexpr uint32_t kStatusAnswer = 38;
constexpr uint32_t kMicrophoneStatus = 39;
constexpr uint32_t kEcho = 40;
constexpr uint32_t kMediaTelemetry = 46;
constexpr uint32_t kVideoPause = 50;

}  // namespace

void ZVHostApplication::sendGuestMessage(uint32_t kind, std::string_view text) {
    std::lock_guard<std::recursive_mutex> gate(featureGate_.lock());
    auto features = featureGate_.features();
    std::string outgoing(text);
    if (kind == kStreamSettingsRequest) {
        auto key = parseStreamSettingsKey(text);
        if (!key) return;
        key->fps = features.effectiveFrameRate(key->fps);
        outgoing = streamSettingsKey(*key);
    } else if (kind == kMicrophoneBlock || kind == kMicrophoneStatus) {
        if (!features.allows(ZVDesktopSessionFeatures::microphone)) return;
    }
    userData_->sendText(kind, outgoing);
}

void ZVHostApplication::handleGuestMessage(uint32_t kind, const std::string& text) {
    switch (kind) {
        case kClipboardText:
            clipboardExchange_->applyRemoteClipboardText(text);
            return;
        case kResolutionRequest:
            return handleResolutionRequest(text);
        case kStreamSettingsRequest:
            return handleStreamSettingsRequest(text);
        case kMicrophoneBlock:
            return microphone_->takeMicrophoneTextBlock(text);
        case kDisplayRequest:
            return handleDisplayRequest();
        case kStatusRequest:
            return sendGuestMessage(kStatusAnswer, "0|0");
        case kMicrophoneStatus:
            return microphone_->answerStatusRequest(text);
        case kEcho:
            return sendGuestMessage(kEcho, "");
        case kVideoPause:
            return handleVideoPauseRequest(text);
        case kVideoRepairReportKind:
            // The controller understands parity: sized from the loss it reports. Its keyframes
            // also wait for the refresh, which heals a loss as well.
            if (auto report = parseVideoRepairReport(text)) {
                mediaSender_->video().setParityLoss(double(report->lossPerMillion) / 1e6);
                std::shared_ptr<ZVScreenEncoder> encoder;
                {
                    std::lock_guard<std::mutex> guard(stateLock_);
                    if (!guestConnected_) return;
                    guestAnnouncedRepair_ = true;
                    encoder = encoder_;
                }
                if (encoder) encoder->setRepairAnnounced();
            }
            return;
        default:
            return;  // not for the host (kind 45 included): no answer
    }
}

std::optional<ZVHostDisplayDescriptor> ZVHostApplication::currentDisplayDescriptor() {
    std::shared_ptr<ZVScreenEncoder> encoder;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        encoder = encoder_;
    }
    if (encoder) {
        std::lock_guard<std::mutex> guard(encoder->lock());
        if (auto selected = encoder->selectedDisplayLocked()) return selected;
    }
    return describeMainDisplay();
}

int64_t ZVHostApplication::displayLimitedRate(int64_t rate) {
    rate = std::max<int64_t>(rate, 1);
    auto display = currentDisplayDescriptor();
    if (display && display->refreshRate > 0 && display->refreshRate < rate) rate = display->refreshRate;
    return rate;
}

void ZVHostApplication::handleResolutionRequest(const std::string& text) {
    auto request = parseResolutionRequest(text);
    if (!request) return sendGuestMessage(kResolutionAnswer, "invalid|-1");
    int64_t rate = displayLimitedRate(request->rate);
    bool changed, connected;
    uint32_t restartGeneration;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        changed = request->width != requestedWidth_ || request->height != requestedHeight_ || rate != refreshRate_;
        requestedWidth_ = request->width;
        requestedHeight_ = request->height;
        refreshRate_ = rate;
        if (changed) resolutionChangePending_ = true;
        restartGeneration = ++resolutionRestartGeneration_;
        connected = guestConnected_;
    }
    std::string answer =
        std::to_string(request->width) + "x" + std::to_string(request->height) + "@" + std::to_string(rate) + "|0";
    if (auto generation = parseGenerationSuffix(text)) answer += ";gen=" + std::to_string(*generation);
    sendGuestMessage(kResolutionAnswer, answer);
    if (changed && connected) scheduleEncoderRestart(restartGeneration);
}

void ZVHostApplication::handleStreamSettingsRequest(const std::string& text) {
    auto key = parseStreamSettingsKey(text);
    if (!key) return sendGuestMessage(kStreamSettingsAnswer, "invalid|-1");
    int64_t refresh = displayLimitedRate(key->refresh);
    int64_t frameRate = std::min(refresh, featureGate_.features().effectiveFrameRate(key->fps));
    enum class Change { none, bitrate, restart } change;
    bool connected;
    uint32_t restartGeneration;
    std::shared_ptr<ZVScreenEncoder> encoder;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        int64_t current = codecChoiceLocked();
        if (key->h265 != current) {
            selectedAutoCodec_.reset();
            change = Change::restart;
        } else if (frameRate != encoderFPS_ || refresh != refreshRate_ || resolutionChangePending_) {
            change = Change::restart;
        } else if (key->bitrate == bitrateMbps_) {
            change = Change::none;
        } else {
            change = Change::bitrate;
        }
        automaticCodec_ = key->h265 == 2;
        codec_ = key->h265 != 0 ? ZVVideoCodec::hevc : ZVVideoCodec::h264;
        encoderFPS_ = frameRate;
        refreshRate_ = refresh;
        bitrateMbps_ = key->bitrate;
        resolutionChangePending_ = false;
        restartGeneration = ++resolutionRestartGeneration_;
        connected = guestConnected_;
        encoder = encoder_;
        // A restart still to come takes these settings; answering now would come before it.
        if (settingsRestartPending_ && change != Change::none) change = Change::restart;
    }
    std::string answer =
        streamSettingsKey({key->h265, key->bitrate, frameRate, refresh}) + "|0";
    if (change == Change::none || !connected) return sendGuestMessage(kStreamSettingsAnswer, answer);
    if (change == Change::bitrate && encoder && encoder->setBitrate(key->bitrate)) {
        sendGuestMessage(kStreamSettingsAnswer, answer);
        emitEventLine(R"({"type":"host-diagnostic","event":"encoder-bitrate-live","bitrate":)" +
                      std::to_string(key->bitrate) + "}");
        return;
    }
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        settingsRestartPending_ = true;
    }
    scheduleEncoderRestart(restartGeneration);
}

void ZVHostApplication::handleDisplayRequest() {
    sendGuestMessage(kDisplayDescriptor, displayDescriptorText(currentDisplayDescriptor()));
    std::optional<std::string> telemetry;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (guestConnected_ && encoder_ && startedTelemetry_) telemetry = startedTelemetry_->reportText();
    }
    if (telemetry) sendGuestMessage(kMediaTelemetry, *telemetry);
}

void ZVHostApplication::handleVideoPauseRequest(const std::string& text) {
    if (!featureGate_.allows(ZVDesktopSessionFeatures::pauseVideo)) return;
    auto request = parseVideoPauseRequest(text);
    if (!request) return;
    bool changed;
    std::shared_ptr<ZVScreenEncoder> encoder;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!guestConnected_ || !peerConfigured_ || receivedPeerConfiguration_ != peerConfiguration_) return;
        if (videoPauseSequence_ != 0 && int32_t(request->sequence - videoPauseSequence_) <= 0) return;
        videoPauseSequence_ = request->sequence;
        changed = videoPaused_ != request->pause;
        videoPaused_ = request->pause;
        encoder = encoder_;
    }
    if (request->pause) {
        if (!changed) return;
        mediaSender_->video().setPaused(true);
        if (encoder) encoder->cancelResumeFrame();
        writeDiagnosticLine("video paused");
        return;
    }
    if (!changed) return;
    mediaSender_->video().setPaused(false);
    if (encoder) encoder->resumeVideo();
    writeDiagnosticLine("video resumed");
}

}  // namespace corvessa
