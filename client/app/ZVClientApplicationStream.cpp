// The controller's stream steering as the application wires it: the 50 ms stream tick that sends
// the stream policy's requests and writes its events, the once-a-second stream sample, the host's
// answers, the start-up gate, the settings the parent may persist, and the overlay's choices.
#include <algorithm>

#include "client/app/ZVClientApplication.h"
#include "client/app/ZVI18n.h"
#include "client/app/ZVControlMessageKinds.h"
#include "session/ZVStreamSettingsKey.h"
#include "client/media/ZVStreamStatusText.h"
#include "common/EventLine.h"
#include "platform/Clock.h"

namespace corvessa {

namespace {

int64_t nowMs() { return int64_t(platform::uptimeMilliseconds()); }
const char* jsonBool(bool value) { return value ? "true" : "false"; }

const char* codecChoiceName(ZVCodecChoice choice) {
    switch (choice) {
        case ZVCodecChoice::h264:
            return "h264";
        case ZVCodecChoice::hevc:
            return "hevc";
        case ZVCodecChoice::automatic:
            break;
    }
    return "auto";
}

}  // namespace

// ----- the stream tick ---------------------------------------------------------------------------

void ZVClientApplication::streamTick() {
    if (!running()) return;
    int64_t now = nowMs();
    streamPolicy_->checkStartupTimeout(now);
    if (now - fpsSampleAt_ >= 1000) {
        uint64_t decoded = decoder_->statistics().decodedFrames;
        double fps = double(decoded - fpsSampleDecodedFrames_) * 1000.0 / double(now - fpsSampleAt_);
        fpsSampleDecodedFrames_ = decoded;
        fpsSampleAt_ = now;
        streamPolicy_->evaluateThroughput(now, fps);
    }
    applyStreamSettings();
}

void ZVClientApplication::applyStreamSettings() {
    if (!running()) return;
    ZVStreamPolicy& policy = *streamPolicy_;
    auto events = std::move(policy.events);
    policy.events.clear();
    for (const auto& event : events) emitEventLine(event);

    if (policy.failure) {
        if (streamFailureReported_) return;
        streamFailureReported_ = true;
        emitEventLine("{\"type\":\"connect-timeout\",\"error\":" + escapeJSONString(*policy.failure) + "}");
        disconnect("connect-timeout");
        return;
    }

    auto verdicts = std::move(policy.guardVerdicts);
    policy.guardVerdicts.clear();
    applyGuardVerdicts(verdicts);

    uint64_t now = platform::uptimeMilliseconds();
    const ZVStreamRequest request = policy.request;
    if (request.resolutionRevision > 0 && request.resolutionRevision != sentResolutionRevision_) {
        sentResolutionRevision_ = request.resolutionRevision;
        int64_t generation = std::clamp<int64_t>(request.generation, 0, 4294967295);
        queueRequest(kResolutionRequestKind,
                     resolutionRequestKey(request.width, request.height, request.refreshRate, request.dpi, generation,
                                          request.fixedSize),
                     uint64_t(generation), false);
        emitEventLine("{\"type\":\"resolution-request\",\"width\":" + std::to_string(request.width) +
                      ",\"height\":" + std::to_string(request.height) + ",\"refreshRate\":" +
                      std::to_string(request.refreshRate) + ",\"dpi\":" + std::to_string(request.dpi) +
                      ",\"fixed\":" + jsonBool(request.fixedSize) + ",\"generation\":" + std::to_string(generation) +
                      "}");
        overlay_->statsLabel->setText(ZVI18n::localizedText("overlay.switchingResolution"));
    }
    if (request.streamRevision > 0 && request.streamRevision != sentStreamRevision_) {
        sentStreamRevision_ = request.streamRevision;
        queueRequest(kStreamSettingsKind,
                     streamSettingsKey({request.codec, request.bitrate, request.streamRefreshRate,
                                        request.streamRefreshRate}),
                     0, true);
        // An automatic bitrate step is not the user's change: it is not announced.
        if (!request.streamAutomatic) {
            emitEventLine("{\"type\":\"stream-config-request\",\"h265\":" + std::to_string(request.codec) +
                          ",\"bitrate\":" + std::to_string(request.bitrate) +
                          ",\"fps\":" + std::to_string(request.streamRefreshRate) +
                          ",\"refreshRate\":" + std::to_string(request.streamRefreshRate) + "}");
            overlay_->statsLabel->setText(ZVI18n::localizedText("overlay.applyingStreamSettings"));
        }
    }
    if (policy.displayQueryPending) {
        policy.displayQueryPending = false;
        queueRequest(kDisplayListRequestKind, "list", 0, true);
    }
    while (seenStartupStepDowns_ < policy.startupStepDowns) {
        ++seenStartupStepDowns_;
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!firstFrame_) startupGateCap_.extend(int64_t(now));
    }

