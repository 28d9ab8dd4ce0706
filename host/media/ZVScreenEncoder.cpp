#include "host/media/ZVScreenEncoder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/EventLine.h"
#include "peerlink/ZVWireError.h"
#include "platform/Clock.h"

namespace corvessa {

using platform::MediaTime;
using platform::PixelBuffer;
namespace PixelFormat = platform::PixelFormat;
using platform::SampleBuffer;
namespace Key = platform::SampleAttachmentKey;

namespace {

constexpr int64_t kMaximumEncoderSide = 8192;
// A display that sent no frame for this long counts as still (idle samples come between the
// frames of a display drawn more slowly than it is captured).
constexpr uint64_t kStillDisplayMs = 500;
// The capture error of a stream whose system sound stopped or could not start.
constexpr int32_t kSoundStoppedCode = -3805;

// Shortest decimal that reads back exactly, always with a fractional part.
std::string diagnosticDouble(double value) {
    if (!std::isfinite(value)) return "0.0";
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string boolText(bool value) { return value ? "true" : "false"; }

std::shared_ptr<platform::DispatchQueue> utilityQueue() {
    static auto queue = platform::DispatchQueue::serial("com.corvessa.host-utility");
    return queue;
}

std::optional<int64_t> integerAttachment(const platform::SampleAttachments& attachments, const std::string& key) {
    auto found = attachments.find(key);
    if (found == attachments.end()) return std::nullopt;
    if (auto value = std::get_if<int64_t>(&found->second)) return *value;
    return std::nullopt;
}

uint32_t codecType(ZVVideoCodec codec) {
    return codec == ZVVideoCodec::hevc ? platform::CodecType::hevc : platform::CodecType::h264;
}

// Parameter sets the encoder repeats in the stream; they travel in the format description.
bool isParameterSet(ZVVideoCodec codec, uint8_t header) {
    if (codec == ZVVideoCodec::hevc) {
        int type = (header >> 1) & 0x3F;
        return type == 32 || type == 33 || type == 34;
    }
    int type = header & 0x1F;
    return type == 7 || type == 8;
}

}  // namespace

std::optional<ZVHostDisplayDescriptor> describeMainDisplay() { return platform::mainDisplay(); }

ZVHostDisplayDescriptor describeDisplay(platform::ScreenCaptureService& service, uint32_t displayID) {
    auto info = service.displayInfo(displayID);
    ZVHostDisplayDescriptor descriptor;
    descriptor.isPrimary = false;
    if (!info.modePixelWidth || *info.modePixelWidth < 1 || info.modePixelHeight < 1) {
        descriptor.pixelWidth = 0;
        descriptor.pixelHeight = 0;
        return descriptor;
    }
    descriptor.name = info.isMain ? "Main Display" : "Captured Display";
    descriptor.x = std::llround(info.bounds.x);
    descriptor.y = std::llround(info.bounds.y);
    descriptor.pixelWidth = *info.modePixelWidth;
    descriptor.pixelHeight = info.modePixelHeight;
    descriptor.refreshRate =
        std::isfinite(info.refreshRate) && info.refreshRate > 0 ? std::llround(info.refreshRate) : 0;
    descriptor.isPrimary = info.isMain;
    descriptor.isVirtual = false;
    return descriptor;
}

ZVScreenEncoderPlatform ZVScreenEncoderPlatform::system() {
    return {platform::systemScreenCaptureService(), platform::systemVideoEncoderFactory(),
            [] { return platform::uptimeNanoseconds(); }};
}

void reportPixelStatistics(const PixelBuffer& buffer, const std::string& eventName) {
    if (buffer.pixelFormat() != PixelFormat::bgra || buffer.isPlanar()) return;
    auto& mutableBuffer = const_cast<PixelBuffer&>(buffer);
    if (mutableBuffer.lockBaseAddress(true) != 0) return;
    int64_t width = buffer.width(), height = buffer.height();
    if (!buffer.baseAddress() || width < 1 || height < 1) {
        mutableBuffer.unlockBaseAddress(true);
        return;
    }
    int minimum = 255, maximum = 0;
    uint64_t sum = 0;
    for (int64_t i = 0; i < 16; ++i) {
        int64_t y = std::min(height * i / 16, height - 1);
        for (int64_t j = 0; j < 16; ++j) {
            int64_t x = std::min(width * j / 16, width - 1);
            const uint8_t* pixel = buffer.baseAddress() + size_t(y) * buffer.bytesPerRow() + size_t(x) * 4;
            for (int c = 0; c < 3; ++c) {
                minimum = std::min<int>(minimum, pixel[c]);
                maximum = std::max<int>(maximum, pixel[c]);
                sum += pixel[c];
            }
        }
    }
    emitEventLine(R"({"type":"host-diagnostic","event":)" + escapeJSONString(eventName) + ",\"width\":" +
                  std::to_string(width) + ",\"height\":" + std::to_string(height) + ",\"rgbMin\":" +
                  std::to_string(minimum) + ",\"rgbMax\":" + std::to_string(maximum) +
                  ",\"rgbMean\":" + diagnosticDouble(double(sum) / 768.0) + "}");
    mutableBuffer.unlockBaseAddress(true);
}

// --- construction ----------------------------------------------------------------------------

std::shared_ptr<ZVScreenEncoder> ZVScreenEncoder::make(const Settings& settings, std::shared_ptr<ZVMediaSender> sender,
                                                       std::shared_ptr<ZVHostAudioSequence> audioSequence,
                                                       ZVScreenEncoderPlatform platform) {
    std::shared_ptr<ZVScreenEncoder> encoder(
        new ZVScreenEncoder(settings, std::move(sender), std::move(audioSequence), std::move(platform)));
    std::weak_ptr<ZVScreenEncoder> weak = encoder;
    ZVHostResumeFrameDriver::Hooks hooks;
    hooks.scope = [weak]() -> std::optional<ZVVideoDeliveryStamp> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        auto state = self->sender_->video().deliveryState();
        std::lock_guard<std::mutex> guard(self->stateLock_);
        if (state.generation != self->videoGeneration_ || state.paused || self->compressionRetired_) return std::nullopt;
        return ZVVideoDeliveryStamp{state.generation, state.revision};
    };
    hooks.needsFrame = [weak](ZVVideoDeliveryStamp) {
        auto self = weak.lock();
        if (!self) return false;
        std::lock_guard<std::mutex> guard(self->stateLock_);
        return !self->compressionRetired_ && self->keyframeState_.wantsFreshFrame();
    };
    hooks.makeCapture = [weak](std::function<void(const ZVResumeFrameResult&)> completion)
        -> std::shared_ptr<ZVHostResumeFrameRequest> {
        auto self = weak.lock();
        if (!self) return nullptr;
        decltype(self->resumeFrameFactory_) factory;
        {
            std::lock_guard<std::mutex> guard(self->stateLock_);
            if (self->compressionRetired_ || !self->compression_) return nullptr;
            factory = self->resumeFrameFactory_;
        }
        return factory ? factory(std::move(completion)) : nullptr;
    };
    hooks.deliver = [weak](const std::shared_ptr<SampleBuffer>& sample, ZVVideoDeliveryStamp stamp) {
        if (auto self = weak.lock()) self->deliverResumeFrame(sample, stamp);
    };
    hooks.failed = [weak](const platform::CaptureError& error) {
        if (!weak.lock()) return;
        emitEventLine(R"({"type":"host-diagnostic","event":"resume-frame-failed","code":)" + std::to_string(error.code) +
                      "}");
    };
    encoder->resumeFrames_ = ZVHostResumeFrameDriver::make(encoder->encodeQueue_, std::move(hooks));
    return encoder;
}

ZVScreenEncoder::ZVScreenEncoder(const Settings& settings, std::shared_ptr<ZVMediaSender> sender,
                                 std::shared_ptr<ZVHostAudioSequence> audioSequence, ZVScreenEncoderPlatform platform)
    : platform_(std::move(platform)),
      sender_(std::move(sender)),
      requestedWidth_(settings.requestedWidth),
      requestedHeight_(settings.requestedHeight),
      fps_(std::clamp<int64_t>(settings.frameRate, 1, 240)),
      configuredOutputRate_(fps_),
      gpuDevice_(platform_.capture && platform_.capture->hasGPUDevice()),
      displayIndex_(std::max<int64_t>(settings.displayIndex, 0)),
      captureCadence_(gpuDevice_ ? fps_ : 2 * fps_, fps_, !gpuDevice_),
      requestedBitrateMbps_(std::clamp<int64_t>(settings.bitrateMbps, 1, 100000)),
      codec_(settings.codec),
      automaticCodec_(settings.automaticCodec) {
    captureQueue_ = platform::DispatchQueue::serial("com.corvessa.capture");
    encodeQueue_ = platform::DispatchQueue::serial("com.corvessa.video-encode");
    audioQueue_ = platform::DispatchQueue::serial("com.corvessa.audio-capture");
    metricsQueue_ = platform::DispatchQueue::serial("com.corvessa.video-metrics");
    lastVideoSendLogNanoseconds_ = nowNanoseconds();
    captureMonitorStartedAt_ = nowSeconds();
    captureRateWindowBeganAt_ = captureMonitorStartedAt_;
    encoderBackend_ = gpuDevice_ ? "hardware" : "software";
    videoGeneration_ = sender_->video().deliveryState().generation;
    audioEncoder_ = std::make_unique<ZVAudioHostEncoder>(sender_, std::move(audioSequence));
    sender_->video().configurePacing(uint32_t(std::min<int64_t>(requestedBitrateMbps_, 800) * 1000000), uint32_t(fps_),
                                     videoGeneration_);
}

ZVScreenEncoder::~ZVScreenEncoder() {
    bool retired;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        retired = compressionRetired_;
    }
    if (!retired) stop();
}

