#include "RealHostPath.h"

#include <algorithm>
#include <cstdlib>
#include <span>

#include "PrivateXvfb.h"
#include "host/media/ZVScreenEncoder.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "peerlink/ZVVideoFragment.h"
#include "peerlink/ZVVideoParity.h"
#include "platform/Clock.h"
#include "platform/CompressionSession.h"
#include "platform/ScreenCapture.h"

using namespace corvessa;

namespace {

// A frame's key: its time stamp in 100 ns, as the host puts it into the fragments.
uint64_t stampOf(const platform::MediaTime& time) {
    double seconds = time.seconds();
    return seconds > 0 ? uint64_t(seconds * 10000000.0) : 0;
}

double millisecondsBetween(uint64_t from, uint64_t to) { return from && to > from ? double(to - from) / 1e6 : 0; }

}  // namespace

// The X11 capture with a note of when each screen sample reached the encoder's capture queue.
class RealHostPath::StampingCapture : public platform::ScreenCaptureService {
public:
    explicit StampingCapture(std::shared_ptr<Sent> sent) : sent_(std::move(sent)) {}
    std::variant<std::vector<platform::ShareableDisplay>, platform::CaptureError> shareableDisplays() override {
        return inner_->shareableDisplays();
    }
    platform::DisplayInfo displayInfo(uint32_t displayID) override { return inner_->displayInfo(displayID); }
    std::unique_ptr<platform::CaptureStream> makeStream(uint32_t displayID,
                                                        const platform::CaptureConfiguration& configuration,
                                                        std::weak_ptr<platform::CaptureStreamOutput> delegate) override {
        auto stream = inner_->makeStream(displayID, configuration, std::move(delegate));
        return stream ? std::make_unique<Stream>(std::move(stream), sent_) : nullptr;
    }
    void captureScreenshot(uint32_t displayID, const platform::CaptureConfiguration& configuration,
                           ScreenshotCompletion completion) override {
        inner_->captureScreenshot(displayID, configuration, std::move(completion));
    }
    bool hasGPUDevice() const override { return inner_->hasGPUDevice(); }

private:
    class Output : public platform::CaptureStreamOutput {
    public:
        Output(std::weak_ptr<platform::CaptureStreamOutput> target, std::shared_ptr<Sent> sent)
            : target_(std::move(target)), sent_(std::move(sent)) {}
        void streamDidOutputSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample,
                                         platform::StreamOutputType type) override {
            if (sample && sample->image && type == platform::StreamOutputType::screen) {
                const uint64_t now = platform::uptimeNanoseconds();
                std::lock_guard<std::mutex> guard(sent_->lock);
                sent_->moments[stampOf(sample->presentationTime)].queued = now;
            }
            if (auto target = target_.lock()) target->streamDidOutputSampleBuffer(sample, type);
        }
        void streamDidStopWithError(const platform::CaptureError& error) override {
            if (auto target = target_.lock()) target->streamDidStopWithError(error);
        }

    private:
        std::weak_ptr<platform::CaptureStreamOutput> target_;
        std::shared_ptr<Sent> sent_;
    };
    class Stream : public platform::CaptureStream {
    public:
        Stream(std::unique_ptr<platform::CaptureStream> inner, std::shared_ptr<Sent> sent)
            : inner_(std::move(inner)), sent_(std::move(sent)) {}
        std::optional<platform::CaptureError> addStreamOutput(std::weak_ptr<platform::CaptureStreamOutput> output,
                                                              platform::StreamOutputType type,
                                                              std::shared_ptr<platform::DispatchQueue> queue) override {
            auto stamping = std::make_shared<Output>(std::move(output), sent_);
            outputs_.push_back(stamping);
            return inner_->addStreamOutput(stamping, type, std::move(queue));
        }
        std::optional<platform::CaptureError> startCapture() override { return inner_->startCapture(); }
        std::optional<platform::CaptureError> stopCapture() override { return inner_->stopCapture(); }

    private:
        std::unique_ptr<platform::CaptureStream> inner_;
        std::shared_ptr<Sent> sent_;
        std::vector<std::shared_ptr<Output>> outputs_;
    };

    std::shared_ptr<platform::ScreenCaptureService> inner_ = platform::systemScreenCaptureService();
    std::shared_ptr<Sent> sent_;
};