    bool accepted, reconnecting;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        accepted = accepted_;
        reconnecting = mediaLink_.reconnecting;
    }
    if (accepted && !reconnecting && policy.established && (policy.peerIsLinux || policy.linuxStatusValid) &&
        !policy.stableAcknowledged && now - lastStableSentAt_ > 499) {
        if (lastStableSentAt_ == 0) emitEventLine(R"({"type":"session-stable-sent"})");
        lastStableSentAt_ = now;
        userData_->sendText(kStableKind, "stable");
    }

    if (policy.presented) presentSession(std::nullopt);

    auto view = policy.view();
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        streamSnapshot_ = view;
        snapshotRefreshRate_ = policy.actualRefresh > 1 ? policy.actualRefresh : policy.currentRefresh;
    }
    updateStreamControls(false);
    if (!lastLiveView_ || !(*lastLiveView_ == view)) emitSessionSettings(false);
}

// ----- the stream sample and the guard's verdicts -------------------------------------------------

void ZVClientApplication::applyStreamSample(const ZVStreamSample& sample, int64_t now) {
    if (!running()) return;
    streamPolicy_->applyStreamSample(sample, now);
    applyStreamSettings();
}

void ZVClientApplication::applyGuardVerdicts(const std::vector<ZVStreamGuardVerdict>& verdicts) {
    for (auto verdict : verdicts) {
        switch (verdict) {
            case ZVStreamGuardVerdict::good:
                goodSavedSettings_ = savedSettings_;
                break;
            case ZVStreamGuardVerdict::accept:
                goodSavedSettings_ = savedSettings_;
                if (streamPersistDeferred_) {
                    streamPersistDeferred_ = false;
                    emitSessionSettings(true);
                }
                break;
            case ZVStreamGuardVerdict::revert:
                if (goodSavedSettings_) savedSettings_ = *goodSavedSettings_;
                streamPersistDeferred_ = false;
                emitSessionSettings(true);
                streamNotice_->show(*rootView_, rootView_->panel.get(),
                                    ZVI18n::localizedText("overlay.streamSettingsReverted"), 24,
                                    std::chrono::seconds(6), mainQueue_);
                break;
            case ZVStreamGuardVerdict::none:
                break;
        }
    }
}

// ----- the start-up gate ---------------------------------------------------------------------------

void ZVClientApplication::recordStartupStepDown() {
    std::lock_guard<std::mutex> guard(stateLock_);
    if (!firstFrame_) startupGateCap_.extend(nowMs());
}

void ZVClientApplication::checkStartupGate() {
    int64_t now = nowMs();
    ZVStartupGateCap cap;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (firstFrame_ || !startupGateCap_.timedOut(now)) return;
        cap = startupGateCap_;
    }
    int64_t start = std::max(cap.frameRunStartedAt, cap.lastStepDownAt);
    emitEventLine(R"({"type":"startup-gate-timeout","reason":"startup-gate-timeout","framesForMs":)" +
                  std::to_string(now - start) + ",\"lastFrameAgeMs\":" + std::to_string(now - cap.lastFrameAt) +
                  ",\"stepDowns\":" + std::to_string(cap.stepDowns) + "}");
    streamPolicy_->establishAfterGateTimeout(now);
    if (streamPolicy_->presented) presentSession(std::string("startup-gate-timeout"));
    applyStreamSettings();
}

// ----- the host's answers ----------------------------------------------------------------------------