bool ZVScreenEncoder::onOwnQueue() const {
    return captureQueue_->isCurrent() || encodeQueue_->isCurrent() || audioQueue_->isCurrent() ||
           metricsQueue_->isCurrent();
}

ZVVideoCodec ZVScreenEncoder::codec() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return codec_;
}

std::string ZVScreenEncoder::encoderBackend() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return encoderBackend_;
}

int32_t ZVScreenEncoder::pendingNetworkFrames() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return pendingNetworkFrames_;
}

std::optional<ZVInputFrameGeometry> ZVScreenEncoder::capturedInputGeometry() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return capturedInputGeometry_;
}

// --- start and stop --------------------------------------------------------------------------

void ZVScreenEncoder::start() {
    double t0 = nowSeconds();
    auto elapsedMs = [this](double since) { return diagnosticDouble((nowSeconds() - since) * 1000); };
    emitEventLine(R"({"type":"host-diagnostic","event":"shareable-content-start"})");
    auto& service = *platform_.capture;
    auto content = service.shareableDisplays();
    if (auto error = std::get_if<platform::CaptureError>(&content)) {
        throw ZVWireError::socketFailure("shareable_content:" + error->text);
    }
    const auto& displays = std::get<std::vector<platform::ShareableDisplay>>(content);
    if (displays.empty()) throw ZVWireError::socketFailure("no_display");
    emitEventLine(R"({"type":"host-diagnostic","event":"shareable-content-ready","elapsedMs":)" + elapsedMs(t0) + "}");
    const auto& display = displays[size_t(std::min<int64_t>(displayIndex_, int64_t(displays.size()) - 1))];
    auto descriptor = describeDisplay(service, display.displayID);
    if (descriptor.pixelWidth < 1 || descriptor.pixelHeight < 1) throw ZVWireError::socketFailure("invalid_display_mode");
    auto info = service.displayInfo(display.displayID);
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        selectedDisplayID_ = display.displayID;
        selectedDisplayDescriptor_ = descriptor;
        selectedDisplayBounds_ = info.bounds;
        selectedDisplayColorSpace_ = info.colorSpace;
    }
    nativeCaptureWidth_ = descriptor.pixelWidth;
    nativeCaptureHeight_ = descriptor.pixelHeight;

    // A side of 1 cannot be encoded (4:2:0 needs two); a side beyond twice the display or the
    // encoder limit is only work for nothing.
    if (requestedWidth_ == 1 || requestedHeight_ == 1) throw ZVWireError::socketFailure("invalid_requested_size");
    auto side = [](int64_t requested, int64_t displaySide) {
        int64_t value = requested >= 1 ? std::min({requested, displaySide * 2, kMaximumEncoderSide}) : displaySide;
        return value - (value % 2);
    };
    actualWidth_ = side(requestedWidth_, display.width);
    actualHeight_ = side(requestedHeight_, display.height);
    if (actualWidth_ < 2 || actualHeight_ < 2) throw ZVWireError::socketFailure("invalid_display_mode");

    bool tryAudio = audioEncoder_->hasEncoder();
    std::vector<std::string> problems;
    auto joined = [&problems] {
        std::string text;
        for (size_t i = 0; i < problems.size(); ++i) text += (i ? ";" : "") + problems[i];
        return text;
    };
    if (!tryAudio) {
        problems.push_back("opus_encoder_unavailable");
        emitEventLine(R"({"type":"host-diagnostic","error":"audio_capture_unavailable","detail":)" +
                      escapeJSONString(joined()) + "}");
    }
    struct Attempt {
        uint32_t format;
        const char* name;
        bool audio;
    };
    const Attempt attempts[] = {{PixelFormat::nv12VideoRange, "nv12", true},
                                 {PixelFormat::bgra, "bgra", true},
                                 {PixelFormat::nv12VideoRange, "nv12", false},
                                 {PixelFormat::bgra, "bgra", false}};
    std::optional<Attempt> started;
    bool reportedAudioFailure = false;
    // Only the sound's own failures blame the sound; a display that cannot be captured fails
    // every attempt with its real cause.
    bool soundFailed = false;
    for (const auto& attempt : attempts) {
        if (attempt.audio && !tryAudio) continue;
        if (!attempt.audio && tryAudio && !reportedAudioFailure && soundFailed) {
            reportedAudioFailure = true;
            emitEventLine(R"({"type":"host-diagnostic","error":"audio_capture_unavailable","detail":)" +
                          escapeJSONString(joined()) + "}");
        }
        std::string problem;
        auto error = startStream(display.displayID, attempt.format, attempt.name, attempt.audio, problem);
        if (!error) {
            started = attempt;
            break;
        }
        if (attempt.audio && error->code == kSoundStoppedCode) soundFailed = true;
        problems.push_back(std::string(attempt.name) + (attempt.audio ? "+audio=true:" : "+audio=false:") + problem);
    }
    if (!started) {
        // A display that went away between its listing and its capture (an X server that came
        // up only for a moment) is waited for like one that was never there, not a final failure.
        auto now = service.shareableDisplays();
        auto listed = std::get_if<std::vector<platform::ShareableDisplay>>(&now);
        if (listed && listed->empty()) throw ZVWireError::socketFailure("no_display");
        throw ZVWireError::socketFailure("start_capture:" + joined());
    }
    capturePixelFormat_ = started->name;
    audioCaptureAvailable_ = started->audio;
    double t2 = nowSeconds();
    try {
        makeCompressionSession(actualWidth_, actualHeight_,
                               started->format == PixelFormat::bgra ? PixelFormat::bgra : PixelFormat::nv12VideoRange);
    } catch (const std::exception& error) {
        std::unique_ptr<platform::CaptureStream> stream;
        {
            std::lock_guard<std::mutex> guard(streamLock_);
            stream = std::move(stream_);
        }
        if (stream) stream->stopCapture();
        throw ZVWireError::socketFailure(std::string("compression_session:") + error.what());
    }
    emitEventLine(R"({"type":"host-diagnostic","event":"compression-session-ready","elapsedMs":)" + elapsedMs(t2) + "}");
    std::weak_ptr<ZVScreenEncoder> weak = weak_from_this();
    std::lock_guard<std::mutex> guard(streamLock_);
    diagnosticTimer_ = std::make_unique<platform::DispatchTimer>(utilityQueue(), std::chrono::seconds(1), [weak] {
        if (auto self = weak.lock()) self->reportStageCounts();
    });
}