// The system's encoders with a note of when each frame was handed to the encoder and when its
// output came.
class RealHostPath::StampingEncoders : public platform::VideoEncoderFactory {
public:
    explicit StampingEncoders(std::shared_ptr<Sent> sent) : sent_(std::move(sent)) {}
    std::pair<int32_t, std::shared_ptr<platform::CompressionSession>> createSession(
        const platform::CompressionSessionRequest& request, platform::CompressionSession::Output output) override {
        auto stamped = [sent = sent_, output = std::move(output)](uint64_t token, int32_t status, uint32_t flags,
                                                                  std::shared_ptr<platform::SampleBuffer> sample) {
            if (sample) {
                const uint64_t now = platform::uptimeNanoseconds();
                std::lock_guard<std::mutex> guard(sent->lock);
                sent->moments[stampOf(sample->presentationTime)].encoded = now;
            }
            output(token, status, flags, std::move(sample));
        };
        auto [status, session] = platform::systemVideoEncoderFactory()->createSession(request, std::move(stamped));
        if (!session) return {status, nullptr};
        return {status, std::make_shared<Session>(std::move(session), sent_)};
    }

private:
    class Session : public platform::CompressionSession {
    public:
        Session(std::shared_ptr<platform::CompressionSession> inner, std::shared_ptr<Sent> sent)
            : inner_(std::move(inner)), sent_(std::move(sent)) {}
        int32_t setProperty(const std::string& key, const platform::PropertyValue& value) override {
            return inner_->setProperty(key, value);
        }
        int32_t copyProperty(const std::string& key, platform::PropertyValue& value) override {
            return inner_->copyProperty(key, value);
        }
        int32_t prepareToEncodeFrames() override { return inner_->prepareToEncodeFrames(); }
        int32_t encodeFrame(const std::shared_ptr<platform::PixelBuffer>& image, const platform::MediaTime& presentation,
                            bool forceKeyFrame, uint64_t token) override {
            {
                const uint64_t now = platform::uptimeNanoseconds();
                std::lock_guard<std::mutex> guard(sent_->lock);
                sent_->moments[stampOf(presentation)].encodeStarted = now;
            }
            return inner_->encodeFrame(image, presentation, forceKeyFrame, token);
        }
        int32_t completeFrames() override { return inner_->completeFrames(); }
        void invalidate() override { inner_->invalidate(); }

    private:
        std::shared_ptr<platform::CompressionSession> inner_;
        std::shared_ptr<Sent> sent_;
    };
    std::shared_ptr<Sent> sent_;
};