void ZVClientApplication::handleResolutionStatus(const std::string& text) {
    int64_t now = nowMs();
    int64_t answered = parseStatusGeneration(text);
    if (answered != 0 && answered != streamPolicy_->request.generation) {
        // An answer to an older request: the policy notes it, the menu keeps what it shows.
        streamPolicy_->handleResolutionStatus(text, now);
        applyStreamSettings();
        return;
    }
    {
        std::lock_guard<std::mutex> guard(requestLock_);
        if (auto entry = requests_.find(kResolutionRequestKind)) entry->clear(uint64_t(answered), answered == 0);
    }
    streamPolicy_->handleResolutionStatus(text, now);
    if (auto mode = parseModeQuad(text); mode && mode->width > 0 && mode->height > 0) {
        updateRemoteDisplayTitle(mode->width, mode->height, mode->rate);
    }
    applyStreamSettings();
}

// ----- settings and what the parent keeps ---------------------------------------------------------------------------------

void ZVClientApplication::applySettingsCommand(const ZVClientSessionSettings& settings) {
    ZVStreamSettings next;
    next.resolution = settings.resolution;
    next.refreshRate = settings.refreshRate;
    next.codec = static_cast<ZVCodecChoice>(settings.codecPreference);
    next.automaticBitrate = settings.automaticBitrate;
    next.bitrate = settings.bitrateMbps;
    next.softwareDecoder = settings.softwareDecoder;
    bool differs = ZVStreamSettings::streamDiffers(savedSettings_, next);
    if (next.automaticBitrate) next.bitrate = savedSettings_.bitrate;
    savedSettings_ = next;
    const bool microphoneChanged = microphoneSelection_ != settings.microphoneIndex;
    microphoneSelection_ = settings.microphoneIndex;
    if (differs) {
        auto screen = localScreenMode();
        streamPolicy_->applySettings(next, screen.width, screen.height, screen.refreshRate, screen.dpi, nowMs());
    }
    // 1 leaves or stays out of full screen, 0 enters or stays in it.
    if (window_->isFullScreen() == settings.windowed) window_->toggleFullScreen();
    overlay_->fullscreenButton->setTitle(
        ZVI18n::localizedText(settings.windowed ? "overlay.fullscreen" : "overlay.windowed"));
    rebuildMicrophoneMenu();
    if (microphoneChanged) applyMicrophoneSelection();
    applyStreamSettings();
    emitSessionSettings(false);
}