std::optional<platform::CaptureError> ZVScreenEncoder::startStream(uint32_t displayID, uint32_t format,
                                                                   const std::string& name, bool audio,
                                                                   std::string& problem) {
    platform::CaptureConfiguration configuration;
    std::shared_ptr<ZVBGRAScaler> scaler;
    if (gpuDevice_ || format != PixelFormat::bgra) {
        configuration.width = actualWidth_;
        configuration.height = actualHeight_;
    } else {
        configuration.width = nativeCaptureWidth_;
        configuration.height = nativeCaptureHeight_;
        try {
            scaler = std::make_shared<ZVBGRAScaler>(actualWidth_, actualHeight_, 3);
        } catch (const ZVBGRAScalerError& error) {
            problem = error.what();
            return platform::CaptureError{-1, problem};
        }
    }
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        softwareScaler_ = scaler;
    }
    configuration.minimumFrameInterval = MediaTime::make(1, int32_t(captureCadence_.captureTargetFPS()));
    configuration.queueDepth = 3;
    configuration.pixelFormat = format;
    configuration.showsCursor = false;
    configuration.capturesAudio = audio;
    if (audio) {
        configuration.sampleRate = 48000;
        configuration.channelCount = 2;
        configuration.excludesCurrentProcessAudio = true;
    }
    auto stream = platform_.capture->makeStream(displayID, configuration, weak_from_this());
    if (!stream) {
        problem = "stream_unavailable";
        return platform::CaptureError{-1, problem};
    }
    if (auto error = stream->addStreamOutput(weak_from_this(), platform::StreamOutputType::screen, captureQueue_)) {
        problem = "stream_output:" + error->text;
        return error;
    }
    if (audio) {
        if (auto error = stream->addStreamOutput(weak_from_this(), platform::StreamOutputType::audio, audioQueue_)) {
            problem = "audio_stream_output:" + error->text;
            return error;
        }
    }
    double t1 = nowSeconds();
    emitEventLine(R"({"type":"host-diagnostic","event":"capture-start-attempt","pixelFormat":)" + escapeJSONString(name) +
                  ",\"audio\":" + boolText(audio) + ",\"captureWidth\":" + std::to_string(configuration.width) +
                  ",\"captureHeight\":" + std::to_string(configuration.height) + ",\"requestedFPS\":" +
                  std::to_string(fps_) + ",\"intervalSeconds\":" +
                  diagnosticDouble(configuration.minimumFrameInterval.seconds()) + "}");
    if (auto error = stream->startCapture()) {
        emitEventLine(R"({"type":"host-diagnostic","event":"capture-start-failed","pixelFormat":)" +
                      escapeJSONString(name) + ",\"elapsedMs\":" + diagnosticDouble((nowSeconds() - t1) * 1000) +
                      ",\"detail\":" + escapeJSONString(error->text) + "}");
        stream->stopCapture();
        problem = error->text;
        return error;
    }
    {
        std::lock_guard<std::mutex> guard(streamLock_);
        stream_ = std::move(stream);
    }
    {
        auto service = platform_.capture;
        int64_t width = configuration.width, height = configuration.height;
        std::lock_guard<std::mutex> guard(stateLock_);
        resumeFrameFactory_ = [service, displayID, width, height, format](std::function<void(const ZVResumeFrameResult&)> done)
            -> std::shared_ptr<ZVHostResumeFrameRequest> {
            return ZVHostResumeFrameCapture::make(std::move(done), service, displayID, width, height, format);
        };
    }
    emitEventLine(R"({"type":"host-diagnostic","event":"capture-start-ready","pixelFormat":)" + escapeJSONString(name) +
                  ",\"elapsedMs\":" + diagnosticDouble((nowSeconds() - t1) * 1000) + "}");
    return std::nullopt;
}