RealHostPath::RealHostPath(std::shared_ptr<ZVSecureDatagramTransport> transport, double roundTripMs, bool hevc) {
    std::weak_ptr<ZVSecureDatagramTransport> weak = transport;
    // Notes each frame's first and last fragment among the datagrams that left.
    auto note = [sent = sent_](uint8_t type, std::span<const ZVByteView> payloads, size_t count) {
        if (type == kVideoParityType) {
            std::lock_guard<std::mutex> guard(sent->lock);
            for (size_t i = 0; i < std::min(count, payloads.size()); ++i) {
                sent->parityBytes += payloads[i].size() - std::min(payloads[i].size(), kVideoParityHeaderBytes);
            }
            return;
        }
        if (type != kVideoFragmentType) return;
        const uint64_t now = platform::uptimeNanoseconds();
        for (size_t i = 0; i < std::min(count, payloads.size()); ++i) {
            auto header = parseVideoFragmentHeader(payloads[i]);
            if (!header) continue;
            std::lock_guard<std::mutex> guard(sent->lock);
            sent->videoBytes += header->length;
            Moments& moments = sent->moments[header->timestamp100ns];
            if (header->index == 0) moments.firstSent = now;
            if (header->index + 1 != header->count) continue;
            const uint64_t stamp = header->timestamp100ns * 100;
            sent->sentAfterMs.push_back(millisecondsBetween(stamp, now));
            sent->toCaptureQueueMs.push_back(millisecondsBetween(stamp, moments.queued));
            sent->toEncoderMs.push_back(millisecondsBetween(moments.queued, moments.encodeStarted));
            sent->encodeMs.push_back(millisecondsBetween(moments.encodeStarted, moments.encoded));
            sent->toFirstFragmentMs.push_back(millisecondsBetween(moments.encoded, moments.firstSent));
            sent->fragmentsMs.push_back(millisecondsBetween(moments.firstSent, now));
            sent->moments.erase(sent->moments.begin(), sent->moments.upper_bound(header->timestamp100ns));
            sent->frames += 1;
            sent->largest = std::max<uint64_t>(sent->largest, header->frameSize);
            if (header->keyFrame) sent->keyFrameBytes.push_back(header->frameSize);
        }
    };
    // The two sends the host application gives its media sender.
    sender_ = std::make_shared<ZVMediaSender>(
        [weak, note](uint8_t type, ZVByteView payload) {
            if (auto link = weak.lock()) link->sendDatagram(type, payload, ZVSendPathMode::preferred, 0, true);
            note(type, std::span<const ZVByteView>(&payload, 1), 1);
        },
        [weak, note](uint8_t type, std::span<const ZVByteView> payloads) {
            ZVBatchSendOutcome outcome{payloads.size(), std::nullopt};
            if (auto link = weak.lock()) outcome = link->sendApplicationDatagrams(type, payloads);
            note(type, payloads, outcome.sent);
            return outcome;
        },
        32);
    ZVScreenEncoder::Settings settings;
    settings.requestedWidth = 1920;
    settings.requestedHeight = 1080;
    settings.frameRate = 60;
    settings.bitrateMbps = 20;
    settings.codec = hevc ? ZVVideoCodec::hevc : ZVVideoCodec::h264;
    ZVScreenEncoderPlatform platform = ZVScreenEncoderPlatform::system();
    platform.capture = std::make_shared<StampingCapture>(sent_);
    platform.encoders = std::make_shared<StampingEncoders>(sent_);
    encoder_ = ZVScreenEncoder::make(settings, sender_, std::make_shared<ZVHostAudioSequence>(), std::move(platform));
    encoder_->start();
    sender_->video().updateDirectPacing(roundTripMs);
    direct_ = sender_->video().pacer().direct;
}

RealHostPath::~RealHostPath() {
    stop();
    sender_->stopVideoWorker(true);
}

void RealHostPath::requestKeyframe(std::optional<uint8_t> reason) { encoder_->requestKeyframe(reason); }

void RealHostPath::stop() { encoder_->stop(); }

void RealHostPath::setParityLoss(double lossFraction) { sender_->video().setParityLoss(lossFraction); }

RealHostPath::Statistics RealHostPath::statistics() {
    Statistics out;
    out.direct = direct_;
    std::lock_guard<std::mutex> guard(sent_->lock);
    out.sent = sent_->frames;
    out.videoBytes = sent_->videoBytes;
    out.parityBytes = sent_->parityBytes;
    out.largestFrameBytes = sent_->largest;
    out.keyFrameBytes = sent_->keyFrameBytes;
    out.sentAfterMs = sent_->sentAfterMs;
    out.toCaptureQueueMs = sent_->toCaptureQueueMs;
    out.toEncoderMs = sent_->toEncoderMs;
    out.encodeMs = sent_->encodeMs;
    out.toFirstFragmentMs = sent_->toFirstFragmentMs;
    out.fragmentsMs = sent_->fragmentsMs;
    return out;
}

const std::string& hostBenchDisplay() {
    static const std::string name = [] {
        const std::string& display = PrivateXvfb::shared().display();
        if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("PULSE_SERVER", "unix:/nonexistent/corvessa-bench", 1);
        return display;
    }();
    return name;
}

std::thread answerKeyframeRequests(ZVSecureDatagramTransport& host, std::atomic<RealHostPath*>& path,
                                   std::atomic<bool>& receiving) {
    return std::thread([&host, &path, &receiving] {
        ZVReceivedDatagram datagram;
        while (receiving) {
            try {
                host.receiveDatagram(datagram);
            } catch (const ZVWireError&) {
                continue;
            }
            if (datagram.type != ZVPacketType::keyframeRequest) continue;
            if (auto* running = path.load()) {
                running->requestKeyframe(datagram.payload.empty() ? std::nullopt
                                                               : std::optional<uint8_t>(datagram.payload[0]));
            }
        }
    });
}