void ZVClientApplication::emitSessionSettings(bool persist) {
    auto view = streamPolicy_->view();
    auto statistics = decoder_->statistics();
    int64_t width = view.width >= 1 ? view.width : statistics.frameWidth;
    int64_t height = view.height >= 1 ? view.height : statistics.frameHeight;
    std::string windowMode = window_->isFullScreen() ? "fullscreen" : "windowed";
    std::string codec = currentVideoCodec_.load() == ZVVideoCodec::hevc ? "hevc" : "h264";
    std::string microphone = std::to_string(microphoneSelection_);

    if (persist) {
        const ZVStreamSettings* settings = &savedSettings_;
        if (streamPolicy_->streamGuard.probation) {
            // The new settings are not proven yet: the last good ones are what the parent keeps.
            streamPersistDeferred_ = true;
            if (goodSavedSettings_) settings = &*goodSavedSettings_;
        }
        std::string mode = "custom";
        int64_t savedWidth = width, savedHeight = height;
        switch (settings->resolution.kind) {
            case ZVResolutionPreference::Kind::client:
                mode = "client";
                break;
            case ZVResolutionPreference::Kind::host:
                mode = "host";
                break;
            case ZVResolutionPreference::Kind::fixed:
                savedWidth = settings->resolution.width;
                savedHeight = settings->resolution.height;
                break;
        }
        int64_t bitrate = settings->automaticBitrate ? view.bitrate : settings->bitrate;
        emitEventLine("{\"type\":\"session-settings\",\"persist\":true,\"resolutionMode\":\"" + mode +
                      "\",\"width\":" + std::to_string(savedWidth) + ",\"height\":" + std::to_string(savedHeight) +
                      ",\"refreshRate\":" + std::to_string(settings->refreshRate) + ",\"codec\":\"" + codec +
                      "\",\"codecPreference\":\"" + codecChoiceName(settings->codec) + "\",\"decoder\":\"" +
                      (settings->softwareDecoder ? "software" : "hardware") + "\",\"bitrateMode\":\"" +
                      (settings->automaticBitrate ? "auto" : "manual") + "\",\"bitrate\":" + std::to_string(bitrate) +
                      ",\"windowMode\":\"" + windowMode + "\",\"microphoneIndex\":" + microphone + "}");
        emitSessionSettings(false);
        return;
    }
    lastLiveView_ = view;
    int64_t actualRefresh =
        streamPolicy_->actualRefresh > 1 ? streamPolicy_->actualRefresh : streamPolicy_->currentRefresh;
    emitEventLine("{\"type\":\"session-settings\",\"persist\":false,\"resolutionMode\":\"" + view.resolutionMode +
                  "\",\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
                  ",\"refreshRate\":" + std::to_string(view.refreshRate) +
                  ",\"actualRefreshRate\":" + std::to_string(actualRefresh) + ",\"codec\":\"" + codec +
                  "\",\"codecPreference\":\"" + codecChoiceName(view.codecChoice) +
                  "\",\"codecFallback\":" + jsonBool(view.codecFallback) + ",\"decoder\":\"" +
                  (statistics.hardwareAccelerated ? "hardware" : "software") + "\",\"bitrateMode\":\"" +
                  (view.automaticBitrate ? "auto" : "manual") + "\",\"bitrate\":" + std::to_string(view.bitrate) +
                  ",\"resourceFallback\":" + jsonBool(view.resourceFallback) + ",\"windowMode\":\"" + windowMode +
                  "\",\"microphoneIndex\":" + microphone + "}");
}

void ZVClientApplication::finishSessionSettings(bool userReason) {
    auto& guard = streamPolicy_->streamGuard;
    // Only settings still on probation are reported here.
    if (!guard.probation) return;
    if (!userReason || guard.collapseSeen) return emitSessionSettings(true);
    if (!streamPersistDeferred_) return;
    // The user left before the new settings were proven, and nothing collapsed: they are kept.
    streamPolicy_->resetStreamGuard();
    emitSessionSettings(true);
}

// ----- the overlay's stream choices ------------------------------------------------------------------

ZVStreamControlsView ZVClientApplication::streamControlsView() const {
    auto view = streamPolicy_->view();
    ZVStreamControlsView controls;
    controls.resolutionMode = view.resolutionMode;
    controls.width = view.width;
    controls.height = view.height;
    controls.refreshRate = view.refreshRate;
    controls.codecChoice = int(view.codecChoice);
    controls.codecFallback = view.codecFallback;
    controls.automaticBitrate = view.automaticBitrate;
    controls.bitrate = view.bitrate;
    controls.recommendedBitrate = view.recommendedBitrate;
    return controls;
}

void ZVClientApplication::policySelectResolution(const ZVResolutionPreference& choice, const ZVLocalScreenMode& mode,
                                                 int64_t now) {
    streamPolicy_->selectResolution(choice, mode.width, mode.height, mode.refreshRate, mode.dpi, now);
}

void ZVClientApplication::policySelectRefreshRate(int64_t rate, int64_t now) { streamPolicy_->selectRefreshRate(rate, now); }

void ZVClientApplication::policySelectCodec(ZVCodecChoice codec, int64_t now) { streamPolicy_->selectCodec(codec, now); }

void ZVClientApplication::policySelectBitrate(bool automatic, int64_t bitrate, int64_t now) {
    auto& policy = *streamPolicy_;
    policy.beginProbation(now);
    policy.bitrateAutomatic = automatic;
    if (!automatic) policy.currentBitrate = std::clamp<int64_t>(bitrate, 3, 100000);
    policy.reviseStreamRequest(false);
}

void ZVClientApplication::policySetLocalDpi(int64_t dpi, int64_t now) { streamPolicy_->setLocalDpi(dpi, now); }

}  // namespace corvessa