void ZVScreenEncoder::stop() {
    if (resumeFrames_) resumeFrames_->performAsync(ZVHostResumeFrameDriver::Step::cancel);
    std::unique_ptr<platform::CaptureStream> stream;
    std::unique_ptr<platform::DispatchTimer> timer;
    {
        std::lock_guard<std::mutex> guard(streamLock_);
        stream = std::move(stream_);
        timer = std::move(diagnosticTimer_);
    }
    if (timer) timer->cancel();
    if (stream) stream->stopCapture();
    stream.reset();
    pendingFrames_.close();
    bool own = onOwnQueue();
    // The colour stage and the audio encoder's PCM belong to their queues: reset them there,
    // waiting unless this already runs on one of the encoder's queues.
    std::weak_ptr<ZVScreenEncoder> weak = weak_from_this();
    auto resetStage = [this] { softwareColorStage_.reset(); };
    if (encodeQueue_->isCurrent()) {
        resetStage();
    } else if (own) {
        encodeQueue_->async([weak] {
            if (auto self = weak.lock()) self->softwareColorStage_.reset();
        });
    } else {
        encodeQueue_->sync(resetStage);
    }
    encodeTiming_.reset();
    auto resetAudio = [this] { audioEncoder_->resetForCaptureStop(); };
    if (audioQueue_->isCurrent()) {
        resetAudio();
    } else if (own) {
        audioQueue_->async([weak] {
            if (auto self = weak.lock()) self->audioEncoder_->resetForCaptureStop();
        });
    } else {
        audioQueue_->sync(resetAudio);
    }
    std::shared_ptr<platform::CompressionSession> session;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        softwareScaler_.reset();
        session = std::move(compression_);
        compression_.reset();
        compressionRetired_ = true;
        sampleBeforeSession_.reset();
        softwareEncodingActive_ = false;
        selectedDisplayID_.reset();
        selectedDisplayDescriptor_.reset();
        capturedInputGeometry_.reset();
        captureWakeRecoveryHandler = nullptr;
        captureStoppedHandler = nullptr;
        resumeFrameFactory_ = nullptr;
    }
    if (session) {
        session->completeFrames();
        session->invalidate();
    }
}

void ZVScreenEncoder::makeCompressionSession(int64_t width, int64_t height, uint32_t pixelFormat) {
    ZVVideoCodec codec;
    int64_t bitrate;
    bool automatic;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        codec = codec_;
        bitrate = requestedBitrateMbps_;
        automatic = automaticCodec_ && !codecResolved_;
    }
    std::weak_ptr<ZVScreenEncoder> weak = weak_from_this();
    auto output = [weak](uint64_t token, int32_t status, uint32_t flags, std::shared_ptr<SampleBuffer> sample) {
        if (auto self = weak.lock()) self->handleCompressionOutput(token, status, flags, sample);
    };
    auto session = ZVVideoEncoderSession::make(*platform_.encoders, int32_t(width), int32_t(height), pixelFormat,
                                               codecType(codec), automatic, fps_,
                                               std::clamp<int64_t>(bitrate, 1, 800) * 1000000, output);
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        codec_ = session.codec == platform::CodecType::hevc ? ZVVideoCodec::hevc : ZVVideoCodec::h264;
        codecResolved_ = true;
    }
    emitEventLine(session.configurationJSON());
    int64_t current;
    std::shared_ptr<SampleBuffer> waiting;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        compression_ = session.session;
        // The session sweeps its refresh over one second of frames when it took the property.
        auto refresh = session.propertyStatuses.find(platform::CompressionProperty::intraRefreshFrameCount);
        keyframeState_.refreshPeriodMs = refresh != session.propertyStatuses.end() && refresh->second == 0 ? 1000 : 0;
        encoderBackend_ = session.hardware ? "hardware" : "software";
        softwareEncodingActive_ = !session.hardware;
        current = requestedBitrateMbps_;
        waiting = std::move(sampleBeforeSession_);
        sampleBeforeSession_.reset();
    }
    // The frame that came before the session is encoded now, unless a newer one waits already.
    if (waiting && !pendingFrames_.hasPending()) {
        auto offer = pendingFrames_.offer(waiting);
        if (offer.drainStarted) {
            std::weak_ptr<ZVScreenEncoder> weakSelf = weak_from_this();
            encodeQueue_->async([weakSelf] {
                if (auto self = weakSelf.lock()) self->drainPendingFrames();
            });
        }
    }
    resumeFrames_->performAsync(ZVHostResumeFrameDriver::Step::service);
    if (current != bitrate) {
        auto compression = session.session;
        encodeQueue_->async([compression, current] {
            compression->setProperty(platform::CompressionProperty::averageBitRate,
                                     std::clamp<int64_t>(current, 1, 800) * 1000000);
        });
    }
}

// --- control from the host application -------------------------------------------------------

bool ZVScreenEncoder::setBitrate(int64_t bitrateMbps) {
    int64_t b = std::clamp<int64_t>(bitrateMbps, 1, 100000);
    std::shared_ptr<platform::CompressionSession> session;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (compressionRetired_) return false;
        requestedBitrateMbps_ = b;
        session = compression_;
    }
    int64_t bits = std::min<int64_t>(b, 800) * 1000000;
    bool answer = true;
    if (session) answer = session->setProperty(platform::CompressionProperty::averageBitRate, bits) == 0;
    if (answer) sender_->video().configurePacing(uint32_t(bits), uint32_t(configuredOutputRate_), videoGeneration_);
    return answer;
}

void ZVScreenEncoder::requestKeyframe(std::optional<uint8_t> reason) {
    auto state = sender_->video().deliveryState();
    if (state.generation != videoGeneration_) return;
    uint64_t now = nowMilliseconds();
    bool stillDisplay;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (compressionRetired_) return;
        keyframeState_.recordControllerRequest(reason, now, state.lastKeyFrameSentMs, state.keyFrameQueued);
        // A display that stays still sends no frame to carry the keyframe: one fresh capture does,
        // once the gate lets the keyframe through.
        stillDisplay = keyframeState_.controllerPending && lastScreenStatus_ &&
                       *lastScreenStatus_ == platform::FrameStatus::idle &&
                       now - std::min(now, lastCompleteSampleMs_) >= kStillDisplayMs;
        if (stillDisplay) keyframeState_.carrierWanted = true;
    }
    if (stillDisplay) fetchFreshFrameWhenDue();
}

void ZVScreenEncoder::resumeVideo() {
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (compressionRetired_) return;
        keyframeState_.recordResume();
    }
    fetchFreshFrameWhenDue();
}

void ZVScreenEncoder::setRepairAnnounced() {
    std::lock_guard<std::mutex> guard(stateLock_);
    keyframeState_.repairAnnounced = true;
}

uint64_t ZVScreenEncoder::keyframeGateWaitMs() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return keyframeState_.gateWaitMs(nowMilliseconds());
}

