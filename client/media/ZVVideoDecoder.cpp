#include "client/media/ZVVideoDecoder.h"

#include "peerlink/ZVNALUnits.h"
#include "platform/Clock.h"

namespace corvessa {

namespace {

using platform::VideoCodecType;

// Keeps the newest parameter set of one type; true when it was new or different.
bool storeParameterSet(std::optional<ZVBytes>& slot, std::span<const uint8_t> unit) {
    if (slot && slot->size() == unit.size() && std::equal(unit.begin(), unit.end(), slot->begin())) return false;
    slot = ZVBytes(unit.begin(), unit.end());
    return true;
}

}  // namespace

bool containsRecoveryPoint(ZVVideoCodec codec, std::span<const uint8_t> accessUnit) {
    constexpr uint8_t kRecoveryPointPayload = 6;
    for (auto unit : splitNALUnits(accessUnit)) {
        uint8_t type = nalUnitType(codec, unit);
        size_t header = codec == ZVVideoCodec::hevc ? 2 : 1;
        bool sei = codec == ZVVideoCodec::hevc ? type == 39 : type == 6;  // prefix SEI for HEVC
        if (!sei || unit.size() <= header) continue;
        // The message sizes count payload bytes without emulation prevention bytes.
        std::vector<uint8_t> payload;
        payload.reserve(unit.size() - header);
        int zeros = 0;
        for (size_t i = header; i < unit.size(); ++i) {
            if (zeros >= 2 && unit[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = unit[i] == 0 ? zeros + 1 : 0;
            payload.push_back(unit[i]);
        }
        size_t at = 0;
        // Messages until the trailing bits (0x80) of the SEI.
        while (at < payload.size() && payload[at] != 0x80) {
            uint32_t payloadType = 0, payloadSize = 0;
            while (at < payload.size() && payload[at] == 0xFF) payloadType += payload[at++];
            if (at >= payload.size()) break;
            payloadType += payload[at++];
            while (at < payload.size() && payload[at] == 0xFF) payloadSize += payload[at++];
            if (at >= payload.size()) break;
            payloadSize += payload[at++];
            if (payloadType == kRecoveryPointPayload) return true;
            at += payloadSize;
        }
    }
    return false;
}

uint64_t nextSubmissionNumber(uint64_t last, const std::function<bool(uint64_t)>& inFlight) {
    uint64_t number = last;
    do {
        ++number;
    } while (number == 0 || inFlight(number));
    return number;
}

std::shared_ptr<ZVVideoDecoder> ZVVideoDecoder::create(std::shared_ptr<ZVVideoFrameSink> presenter,
                                                       bool preferMetalRenderer,
                                                       std::shared_ptr<platform::DispatchQueue> queue,
                                                       Clock nowNanoseconds) {
    return std::shared_ptr<ZVVideoDecoder>(
        new ZVVideoDecoder(std::move(presenter), preferMetalRenderer, std::move(queue), std::move(nowNanoseconds)));
}

ZVVideoDecoder::ZVVideoDecoder(std::shared_ptr<ZVVideoFrameSink> presenter, bool preferMetalRenderer,
                               std::shared_ptr<platform::DispatchQueue> queue, Clock nowNanoseconds)
    : presenter_(std::move(presenter)),
      preferMetalRenderer_(preferMetalRenderer),
      queue_(queue ? std::move(queue) : platform::DispatchQueue::serial("com.corvessa.video-decode")),
      nowNanoseconds_(nowNanoseconds ? std::move(nowNanoseconds) : Clock(&platform::uptimeNanoseconds)) {}

ZVVideoDecoder::~ZVVideoDecoder() { shutdown(); }

bool ZVVideoDecoder::enqueue(ZVEncodedFrame frame, std::optional<ZVVideoFrameScope> scope) {
    bool refused;
    bool schedule = false;
    {
        std::lock_guard<std::mutex> guard(statsLock_);
        if (shutDown_) return false;
        refused = pendingDecode_.admit(std::move(frame), std::move(scope), nowNanoseconds_());
        if (!decodeDrainScheduled_ && !pendingDecode_.frames.empty()) {
            decodeDrainScheduled_ = true;
            schedule = true;
        }
    }
    if (schedule) {
        std::weak_ptr<ZVVideoDecoder> weak = weak_from_this();
        queue_->async([weak] {
            if (auto self = weak.lock()) self->drainQueue();
        });
    }
    return refused;
}

void ZVVideoDecoder::drainQueue() {
    while (true) {
        std::optional<ZVQueuedVideoFrame> next;
        {
            std::lock_guard<std::mutex> guard(statsLock_);
            next = pendingDecode_.takeOldest();
            if (!next) {
                decodeDrainScheduled_ = false;
                return;
            }
        }
        decode(next->frame, next->scope);
    }
}

void ZVVideoDecoder::decode(const ZVEncodedFrame& frame, const std::optional<ZVVideoFrameScope>& scope) {
    if (frame.codec != ZVVideoCodec::h264 && frame.codec != ZVVideoCodec::hevc) return;
    auto units = splitNALUnits(frame.bytes);
    if (units.empty()) return;
    if (awaitKeyFrame_ && !frame.keyFrame) return;
    awaitKeyFrame_ = false;
    if (frame.keyFrame && !frame.incomplete) {
        damaged_ = false;
        wholeKeyFrameSeen_ = true;
    } else if (frame.afterLoss) {
        lossTimestamp100ns_ = frame.timestamp100ns;
        framesSinceLoss_ = 0;
        damaged_ = true;
        refreshStartsSinceLoss_ = 0;
        // The stream's first keyframe cut short: its missing slices have no picture to be
        // concealed from and would show grey.
        if (frame.keyFrame && !wholeKeyFrameSeen_) baseMissing_ = true;
    } else if (damaged_ && frame.codec == ZVVideoCodec::h264 && containsRecoveryPoint(frame.codec, frame.bytes) &&
               ++refreshStartsSinceLoss_ >= 2) {
        // The first wave after the loss has swept the whole picture.
        damaged_ = false;
    } else if (damaged_ && frame.codec == ZVVideoCodec::hevc && hevcRefreshHealed(frame.timestamp100ns)) {
        damaged_ = false;
    }
    if (!damaged_) baseMissing_ = false;
    ++framesSinceLoss_;

    auto previous = codec_;
    codec_ = frame.codec;
    bool codecChanged = previous != frame.codec;
    bool changed = codecChanged;
    for (auto unit : units) {
        uint8_t type = nalUnitType(frame.codec, unit);
        std::optional<ZVBytes>* slot = nullptr;
        if (frame.codec == ZVVideoCodec::h264) {
            if (type == 7) slot = &h264SPS_;
            if (type == 8) slot = &h264PPS_;
        } else {
            if (type == 32) slot = &hevcVPS_;
            if (type == 33) slot = &hevcSPS_;
            if (type == 34) slot = &hevcPPS_;
        }
        if (slot && storeParameterSet(*slot, unit)) changed = true;
    }

    if (!codecChanged && session_) {
        if (changed) {
            auto format = makeFormatDescription(frame.codec, frame.bytes);
            if (format && session_->canAcceptFormatDescription(*format)) {
                session_->adoptFormatDescription(*format);
                std::lock_guard<std::mutex> guard(statsLock_);
                ++parameterSetsAdopted_;
            } else if (!createSession(frame.codec, frame.bytes)) {
                return;
            }
        }
    } else if (!createSession(frame.codec, frame.bytes)) {
        return;
    }
    if (!session_) return;

    uint64_t submission;
    {
        std::lock_guard<std::mutex> guard(statsLock_);
        submission = nextSubmissionNumber(nextSubmission_, [this](uint64_t n) { return submittedFrames_.contains(n); });
        nextSubmission_ = submission;
        // libavcodec's HEVC decoder conceals nothing (a missing reference turns grey), nor does
        // either decoder where the picture everything builds on is missing: such a picture is
        // decoded, for the pictures that refer to it, but not shown.
        const bool withheld = damaged_ && (frame.codec == ZVVideoCodec::hevc || baseMissing_);
        withholding_.store(withheld);
        submittedFrames_[submission] = SubmittedFrame{platform::uptimeNanoseconds(), scope, damaged_, withheld};
    }
    failedDuringDecode_ = false;
    auto result =
        session_->decodeFrame(units, int64_t(frame.timestamp100ns), frame.keyFrame, submission, frame.incomplete);
    if (result.status == 0 && result.dropped && !failedDuringDecode_ && damaged_ &&
        frame.codec == ZVVideoCodec::h264) {
        // A whole picture gave none: after a lost keyframe libavcodec takes the following pictures
        // as out of order until the next refresh starts. Restart its output and decode it again.
        // What it gives is built on grey where the keyframe was: decoded for the pictures after
        // it, shown only once the refresh has healed the stream.
        baseMissing_ = true;
        withholding_.store(true);
        {
            std::lock_guard<std::mutex> guard(statsLock_);
            if (auto found = submittedFrames_.find(submission); found != submittedFrames_.end()) {
                found->second.withheld = true;
            }
        }
        session_->restartOutputAfterLoss();
        result = session_->decodeFrame(units, int64_t(frame.timestamp100ns), frame.keyFrame, submission,
                                       frame.incomplete);
    }
    if (result.status == 0 && !result.dropped && !failedDuringDecode_) return;
    {
        std::lock_guard<std::mutex> guard(statsLock_);
        submittedFrames_.erase(submission);
    }
    if (result.status != 0) recordFailure(result.status);
    if (result.status != 0 || failedDuringDecode_) {
        // The refused frame is skipped. A new session shows no picture before the stream has
        // recovered, so nothing built on the refused frame reaches the window.
        invalidateSession();
        damaged_ = false;
        withholding_.store(false);
        if (frame.codec != ZVVideoCodec::h264) awaitKeyFrame_ = true;
    }
}

bool ZVVideoDecoder::hevcRefreshHealed(uint64_t timestamp100ns) const {
    // The refresh sweeps the picture once in a period of encoded frames, however long a host that
    // falls behind takes to encode them: counted in time, a slow host's stream would be shown
    // with the damage still on it.
    if (uint32_t period = refreshPeriodFrames_.load(); period > 0) return framesSinceLoss_ >= 2 * uint64_t(period);
    return timestamp100ns >= lossTimestamp100ns_ && timestamp100ns - lossTimestamp100ns_ >= kHevcHealing100ns;
}

std::optional<platform::VideoFormatDescription> ZVVideoDecoder::makeFormatDescription(
    ZVVideoCodec codec, std::span<const uint8_t> accessUnit) const {
    if (codec == ZVVideoCodec::hevc) {
        if (!hevcVPS_ || !hevcSPS_ || !hevcPPS_) return std::nullopt;
        return platform::makeVideoFormatDescription(VideoCodecType::hevc, {*hevcVPS_, *hevcSPS_, *hevcPPS_},
                                                    accessUnit);
    }
    if (!h264SPS_ || !h264PPS_) return std::nullopt;
    return platform::makeVideoFormatDescription(VideoCodecType::h264, {*h264SPS_, *h264PPS_}, accessUnit);
}

bool ZVVideoDecoder::createSession(ZVVideoCodec codec, std::span<const uint8_t> accessUnit) {
    invalidateSession();
    auto format = makeFormatDescription(codec, accessUnit);
    if (!format) return false;
    bool hardware = platform::isHardwareDecodeSupported(format->codec);
    {
        std::lock_guard<std::mutex> guard(statsLock_);
        hardwareAccelerated_ = hardware;
    }
    if (!rendererHardware_ || *rendererHardware_ != hardware) {
        rendererHardware_ = hardware;
        presenter_->setCompatibilityRenderer(!hardware);
        presenter_->setMetalRenderer(hardware && preferMetalRenderer_);
    }
    // The session lives inside this decoder and calls back only while it decodes for it.
    auto session = platform::VideoDecoderSession::create(
        *format, [this](uint64_t submission, int status, std::shared_ptr<const platform::VideoImage> image,
                        int64_t timestamp) { decompressionOutput(submission, status, std::move(image), timestamp); });
    if (!session) return false;
    session_ = std::move(session);
    {
        std::lock_guard<std::mutex> guard(statsLock_);
        ++sessionsCreated_;
    }
    if (onSessionCreated) onSessionCreated(codec, hardware);
    return true;
}

void ZVVideoDecoder::invalidateSession() {
    if (session_) {
        session_->waitForAsynchronousFrames();
        session_->invalidate();
        session_.reset();
    }
    std::lock_guard<std::mutex> guard(statsLock_);
    submittedFrames_.clear();
}

void ZVVideoDecoder::decompressionOutput(uint64_t submission, int status,
                                         std::shared_ptr<const platform::VideoImage> image, int64_t timestamp100ns) {
    if (status == 0 && image) {
        frameDecoded(std::move(image), timestamp100ns, submission);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(statsLock_);
        if (submission != 0) submittedFrames_.erase(submission);
    }
    recordFailure(status);
}

void ZVVideoDecoder::recordFailure(int status) {
    failedDuringDecode_ = true;
    std::lock_guard<std::mutex> guard(statsLock_);
    ++decodeFailures_;
    lastDecodeStatus_ = int32_t(status);
    decodeFailurePending_ = true;
}

void ZVVideoDecoder::frameDecoded(std::shared_ptr<const platform::VideoImage> image, int64_t timestamp100ns,
                                  uint64_t submission) {
    std::optional<SubmittedFrame> record;
    {
        std::lock_guard<std::mutex> guard(statsLock_);
        if (submission != 0) {
            auto found = submittedFrames_.find(submission);
            if (found != submittedFrames_.end()) {
                record = std::move(found->second);
                submittedFrames_.erase(found);
            }
        }
        ++decodedFrames_;
        if (record && record->withheld) {
            ++withheldFrames_;
        } else if (record && record->damaged) {
            ++damagedFrames_;
        }
        uint64_t now = platform::uptimeNanoseconds();
        if (record && now >= record->submittedAt) decodeLatencyMs_ = double(now - record->submittedAt) / 1'000'000.0;
    }
    if (onFrameDecoded) onFrameDecoded(image->width(), image->height());
    if (record && record->withheld) return;  // the last whole picture stays on screen
    presenter_->submit(std::move(image), timestamp100ns, record ? record->scope : std::nullopt);
}

ZVVideoDecoderStatistics ZVVideoDecoder::statistics() const {
    ZVVideoDecoderStatistics statistics;
    {
        std::lock_guard<std::mutex> guard(statsLock_);
        statistics.decodedFrames = decodedFrames_;
        statistics.decodeLatencyMs = decodeLatencyMs_;
        statistics.decodeFailures = decodeFailures_;
        statistics.lastDecodeStatus = lastDecodeStatus_;
        statistics.hardwareAccelerated = hardwareAccelerated_;
        statistics.sessionsCreated = sessionsCreated_;
        statistics.parameterSetsAdopted = parameterSetsAdopted_;
        statistics.damagedFrames = damagedFrames_;
        statistics.withheldFrames = withheldFrames_;
    }
    auto counters = presenter_->counters();
    statistics.presentedFrames = counters.presentedFrames;
    statistics.displayFailures = counters.displayFailures;
    statistics.usesCompatibilityRenderer = counters.usesCompatibilityRenderer;
    statistics.frameWidth = counters.frameWidth;
    statistics.frameHeight = counters.frameHeight;
    return statistics;
}

uint64_t ZVVideoDecoder::backlog() const {
    uint64_t queued;
    {
        std::lock_guard<std::mutex> guard(statsLock_);
        queued = pendingDecode_.frames.size();
    }
    return (queued & 0xffffffffull) | (presenter_->hasPendingFrame() ? 1ull << 32 : 0);
}

bool ZVVideoDecoder::takeDecodeFailurePending() {
    std::lock_guard<std::mutex> guard(statsLock_);
    bool pending = decodeFailurePending_;
    decodeFailurePending_ = false;
    return pending;
}

void ZVVideoDecoder::shutdown() {
    {
        std::lock_guard<std::mutex> guard(statsLock_);
        shutDown_ = true;
    }
    auto endSession = [this] { invalidateSession(); };
    if (queue_->isCurrent()) {
        endSession();
    } else {
        queue_->sync(endSession);
    }
    presenter_->reset();
    std::lock_guard<std::mutex> guard(statsLock_);
    pendingDecode_.clear();
    pendingDecode_.waitingForKeyframe = false;
    submittedFrames_.clear();
}

}  // namespace corvessa
