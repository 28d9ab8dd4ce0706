// The controller's picture and sound as the application wires them: the session window on the
// display, the decoder's and presenter's callbacks, the session's presentation to the parent,
// the host's pointer shape and the audio player.
#include "client/app/ZVClientApplication.h"
#include "client/media/ZVHostPointerStatus.h"
#include "common/EventLine.h"
#include "platform/Clock.h"

namespace corvessa {

void ZVClientApplication::showSessionWindow() {
    if (platform::openNativeDisplay()) nativeWindow_ = platform::NativeWindow::create(window_, mainQueue_);
    // Without a display the window stays headless: frames are still decoded and counted.
    if (!nativeWindow_) {
        writeStandardError("no display could be opened: the session window is not shown");
        return;
    }
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    nativeWindow_->setOnDisplayLost([weak] {
        writeStandardError("the connection to the X display was lost: the session ends");
        if (auto self = weak.lock()) self->disconnect("display-lost");
    });
    nativeWindow_->addInputEventHandler(
        [](uint32_t usage) { return macKeyCodeForHIDUsage(int32_t(usage)); },
        [weak](const platform::InputEvent& event) {
            auto self = weak.lock();
            return self ? self->surface_->handleInputEvent(event) : false;
        });
    installSessionDropTarget();
}

std::shared_ptr<ZVAudioPlayer> ZVClientApplication::makeAudioPlayer() const {
    auto player = ZVAudioPlayer::create(launch_.audio.minimumBufferMs, launch_.audio.maximumBufferMs);
    player->onConnected = [](int frames) {
        emitEventLine("{\"type\":\"audio-connected\",\"frames\":" + std::to_string(frames) +
                      ",\"sampleRate\":48000,\"channels\":2}");
    };
    player->onStats = [](const ZVControllerAudioPlayoutStats& stats) {
        emitEventLine("{\"type\":\"audio-playout\",\"queuedMs\":" + std::to_string(stats.queuedMs) +
                      ",\"targetMs\":" + std::to_string(stats.targetMs) +
                      ",\"correctionFrames\":" + std::to_string(stats.correctionFrames) +
                      ",\"underruns\":" + std::to_string(stats.underruns) +
                      ",\"overruns\":" + std::to_string(stats.overruns) + "}");
    };
    return player;
}

void ZVClientApplication::decoderSessionCreated(ZVVideoCodec codec, bool hardware) {
    if (codec != ZVVideoCodec::h264 && codec != ZVVideoCodec::hevc) return;
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    mainQueue_->async([weak, codec, hardware] {
        auto self = weak.lock();
        if (!self) return;
        self->streamPolicy_->noteDecoderSupport(codec == ZVVideoCodec::hevc, hardware, int64_t(platform::uptimeMilliseconds()));
        self->applyStreamSettings();
    });
}

void ZVClientApplication::decodedFrame(int width, int height) {
    int64_t decodedAt = int64_t(platform::uptimeMilliseconds());
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        hasDecodedFrame_ = true;
    }
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    mainQueue_->async([weak, width, height, decodedAt] {
        auto self = weak.lock();
        if (!self) return;
        bool wasPresented = self->streamPolicy_->presented;
        self->streamPolicy_->noteDecodedSize(width, height, decodedAt);
        self->streamPolicy_->noteFrameArrivals({decodedAt},
                                               std::max(decodedAt, int64_t(platform::uptimeMilliseconds())));
        if (!wasPresented) self->applyStreamSettings();
    });
}

void ZVClientApplication::framePresented() {
    std::lock_guard<std::mutex> guard(stateLock_);
    // Until the stream is shown, the start-up gate follows the run of presented frames.
    if (!firstFrame_) startupGateCap_.noteFrame(int64_t(platform::uptimeMilliseconds()));
}

void ZVClientApplication::scopedFramePresented(const std::optional<ZVVideoFrameScope>& scope) {
    if (!scope) return;
    bool needsPresentation = false;
    uint64_t presented = 0;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (connectingRequestID_ != scope->requestID || connectingSendEpoch_ != scope->sendEpoch) return;
        presented = ++connectingPresentedFrames_;
        needsPresentation = connectingNeedsPresentation_;
    }
    if (needsPresentation) reportStreamPresented(scope->requestID, scope->sendEpoch, presented);
}

void ZVClientApplication::presentSession(const std::optional<std::string>& startupMode) {
    std::optional<std::string> requestID;
    uint32_t sendEpoch;
    uint64_t presented;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (firstFrame_) return;
        firstFrame_ = true;
        connectionPathObservationPending_ = false;
    }
    if (!launch_.windowed) toggleFullscreen();
    window_->makeKeyAndOrderFront();
    updatePointerCapture();
    if (launch_.immersiveMode == 1 || launch_.immersiveMode == 3 || hostRelativeMouse_) {
        captureNotice_->show(*rootView_, rootView_->panel.get(),
                             inputCapture_->profile().bindings[ZVHotkeyProfile::releaseSlot].displayText() + " Release",
                             72, std::chrono::seconds(3), mainQueue_);
    }
    if (startupMode) {
        emitEventLine("{\"type\":\"connected\",\"startupMode\":" + escapeJSONString(*startupMode) + "}");
    } else {
        emitEventLine(R"({"type":"connected"})");
    }
    emitEventLine(R"({"type":"window-presented"})");
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        requestID = connectingRequestID_;
        sendEpoch = connectingSendEpoch_;
        presented = connectingPresentedFrames_;
    }
    reportStreamPresented(requestID, sendEpoch, presented);
}

void ZVClientApplication::reportStreamPresented(const std::optional<std::string>& requestID, uint32_t sendEpoch,
                                                uint64_t presented) {
    bool report = false;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!running_ || !connectingDisplay_.visible || !requestID) return;

        const auto& metadata = connectingDisplay_.metadata;
        if (metadata && metadata->requestID == *requestID && metadata->sendEpoch == sendEpoch && firstFrame_ &&
            connectingDisplay_.baseline < presented) {
            connectingDisplay_.visible = false;
            report = true;
            if (connectingRequestID_ == requestID && connectingSendEpoch_ == sendEpoch) {
                connectingNeedsPresentation_ = false;
                connectionPathObservationPending_ = false;
            }
        }
    }
    if (report) {
        emitEventLine("{\"type\":\"stream-presented\",\"requestId\":" + escapeJSONString(*requestID) +
                      ",\"sendEpoch\":" + std::to_string(sendEpoch) + "}");
    }
    // The card goes with the first frames of its request.
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    auto refresh = [weak] {
        if (auto self = weak.lock()) {
            self->updateConnectingCard();
            self->updatePointerCapture();
        }
    };
    if (mainQueue_->isCurrent()) {
        refresh();
    } else {
        mainQueue_->async(refresh);
    }
}

void ZVClientApplication::handlePointerStatus(const std::string& text) {
    auto status = parseHostPointerStatus(text);
    if (!status) return;
    if (appliedCursorGeneration_ && int32_t(status->generation - *appliedCursorGeneration_) < 1) return;
    appliedCursorGeneration_ = status->generation;
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    auto cursor = cursorForKind(int(status->cursor));
    bool relative = status->pointer.relative;
    std::optional<std::pair<int64_t, int64_t>> position;
    if (status->pointer.position) position = std::make_pair(status->pointer.position->x, status->pointer.position->y);
    mainQueue_->async([weak, cursor, relative, position] {
        auto self = weak.lock();
        if (!self) return;
        self->surface_->setRemoteCursor(cursor);
        self->applyHostPointer(relative, position);
    });
}

}  // namespace corvessa