void ZVScreenEncoder::fetchFreshFrameWhenDue() {
    uint64_t wait;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (compressionRetired_ || !keyframeState_.wantsFreshFrame()) return;
        wait = keyframeState_.priorityPending ? 0 : keyframeState_.gateWaitMs(nowMilliseconds());
        if (wait > 0) {
            // One timer at a time: a flood of requests arms no more than one.
            if (freshFrameTimerArmed_) return;
            freshFrameTimerArmed_ = true;
        }
    }
    if (wait == 0) return resumeFrames_->request();
    std::weak_ptr<ZVScreenEncoder> weak = weak_from_this();
    encodeQueue_->asyncAfter(std::chrono::milliseconds(wait), [weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard<std::mutex> guard(self->stateLock_);
            self->freshFrameTimerArmed_ = false;
        }
        self->fetchFreshFrameWhenDue();
    });
}

void ZVScreenEncoder::cancelResumeFrame() { resumeFrames_->performAsync(ZVHostResumeFrameDriver::Step::cancel); }

// --- capture output --------------------------------------------------------------------------

void ZVScreenEncoder::streamDidOutputSampleBuffer(const std::shared_ptr<SampleBuffer>& sample,
                                                  platform::StreamOutputType type) {
    if (!sample) return;
    if (type == platform::StreamOutputType::audio) {
        audioEncoder_->handleSampleBuffer(*sample);
    } else if (type == platform::StreamOutputType::screen) {
        handleScreenSample(sample);
    }
}

void ZVScreenEncoder::streamDidStopWithError(const platform::CaptureError& error) {
    emitEventLine(R"({"type":"host-diagnostic","event":"capture-stopped-error","width":)" + std::to_string(actualWidth_) +
                  ",\"height\":" + std::to_string(actualHeight_) + ",\"detail\":" +
                  escapeJSONString("CaptureError(code: " + std::to_string(error.code) + ", " + error.text + ")") + "}");
    // A stream that stopped leaves the guest's picture frozen: the host application builds a
    // new encoder through its start path (with the capture retries).
    if (error.code == kSoundStoppedCode) soundStopped_ = true;
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (compressionRetired_ || captureStoppedReported_) return;
        captureStoppedReported_ = true;
        handler = std::move(captureStoppedHandler);
        captureStoppedHandler = nullptr;
    }
    if (handler) handler();
}

void ZVScreenEncoder::handleScreenSample(const std::shared_ptr<SampleBuffer>& sample) {
    std::optional<int64_t> status;
    const platform::SampleAttachments* info = nullptr;
    if (sample->attachments && !sample->attachments->empty()) {
        info = &sample->attachments->front();
        status = integerAttachment(*info, Key::frameStatus);
    }
    bool report = false;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        ++screenCallbacks_;
        if (status && *status == 0) {
            ++completeScreenSamples_;
            lastCompleteSampleMs_ = nowMilliseconds();
        }
        if (reportedScreenStatuses_ < 8) {
            bool first = screenCallbacks_ == 1;
            report = first || lastScreenStatus_.has_value() != status.has_value() ||
                     (lastScreenStatus_ && status && *lastScreenStatus_ != *status);
            if (report) ++reportedScreenStatuses_;
        }
        lastScreenStatus_ = status;
    }
    monitorCaptureCadence();
    if (report) {
        emitEventLine(R"({"type":"host-diagnostic","event":"capture-status","status":)" +
                      std::to_string(status ? *status : -1) + ",\"width\":" + std::to_string(actualWidth_) +
                      ",\"height\":" + std::to_string(actualHeight_) + ",\"valid\":" + boolText(sample->valid) +
                      ",\"hasImage\":" + boolText(sample->image != nullptr) + "}");
    }
    auto reject = [this] {
        std::lock_guard<std::mutex> guard(stateLock_);
        ++rejectedScreenSamples_;
    };
    if (!(status && *status == 0 && sample->valid && sample->image)) return reject();
    if (info) updateInputGeometry(*info, *sample->image);
    if (!captureCadence_.accept(sample->presentationTime)) return reject();
    auto offer = pendingFrames_.offer(sample);
    if (!offer.accepted) return;
    if (offer.replaced) reject();
    if (offer.drainStarted) {
        std::weak_ptr<ZVScreenEncoder> weak = weak_from_this();
        encodeQueue_->async([weak] {
            if (auto self = weak.lock()) self->drainPendingFrames();
        });
    }
}

void ZVScreenEncoder::updateInputGeometry(const platform::SampleAttachments& info, const PixelBuffer& image) {
    std::optional<uint32_t> displayID;
    platform::Rect bounds;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        displayID = selectedDisplayID_;
        bounds = selectedDisplayBounds_;
    }
    if (!displayID || info.empty()) return;
    auto rect = info.find(Key::frameContentRect);
    auto scale = info.find(Key::frameScaleFactor);
    if (rect == info.end() || scale == info.end()) return;
    std::optional<platform::Rect> content;
    if (auto value = std::get_if<platform::Rect>(&rect->second)) content = *value;
    std::optional<double> factor;
    if (auto value = std::get_if<double>(&scale->second)) factor = *value;
    if (auto value = std::get_if<int64_t>(&scale->second)) factor = double(*value);
    auto geometry = ZVInputFrameGeometry::fromFrameInfo(content, factor, image.width(), image.height(), bounds);
    if (!geometry) return;
    if (lastCapturedInputGeometry_ && *lastCapturedInputGeometry_ == *geometry) return;
    lastCapturedInputGeometry_ = geometry;
    std::lock_guard<std::mutex> guard(stateLock_);
    if (selectedDisplayID_ == displayID) capturedInputGeometry_ = geometry;
}

void ZVScreenEncoder::monitorCaptureCadence() {
    bool paused = sender_->video().deliveryState().paused;
    double now = nowSeconds();
    std::function<void()> handler;
    double rate = 0, latency = 0;
    double configured = double(configuredOutputRate_);
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (paused) {
            captureRateWindowBeganAt_ = now;
            captureRateWindowBaseline_ = encodedFrames_;
            captureWasLowCadence_ = false;
            return;
        }
        if (now - captureRateWindowBeganAt_ < 1) return;
        uint64_t frames = encodedFrames_ >= captureRateWindowBaseline_ ? encodedFrames_ - captureRateWindowBaseline_ : 0;
        rate = double(frames) / (now - captureRateWindowBeganAt_);
        latency = latestEncodeLatencyMilliseconds_;
        if (now - captureMonitorStartedAt_ >= 3 && rate < 0.25 * configured) captureWasLowCadence_ = true;
        captureRateWindowBeganAt_ = now;
        captureRateWindowBaseline_ = encodedFrames_;
        bool recovers = compression_ && captureWasLowCadence_ && std::isfinite(rate) && std::isfinite(latency) &&
                        latency >= std::max(1500.0 / configured, 20.0) && rate >= 0.5 * configured;
        if (recovers && rate < 0.85 * configured) {
            handler = std::move(captureWakeRecoveryHandler);
            captureWakeRecoveryHandler = nullptr;
            captureWasLowCadence_ = false;
            if (!handler) return;
        } else {
            if (rate >= 0.85 * configured) captureWasLowCadence_ = false;
            return;
        }
    }
    emitEventLine(R"({"type":"host-diagnostic","event":"capture-wake-recovery","observedFPS":)" + diagnosticDouble(rate) +
                  ",\"configuredFPS\":" + std::to_string(configuredOutputRate_) + ",\"encodeMs\":" +
                  diagnosticDouble(latency) + "}");
    handler();
}

// --- preparing and encoding ------------------------------------------------------------------

void ZVScreenEncoder::drainPendingFrames() {
    while (auto frame = prepareNextPendingFrame()) {
        bool encode = true;
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            if (resumePresentationFloor_) {
                if (compare(frame->presentation, *resumePresentationFloor_) > 0) {
                    resumePresentationFloor_.reset();
                } else {
                    encode = false;  // nothing older than the resume frame follows it
                }
            }
        }
        if (encode) encodePreparedFrame(*frame, std::nullopt, true);
    }
}

std::optional<ZVScreenEncoder::PreparedFrame> ZVScreenEncoder::prepareNextPendingFrame() {
    while (auto sample = pendingFrames_.take()) {
        if (auto prepared = prepareSample(*sample)) return prepared;
    }
    return std::nullopt;
}

std::optional<ZVScreenEncoder::PreparedFrame> ZVScreenEncoder::prepareSample(const std::shared_ptr<SampleBuffer>& sample) {
    uint64_t started = nowNanoseconds();
    struct Timing {
        ZVScreenEncoder& encoder;
        uint64_t started;
        ~Timing() {
            double ms = double(encoder.nowNanoseconds() - started) / 1e6;
            std::lock_guard<std::mutex> guard(encoder.stateLock_);
            encoder.maximumPrepareMs_ = std::max(encoder.maximumPrepareMs_, ms);
        }
    } timing{*this, started};
    if (!sample->image || !sample->presentationTime.isNumeric()) return std::nullopt;
    std::shared_ptr<platform::CompressionSession> session;
    std::shared_ptr<ZVBGRAScaler> scaler;
    platform::ColorSpace::Ref displaySpace;
    bool software, firstSource;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!compression_) {
            ++rejectedScreenSamples_;
            // A still display sends no other frame: the newest one waits for the session.
            if (!compressionRetired_) sampleBeforeSession_ = sample;
            return std::nullopt;
        }
        session = compression_;
        software = softwareEncodingActive_;
        scaler = softwareScaler_;
        displaySpace = selectedDisplayColorSpace_;
        firstSource = !reportedSourcePixels_;
        reportedSourcePixels_ = true;
    }
    if (firstSource) reportPixelStatistics(*sample->image, "capture-source-pixels");
    std::shared_ptr<PixelBuffer> image = sample->image;
    if (scaler) {
        try {
            image = scaler->scale(image);
        } catch (const std::exception& error) {
            bool report;
            {
                std::lock_guard<std::mutex> guard(stateLock_);
                ++rejectedScreenSamples_;
                report = !reportedScalingFailure_;
                reportedScalingFailure_ = true;
            }
            if (report) {
                emitEventLine(R"({"type":"host-diagnostic","event":"capture-scale-failed","detail":)" +
                              escapeJSONString(error.what()) + "}");
            }
            return std::nullopt;
        }
    }
    std::shared_ptr<PixelBuffer> output;
    try {
        output = softwareColorStage_.process(image, *sample->image, software, [displaySpace] { return displaySpace; });
    } catch (const std::exception& error) {
        bool report;
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            ++rejectedScreenSamples_;
            report = !reportedColorStageFailure_;
            reportedColorStageFailure_ = true;
        }
        if (report) {
            emitEventLine(R"({"type":"host-diagnostic","event":"capture-color-stage-failed","detail":)" +
                          escapeJSONString(error.what()) + "}");
        }
        return std::nullopt;
    }
    if (software && image->pixelFormat() == PixelFormat::bgra) {
        bool report;
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            report = !reportedColorStageSelection_;
            reportedColorStageSelection_ = true;
        }
        if (report) {
            emitEventLine(std::string(R"({"type":"host-diagnostic","event":"capture-color-stage-selected","result":)") +
                          (output == image ? "\"passthrough\"" : "\"converted\"") + "}");
        }
    }
    return PreparedFrame{output, sample->presentationTime, session, software};
}

bool ZVScreenEncoder::encodePreparedFrame(const PreparedFrame& frame, std::optional<ZVVideoDeliveryStamp> scope,
                                          bool regular) {
    uint64_t started = nowNanoseconds();
    auto noteCallTime = [this, started] {
        double ms = double(nowNanoseconds() - started) / 1e6;
        std::lock_guard<std::mutex> guard(stateLock_);
        maximumEncodeCallMs_ = std::max(maximumEncodeCallMs_, ms);
    };
    auto state = sender_->video().deliveryState();
    bool first, force, skip;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (compressionRetired_ || videoGeneration_ != state.generation) {
            maximumEncodeCallMs_ = std::max(maximumEncodeCallMs_, double(nowNanoseconds() - started) / 1e6);
            return false;
        }
        if (!regular && !(scope && scope->generation == videoGeneration_ && scope->revision == state.revision &&
                          !state.paused && keyframeState_.wantsFreshFrame())) {
            maximumEncodeCallMs_ = std::max(maximumEncodeCallMs_, double(nowNanoseconds() - started) / 1e6);
            return false;
        }
        ++capturedFrames_;
        first = !reportedCaptureFrame_;
        reportedCaptureFrame_ = true;
        force = keyframeState_.shouldForceKeyframe(nowMilliseconds());
        // A fresh capture exists only to carry the keyframe, and after a resume nothing goes
        // before it: both wait for the gate.
        skip = !force && (!regular || keyframeState_.resumePending);
    }
    if (skip) {
        noteCallTime();
        fetchFreshFrameWhenDue();
        return false;
    }
    if (first) {
        emitEventLine(R"({"type":"host-diagnostic","event":"capture-first-frame","pixelFormat":)" +
                      std::to_string(frame.image->pixelFormat()) + ",\"width\":" + std::to_string(frame.image->width()) +
                      ",\"height\":" + std::to_string(frame.image->height()) + "}");
        reportPixelStatistics(*frame.image, "capture-first-pixels");
    }
    uint64_t now = nowNanoseconds();
    uint64_t token = encodeTiming_.begin(now, ZVVideoDeliveryStamp{videoGeneration_, state.revision});
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        lastSubmittedPresentation_ = frame.presentation;
        lastSubmissionNanoseconds_ = now;
    }
    int32_t status = frame.compression->encodeFrame(frame.image, frame.presentation, force, token);
    if (status == 0) {
        if (frame.softwareEncoding) {
            int32_t flushed = frame.compression->completeFrames();
            if (flushed != 0) reportCompressionFailure(flushed);
        }
    } else {
        encodeTiming_.cancel(token);
        bool report;
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            report = !reportedEncodeFailure_;
            reportedEncodeFailure_ = true;
            keyframeState_.priorityPending = true;
        }
        if (report) {
            emitEventLine(R"({"type":"host-diagnostic","error":"encode_frame_failed","status":)" + std::to_string(status) +
                          "}");
        }
    }
    noteCallTime();
    return status == 0;
}

// --- compressed output to the video worker ---------------------------------------------------

void ZVScreenEncoder::handleCompressionOutput(uint64_t token, int32_t status, uint32_t flags,
                                              const std::shared_ptr<SampleBuffer>& sample) {
    bool dropped = flags & platform::kEncodeInfoFrameDropped;
    if (status != 0 || !sample || dropped) {
        if (token != 0) encodeTiming_.cancel(token);
        if (status != 0) {
            reportCompressionFailure(status);
        } else if (!sample && !dropped) {
            reportCompressionFailure(0);
        }
        return;
    }
    auto completion = encodeTiming_.complete(token, nowNanoseconds());
    if (!completion) return;
    if (completion->report) {
        std::lock_guard<std::mutex> guard(stateLock_);
        latestEncodeLatencyMilliseconds_ = completion->report->milliseconds;
    }
    if (!completion->discard) handleEncodedSample(sample, completion->stamp.generation, completion->stamp.revision);
    if (completion->report) publishEncodeLatency(completion->report->milliseconds, completion->report->generation);
}

void ZVScreenEncoder::publishEncodeLatency(double milliseconds, uint64_t generation) {
    std::weak_ptr<ZVScreenEncoder> weak = weak_from_this();
    metricsQueue_->async([weak, milliseconds, generation] {
        auto self = weak.lock();
        if (!self) return;
        self->encodeTiming_.deliverEncodeTime(
            milliseconds, generation,
            [&self] { return self->sender_->video().deliveryState().generation == self->videoGeneration_; },
            [&self](const std::array<uint8_t, 4>& payload) {
                self->sender_->sendPacket(34, ZVByteView(payload.data(), payload.size()));
            });
    });
}

void ZVScreenEncoder::reportCompressionFailure(int32_t status) {
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (reportedCompressionFailure_) return;
        reportedCompressionFailure_ = true;
    }
    emitEventLine(R"({"type":"host-diagnostic","error":"compression_output_failed","status":)" + std::to_string(status) +
                  "}");
}

void ZVScreenEncoder::handleEncodedSample(const std::shared_ptr<SampleBuffer>& sample, uint64_t generation,
                                          uint64_t revision) {
    double arrival = double(nowNanoseconds()) / 1e6;
    auto state = sender_->video().deliveryState();
    if (!(generation == videoGeneration_ && state.generation == generation && revision == state.revision)) return;
    bool keyFrame = true;
    if (sample->attachments && !sample->attachments->empty()) {
        const auto& first = sample->attachments->front();
        auto found = first.find(Key::notSync);
        if (found != first.end()) {
            if (auto value = std::get_if<bool>(&found->second)) keyFrame = !*value;
        }
    }
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (compressionRetired_) return;
        ++compressedFrames_;
        if (keyFrame) keyframeState_.noteEncodedKeyframe(uint64_t(arrival));
        if (state.paused) return;
        ++pendingNetworkFrames_;
    }
    // Straight on to the video worker from the encoding thread: another thread in between would
    // only wait to be woken. The submission waits only while the worker's queue is full, and the
    // mailbox meanwhile keeps just the newest capture.
    sendEncodedSample(sample, keyFrame, revision, arrival);
}

void ZVScreenEncoder::sendEncodedSample(const std::shared_ptr<SampleBuffer>& sample, bool keyFrame, uint64_t revision,
                                        double arrivalMs) {
    auto finish = [this] {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (pendingNetworkFrames_ > 0) --pendingNetworkFrames_;
    };
    auto state = sender_->video().deliveryState();
    bool firstOutput;
    std::string backend;
    ZVVideoCodec codec;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (videoGeneration_ != state.generation || revision != state.revision || state.paused) {
            if (pendingNetworkFrames_ > 0) --pendingNetworkFrames_;
            return;
        }
        firstOutput = !reportedCompressionOutput_;
        reportedCompressionOutput_ = true;
        backend = encoderBackend_;
        codec = codec_;
    }
    if (firstOutput) {
        emitEventLine(R"({"type":"host-diagnostic","event":"compression-output-first","encoder":)" +
                      escapeJSONString(backend) + "}");
    }
    if (!sample->videoFormat || !sample->data) {
        reportCompressionFailure(-1);
        return finish();
    }
    static const uint8_t startCode[4] = {0, 0, 0, 1};
    ZVBytes bytes;
    bytes.reserve(sample->data->dataLength() + 256);
    if (keyFrame) {
        for (const auto& set : sample->videoFormat->parameterSets) {
            if (set.empty()) continue;
            bytes.insert(bytes.end(), startCode, startCode + 4);
            bytes.insert(bytes.end(), set.begin(), set.end());
        }
    }
    std::vector<uint8_t> copy(sample->data->dataLength());
    if (sample->data->copyDataBytes(0, copy.size(), copy.data()) != 0) return finish();
    size_t offset = 0;
    while (copy.size() - offset >= 4) {
        uint32_t length = (uint32_t(copy[offset]) << 24) | (uint32_t(copy[offset + 1]) << 16) |
                          (uint32_t(copy[offset + 2]) << 8) | uint32_t(copy[offset + 3]);
        offset += 4;
        if (length == 0 || length > copy.size() - offset) return finish();
        if (!isParameterSet(codec, copy[offset])) {
            bytes.insert(bytes.end(), startCode, startCode + 4);
            bytes.insert(bytes.end(), copy.begin() + std::ptrdiff_t(offset),
                         copy.begin() + std::ptrdiff_t(offset + length));
        }
        offset += length;
    }
    double seconds = sample->presentationTime.seconds();
    uint64_t timestamp = seconds > 0 ? uint64_t(seconds * 10000000.0) : 0;
    size_t frameBytes = bytes.size();
    std::weak_ptr<ZVScreenEncoder> weak = weak_from_this();
    try {
        // The pending count is left to the completion once the worker has the frame.
        sender_->video().submit(codec, timestamp, keyFrame, std::move(bytes), state.generation, revision, arrivalMs,
                                [weak, revision, keyFrame, frameBytes](const ZVMediaVideoSendResult& result) {
                                    if (auto self = weak.lock()) self->videoSendCompleted(result, revision, keyFrame, frameBytes);
                                });
    } catch (...) {
        reportVideoSendFailure(std::current_exception());
        finish();
    }
}

void ZVScreenEncoder::videoSendCompleted(const ZVMediaVideoSendResult& result, uint64_t revision, bool keyFrame,
                                         size_t frameBytes) {
    // The frame stops counting as pending once its outcome is counted.
    struct Done {
        ZVScreenEncoder& encoder;
        ~Done() {
            std::lock_guard<std::mutex> guard(encoder.stateLock_);
            if (encoder.pendingNetworkFrames_ > 0) --encoder.pendingNetworkFrames_;
        }
    } done{*this};
    auto state = sender_->video().deliveryState();
    if (videoGeneration_ != state.generation || revision != state.revision) return;
    if (result.error) return reportVideoSendFailure(result.error);
    if (!result.receipt) return;
    bool first = false;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (result.receipt->generation != videoGeneration_ || result.receipt->deliveryRevision != revision ||
            state.paused || compressionRetired_) {
            return;
        }
        ++encodedFrames_;
        if (keyFrame) ++sentKeyFrames_;
        first = !reportedVideoSend_;
        reportedVideoSend_ = true;
    }
    if (first) {
        emitEventLine(R"({"type":"host-diagnostic","event":"video-send-first","bytes":)" + std::to_string(frameBytes) +
                      ",\"keyFrame\":" + boolText(keyFrame) + "}");
    }
}

void ZVScreenEncoder::reportVideoSendFailure(std::exception_ptr error) {
    std::string detail;
    try {
        std::rethrow_exception(error);
    } catch (const ZVMediaVideoSendError&) {
        return;  // the worker's own cancelled, stopped and paused
    } catch (const std::exception& failure) {
        detail = failure.what();
    } catch (...) {
        detail = "unknown";
    }
    if (sender_->video().deliveryState().generation != videoGeneration_) return;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (compressionRetired_ || reportedVideoSendFailure_) {
            reportedVideoSendFailure_ = true;
            return;
        }
        reportedVideoSendFailure_ = true;
    }
    emitEventLine(R"({"type":"host-diagnostic","error":"video-send-failed","detail":)" + escapeJSONString(detail) + "}");
}

// --- the resume frame ------------------------------------------------------------------------

void ZVScreenEncoder::deliverResumeFrame(const std::shared_ptr<SampleBuffer>& sample, ZVVideoDeliveryStamp stamp) {
    drainPendingFrames();
    auto state = sender_->video().deliveryState();
    if (state.generation != videoGeneration_ || state.paused || stamp.generation != state.generation ||
        stamp.revision != state.revision) {
        return;
    }
    std::optional<MediaTime> last;
    std::optional<uint64_t> lastNanoseconds;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (compressionRetired_ || !keyframeState_.wantsFreshFrame()) return;
        last = lastSubmittedPresentation_;
        lastNanoseconds = lastSubmissionNanoseconds_;
    }
    MediaTime presentation = resumePresentationTime(last, lastNanoseconds, nowNanoseconds());
    auto copy = sample->copyWithPresentationTime(presentation);
    if (!copy) {
        emitEventLine(R"({"type":"host-diagnostic","event":"resume-frame-timing-failed","status":-1})");
        return;
    }
    auto prepared = prepareSample(copy);
    if (prepared && encodePreparedFrame(*prepared, stamp, false)) {
        std::lock_guard<std::mutex> guard(stateLock_);
        resumePresentationFloor_ = presentation;
    }
}

// --- diagnostics -----------------------------------------------------------------------------

void ZVScreenEncoder::reportStageCounts() {
    uint64_t callbacks, complete, rejected, captured, compressed, sent, keyFrames;
    double encodeCall, prepare;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        callbacks = screenCallbacks_;
        complete = completeScreenSamples_;
        rejected = rejectedScreenSamples_;
        captured = capturedFrames_;
        compressed = compressedFrames_;
        sent = encodedFrames_;
        keyFrames = sentKeyFrames_;
        encodeCall = maximumEncodeCallMs_;
        prepare = maximumPrepareMs_;
        sentKeyFrames_ = 0;
        maximumEncodeCallMs_ = 0;
        maximumPrepareMs_ = 0;
    }
    emitEventLine(R"({"type":"host-diagnostic","event":"video-stage-counts","callbacks":)" + std::to_string(callbacks) +
                  ",\"complete\":" + std::to_string(complete) + ",\"rejected\":" + std::to_string(rejected) +
                  ",\"captured\":" + std::to_string(captured) + ",\"compressed\":" + std::to_string(compressed) +
                  ",\"sent\":" + std::to_string(sent) + ",\"keyFrames\":" + std::to_string(keyFrames) +
                  ",\"maxEncodeCallMs\":" + diagnosticDouble(encodeCall) + ",\"maxPrepareMs\":" +
                  diagnosticDouble(prepare) + "}");
    reportVideoSend();
}

void ZVScreenEncoder::reportVideoSend() {
    auto stats = sender_->video().takeStatistics(videoGeneration_);
    if (!stats) return;
    uint64_t now = nowNanoseconds();
    double elapsed = 0;
    ZVHostKeyframeState keyframes;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        elapsed = now >= lastVideoSendLogNanoseconds_ ? double(now - lastVideoSendLogNanoseconds_) / 1e9 : 0;
        lastVideoSendLogNanoseconds_ = now;
        keyframes = keyframeState_;
        keyframeState_.reasons = {};
        keyframeState_.honoured = 0;
        keyframeState_.stale = 0;
    }
    nlohmann::json document = {
        {"type", "host-diagnostic"},
        {"event", "video-send"},
        {"paused", stats->paused},
        {"mode", stats->direct ? "direct" : "paced"},
        {"targetBitrate", stats->targetBitsPerSecond},
        {"fps", stats->fps},
        {"frames", stats->frames},
        {"delayP50Ms", stats->delayP50Ms},
        {"delayMaxMs", stats->delayMaxMs},
        {"idrFrames", stats->keyFrames},
        {"idrBytes", stats->keyFrameSizes},
        {"idrDelayMaxMs", stats->keyFrameMaxDelayMs},
        {"requestsOther", keyframes.reasons[0]},
        {"requestsLoss", keyframes.reasons[1]},
        {"requestsDecoder", keyframes.reasons[2]},
        {"requestsBacklog", keyframes.reasons[3]},
        {"requestsHonoured", keyframes.honoured},
        {"requestsStale", keyframes.stale},
        {"spacingMs", keyframes.gateSpacingMs()},
        {"rttMs", keyframes.smoothedRTTMs},
        {"requestRttMs", keyframes.requestRTTMs},
        {"sendErrors", stats->sendErrors},
        {"cancelledFrames", stats->cancelledFrames},
        {"maxQueued", stats->maxQueued},
        {"submitWaits", stats->waits}};
    if (elapsed > 0) {
        document["mbps"] = double(stats->bytes) * 8 / elapsed / 1000000;
    } else {
        document["mbps"] = 0;
    }
    // The type-38 parity sent with those frames, to a controller that announced it.
    document["parityBytes"] = stats->parityBytes;
    emitEventLine(document.dump());
}

}  // namespace corvessa
