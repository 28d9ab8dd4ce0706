// The screen encoder's whole video path with a synthetic display and a synthetic compression
// session, on a simulated clock: captured frames pass the cadence and the latest-frame mailbox,
// are encoded under keyframe and bitrate control, and leave through the real video worker as
// type-32 fragments; encode times leave as type-34 datagrams.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/EventLine.h"
#include "host/media/ZVScreenEncoder.h"
#include "peerlink/ZVMediaReceiver.h"
#include "peerlink/ZVVideoFragment.h"
#include "peerlink/ZVWireError.h"
#include "support/FakeClock.h"

using namespace corvessa;
using namespace std::chrono_literals;
using nlohmann::json;
namespace PixelFormat = platform::PixelFormat;
using platform::MediaTime;
using platform::SampleBuffer;

namespace {

const std::vector<uint8_t> kSPS = {0x67, 0x42, 0xC0, 0x1F};
const std::vector<uint8_t> kPPS = {0x68, 0xCE, 0x3C, 0x80};

// Everything the encoder writes to standard output, as JSON documents.
class EventCapture {
public:
    EventCapture() {
        setStandardOutputSinkForTesting([this](std::string_view text) {
            std::lock_guard<std::mutex> guard(lock_);
            std::string line(text);
            if (line.rfind("ZV_EVENT ", 0) == 0) events_.push_back(json::parse(line.substr(9)));
        });
    }
    ~EventCapture() { setStandardOutputSinkForTesting(nullptr); }
    std::vector<json> named(const std::string& name) {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<json> found;
        for (const auto& event : events_) {
            if (event.value("event", "") == name || event.value("error", "") == name) found.push_back(event);
        }
        return found;
    }

private:
    std::mutex lock_;
    std::vector<json> events_;
};

// A compression session that answers every frame at once: one NAL unit of a fixed size
// (IDR for a keyframe), length-prefixed, parameter sets in the format description.
struct SyntheticEncoder : platform::VideoEncoderFactory {
    struct Session : platform::CompressionSession {
        SyntheticEncoder& owner;
        Output output;
        std::shared_ptr<platform::VideoFormatDescription> format = std::make_shared<platform::VideoFormatDescription>();
        Session(SyntheticEncoder& owner, Output output) : owner(owner), output(std::move(output)) {
            format->parameterSets = {kSPS, kPPS};
        }
        int32_t setProperty(const std::string& key, const platform::PropertyValue& value) override {
            std::lock_guard<std::mutex> guard(owner.lock);
            owner.properties[key] = value;
            return 0;
        }
        int32_t copyProperty(const std::string& key, platform::PropertyValue& value) override {
            std::lock_guard<std::mutex> guard(owner.lock);
            auto found = owner.properties.find(key);
            if (found == owner.properties.end()) return platform::CompressionStatus::propertyNotSupported;
            value = found->second;
            return 0;
        }
        int32_t prepareToEncodeFrames() override { return 0; }
        int32_t encodeFrame(const std::shared_ptr<platform::PixelBuffer>& image, const MediaTime& pts, bool force,
                            uint64_t token) override {
            {
                std::unique_lock<std::mutex> guard(owner.lock);
                owner.encoded.push_back({pts, force, image->width()});
                owner.changed.notify_all();
                owner.changed.wait(guard, [&] { return !owner.hold; });
            }
            owner.clock.advance(owner.encodeNanoseconds);
            size_t size = force ? owner.keySize : owner.deltaSize;
            // One length-prefixed unit of `size` bytes: its big-endian length, its type, then filler.
            std::vector<uint8_t> data{uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size),
                                      uint8_t(force ? 0x65 : 0x41)};
            data.resize(4 + size, 0x11);
            auto sample = std::make_shared<SampleBuffer>();
            sample->presentationTime = pts;
            sample->videoFormat = format;
            sample->data = std::make_shared<platform::BlockBuffer>(std::move(data));
            sample->attachments = std::vector<platform::SampleAttachments>{{{platform::SampleAttachmentKey::notSync, !force}}};
            output(token, 0, 0, sample);
            return 0;
        }
        int32_t completeFrames() override { return 0; }
        void invalidate() override {
            std::lock_guard<std::mutex> guard(owner.lock);
            ++owner.invalidated;
        }
    };
    struct Encoded {
        MediaTime pts;
        bool forced;
        int64_t width;
    };

    explicit SyntheticEncoder(corvessa::testing::FakeClock& clock) : clock(clock) {}
    std::pair<int32_t, std::shared_ptr<platform::CompressionSession>> createSession(
        const platform::CompressionSessionRequest& request, platform::CompressionSession::Output output) override {
        std::lock_guard<std::mutex> guard(lock);
        requests.push_back(request);
        if (request.requireHardwareEncoder) return {platform::CompressionStatus::couldNotFindVideoEncoder, nullptr};
        return {0, std::make_shared<Session>(*this, std::move(output))};
    }

    corvessa::testing::FakeClock& clock;
    std::mutex lock;
    std::condition_variable changed;
    bool hold = false;
    std::vector<platform::CompressionSessionRequest> requests;
    std::map<std::string, platform::PropertyValue> properties;
    std::vector<Encoded> encoded;
    int invalidated = 0;
    uint64_t encodeNanoseconds = 5'000'000;
    size_t keySize = 3000;
    size_t deltaSize = 1500;
};

// One display of 1280x720 points whose stream delivers what the test pushes.
struct SyntheticDisplay : platform::ScreenCaptureService {
    struct Stream : platform::CaptureStream {
        SyntheticDisplay& owner;
        explicit Stream(SyntheticDisplay& owner) : owner(owner) {}
        std::optional<platform::CaptureError> addStreamOutput(std::weak_ptr<platform::CaptureStreamOutput> output,
                                                              platform::StreamOutputType type,
                                                              std::shared_ptr<platform::DispatchQueue> queue) override {
            if (type == platform::StreamOutputType::screen) {
                std::lock_guard<std::mutex> guard(owner.lock);
                owner.output = std::move(output);
                owner.queue = std::move(queue);
            }
            return std::nullopt;
        }
        std::optional<platform::CaptureError> startCapture() override {
            std::lock_guard<std::mutex> guard(owner.lock);
            if (owner.vanishOnStart) {
                owner.gone = true;
                return platform::CaptureError{-3815, "display not found"};
            }
            if (owner.refuseFormats.count(owner.lastConfiguration.pixelFormat)) {
                return platform::CaptureError{-3801, "refused"};
            }
            return std::nullopt;
        }
        std::optional<platform::CaptureError> stopCapture() override { return std::nullopt; }
    };

    std::variant<std::vector<platform::ShareableDisplay>, platform::CaptureError> shareableDisplays() override {
        std::lock_guard<std::mutex> guard(lock);
        if (gone) return std::vector<platform::ShareableDisplay>{};
        return std::vector<platform::ShareableDisplay>{{7, 1280, 720}};
    }
    platform::DisplayInfo displayInfo(uint32_t) override {
        platform::DisplayInfo info;
        info.modePixelWidth = 1280;
        info.modePixelHeight = 720;
        info.refreshRate = 59.94;
        info.bounds = {0, 0, 1280, 720};
        info.isMain = true;
        info.colorSpace = platform::ColorSpace::sRGB();
        return info;
    }
    std::unique_ptr<platform::CaptureStream> makeStream(uint32_t, const platform::CaptureConfiguration& configuration,
                                                        std::weak_ptr<platform::CaptureStreamOutput>) override {
        std::lock_guard<std::mutex> guard(lock);
        lastConfiguration = configuration;
        configurations.push_back(configuration);
        return std::make_unique<Stream>(*this);
    }
    void captureScreenshot(uint32_t, const platform::CaptureConfiguration& configuration,
                           ScreenshotCompletion completion) override {
        auto sample = frame(configuration.pixelFormat, configuration.width, configuration.height, MediaTime::zero());
        completion(sample, std::nullopt);
    }

    static std::shared_ptr<SampleBuffer> frame(uint32_t format, int64_t width, int64_t height, MediaTime pts) {
        auto sample = std::make_shared<SampleBuffer>();
        sample->image = platform::PixelBuffer::create(format, width, height);
        sample->presentationTime = pts;
        sample->attachments = std::vector<platform::SampleAttachments>{
            {{platform::SampleAttachmentKey::frameStatus, int64_t(0)},
             {platform::SampleAttachmentKey::frameContentRect, platform::Rect{0, 0, 1280, 720}},
             {platform::SampleAttachmentKey::frameScaleFactor, 1.0}}};
        return sample;
    }

    // Delivers a frame of the configured format and size at the given time (ns).
    void push(uint64_t nanoseconds) {
        std::shared_ptr<platform::DispatchQueue> target;
        std::weak_ptr<platform::CaptureStreamOutput> to;
        platform::CaptureConfiguration configuration;
        {
            std::lock_guard<std::mutex> guard(lock);
            target = queue;
            to = output;
            configuration = lastConfiguration;
        }
        auto sample = frame(configuration.pixelFormat, configuration.width, configuration.height,
                            MediaTime::fromNanoseconds(nanoseconds));
        target->async([to, sample] {
            if (auto o = to.lock()) o->streamDidOutputSampleBuffer(sample, platform::StreamOutputType::screen);
        });
    }

    // Returns once every frame pushed so far has reached the encoder's output callback.
    void drain() {
        std::shared_ptr<platform::DispatchQueue> target;
        {
            std::lock_guard<std::mutex> guard(lock);
            target = queue;
        }
        target->sync([] {});
    }

    std::mutex lock;
    std::set<uint32_t> refuseFormats;
    bool vanishOnStart = false;  // the stream fails to start and the display is no longer listed
    bool gone = false;
    platform::CaptureConfiguration lastConfiguration;
    std::vector<platform::CaptureConfiguration> configurations;
    std::weak_ptr<platform::CaptureStreamOutput> output;
    std::shared_ptr<platform::DispatchQueue> queue;
};

struct Datagram {
    uint8_t type;
    ZVBytes payload;
};

struct Pipeline {
    corvessa::testing::FakeClock clock{1'000'000'000'000};
    EventCapture events;
    std::shared_ptr<SyntheticDisplay> display = std::make_shared<SyntheticDisplay>();
    std::shared_ptr<SyntheticEncoder> encoders = std::make_shared<SyntheticEncoder>(clock);
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Datagram> datagrams;
    std::shared_ptr<ZVMediaSender> sender;
    std::shared_ptr<ZVScreenEncoder> encoder;

    explicit Pipeline(ZVScreenEncoder::Settings settings = defaults()) {
        ZVMediaSender::Options options;
        options.nowMs = [this] { return double(clock.now()) / 1e6; };
        options.pacingWait = [this](double ms) { clock.advance(uint64_t(ms * 1e6) + 1); };
        sender = std::make_shared<ZVMediaSender>(
            [this](uint8_t type, ZVByteView payload) {
                std::lock_guard<std::mutex> guard(lock);
                datagrams.push_back({type, ZVBytes(payload.begin(), payload.end())});
                changed.notify_all();
            },
            32, options);
        ZVScreenEncoderPlatform platform{display, encoders, clock.fn()};
        encoder = ZVScreenEncoder::make(settings, sender, std::make_shared<ZVHostAudioSequence>(), platform);
    }
    ~Pipeline() {
        if (encoder) encoder->stop();
    }
    static ZVScreenEncoder::Settings defaults() {
        ZVScreenEncoder::Settings settings;
        settings.requestedWidth = 1280;
        settings.requestedHeight = 720;
        settings.frameRate = 30;
        settings.bitrateMbps = 10;
        return settings;
    }

    // The frames reassembled from the type-32 datagrams so far.
    std::vector<ZVEncodedFrame> frames() {
        ZVMediaReceiver receiver;
        std::vector<ZVEncodedFrame> out;
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& d : datagrams) {
            if (d.type != kVideoFragmentType) continue;
            if (auto frame = receiver.receiveFragment(ZVByteView(d.payload.data(), d.payload.size()))) out.push_back(*frame);
        }
        return out;
    }
    size_t count(uint8_t type) {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (const auto& d : datagrams) n += d.type == type;
        return n;
    }
    bool waitForFrames(size_t n) {
        for (int i = 0; i < 4000; ++i) {
            if (frames().size() >= n && encoder->pendingNetworkFrames() == 0) return true;
            std::unique_lock<std::mutex> guard(lock);
            changed.wait_for(guard, 5ms);
        }
        return false;
    }
    // Pushes one frame 1/30 s after the previous and waits until it has been sent.
    void sendFrame() {
        size_t before = frames().size();
        clock.advance(33'333'334);
        display->push(clock.now());
        ASSERT_TRUE(waitForFrames(before + 1));
    }
};

std::vector<uint8_t> annexB(std::initializer_list<std::vector<uint8_t>> units) {
    std::vector<uint8_t> out;
    for (const auto& unit : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

}  // namespace

TEST(ScreenEncoderPipeline, FramesBecomePacedFragmentsWithKeyframesOnlyWhenDue) {
    Pipeline p;
    p.encoder->start();
    EXPECT_EQ(p.encoder->actualWidth(), 1280);
    EXPECT_EQ(p.encoder->captureFormat(), "nv12");
    EXPECT_EQ(p.encoder->encoderBackend(), "software");
    // Without a GPU the stream runs at twice the rate and the cadence keeps one in two.
    EXPECT_EQ(p.display->lastConfiguration.minimumFrameInterval, MediaTime::make(1, 60));
    EXPECT_EQ(p.display->lastConfiguration.width, 1280);
    auto configuration = p.events.named("video-encoder-configuration");
    ASSERT_EQ(configuration.size(), 1u);
    EXPECT_EQ(configuration[0]["attempts"].size(), 2u);
    EXPECT_EQ(configuration[0]["attempts"][0]["stage"], "create");
    EXPECT_EQ(configuration[0]["attempts"][0]["status"], -12908);
    EXPECT_EQ(configuration[0]["attempts"][1]["stage"], "ready");
    EXPECT_EQ(configuration[0]["propertyValues"]["MaxKeyFrameInterval"], "2147483647");
    EXPECT_EQ(configuration[0]["propertyValues"]["AverageBitRate"], "10000000");

    for (int i = 0; i < 8; ++i) p.sendFrame();
    auto frames = p.frames();
    ASSERT_EQ(frames.size(), 8u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].id, i + 1);
        EXPECT_EQ(frames[i].codec, ZVVideoCodec::h264);
        EXPECT_EQ(frames[i].keyFrame, i == 0) << i;
    }
    // The keyframe carries the parameter sets first; a delta frame starts with its own unit.
    std::vector<uint8_t> keyPrefix = annexB({kSPS, kPPS});
    keyPrefix.insert(keyPrefix.end(), {0, 0, 0, 1, 0x65});
    EXPECT_TRUE(std::equal(keyPrefix.begin(), keyPrefix.end(), frames[0].bytes.begin()));
    EXPECT_EQ(frames[0].bytes.size(), keyPrefix.size() - 1 + 3000);
    EXPECT_EQ(std::vector<uint8_t>(frames[1].bytes.begin(), frames[1].bytes.begin() + 5),
              (std::vector<uint8_t>{0, 0, 0, 1, 0x41}));
    // Timestamps are the presentation times in 100 ns.
    {
        std::lock_guard<std::mutex> guard(p.encoders->lock);
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].timestamp100ns, uint64_t(p.encoders->encoded[i].pts.seconds() * 1e7));
        }
    }

    // A controller request right away is honoured 500 ms after the last keyframe; once the
    // controller announced repair, only one refresh period (1 s) after it: the session took the
    // intra refresh.
    auto keyframeGap = [&](size_t count) {
        p.encoder->requestKeyframe(uint8_t(1));
        for (size_t i = 0; i < count; ++i) p.sendFrame();
        frames = p.frames();
        std::vector<size_t> keys;
        for (size_t i = 0; i < frames.size(); ++i) {
            if (frames[i].keyFrame) keys.push_back(i);
        }
        std::lock_guard<std::mutex> guard(p.encoders->lock);
        return p.encoders->encoded[keys.back()].pts.seconds() - p.encoders->encoded[keys[keys.size() - 2]].pts.seconds();
    };
    double gap = keyframeGap(20);
    EXPECT_GE(gap, 0.5);
    EXPECT_LT(gap, 0.5 + 2.0 / 30);
    p.encoder->setRepairAnnounced();
    gap = keyframeGap(40);
    EXPECT_GE(gap, 1.0);
    EXPECT_LT(gap, 1.0 + 2.0 / 30);
    // With a round trip known, a request right after a keyframe left may predate it: stale.
    {
        std::lock_guard<std::mutex> guard(p.encoder->lock());
        p.encoder->keyframeStateLocked().requestRTTMs = 100;
        p.encoder->keyframeStateLocked().smoothedRTTMs = 100;
        p.encoder->keyframeStateLocked().priorityPending = true;
    }
    p.sendFrame();
    EXPECT_TRUE(p.frames().back().keyFrame);
    p.encoder->requestKeyframe(uint8_t(3));
    for (int i = 0; i < 3; ++i) p.sendFrame();
    frames = p.frames();
    EXPECT_FALSE(frames.back().keyFrame);

    // Encode times leave as type-34 datagrams, at most one per second of (simulated) time.
    size_t reports = p.count(34);
    EXPECT_GE(reports, 1u);
    EXPECT_LE(reports, 3u);  // about 2.6 s have passed
    {
        std::lock_guard<std::mutex> guard(p.lock);
        for (const auto& d : p.datagrams) {
            if (d.type != 34) continue;
            ASSERT_EQ(d.payload.size(), 4u);
            float ms;
            std::memcpy(&ms, d.payload.data(), 4);
            EXPECT_FLOAT_EQ(ms, 5.0f);
        }
    }
    // The encoder's own once-a-second report (on the real clock) may have taken part of the
    // counts already, or be taking them right now: the reports together hold every count once.
    p.encoder->reportVideoSend();
    const std::map<std::string, int> expected = {{"requestsLoss", 2},     {"requestsBacklog", 1}, {"requestsHonoured", 2},
                                                 {"requestsStale", 1},    {"requestsOther", 0},   {"requestsDecoder", 0},
                                                 {"frames", 72},          {"idrFrames", 4}};
    auto totals = [&] {
        std::map<std::string, int> sums;
        for (const auto& report : p.events.named("video-send")) {
            for (const auto& [field, value] : expected) sums[field] += report[field].get<int>();
        }
        return sums;
    };
    for (int i = 0; i < 4000 && totals() != expected; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(totals(), expected);
    auto send = p.events.named("video-send");
    ASSERT_FALSE(send.empty());
    for (const auto& report : send) {
        EXPECT_EQ(report["targetBitrate"], 10000000);
        EXPECT_EQ(report["mode"], "paced");
    }
    EXPECT_EQ(p.events.named("video-send-first").size(), 1u);
}

TEST(ScreenEncoderPipeline, MailboxKeepsTheNewestWhileTheEncoderIsBusy) {
    Pipeline p;
    p.encoder->start();
    p.sendFrame();
    // Hold the encoder inside the next frame, offer three more: only the last is encoded.
    {
        std::lock_guard<std::mutex> guard(p.encoders->lock);
        p.encoders->hold = true;
    }
    p.clock.advance(33'333'334);
    p.display->push(p.clock.now());
    {
        std::unique_lock<std::mutex> guard(p.encoders->lock);
        ASSERT_TRUE(p.encoders->changed.wait_for(guard, 20s, [&] { return p.encoders->encoded.size() == 2; }));
    }
    std::vector<uint64_t> offered;
    for (int i = 0; i < 3; ++i) {
        p.clock.advance(33'333'334);
        offered.push_back(p.clock.now());
        p.display->push(p.clock.now());
    }
    // All three must have been offered before the encoder is let go, or the mailbox may still fill.
    p.display->drain();
    ASSERT_TRUE(p.encoder->hasPendingFrame());
    p.encoder->reportStageCounts();
    {
        std::lock_guard<std::mutex> guard(p.encoders->lock);
        p.encoders->hold = false;
    }
    p.encoders->changed.notify_all();
    ASSERT_TRUE(p.waitForFrames(3));
    {
        std::lock_guard<std::mutex> guard(p.encoders->lock);
        ASSERT_EQ(p.encoders->encoded.size(), 3u);
        EXPECT_EQ(p.encoders->encoded[2].pts, MediaTime::fromNanoseconds(offered.back()));
    }
    p.encoder->reportStageCounts();
    // The counts only grow; the encoder's own once-a-second report may come last, and one it
    // read before the frames were sent may still be on its way.
    json counts;
    for (int i = 0; i < 4000; ++i) {
        counts = p.events.named("video-stage-counts").back();
        if (counts["sent"] == 3) break;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(counts["callbacks"], 5);
    EXPECT_EQ(counts["complete"], 5);
    EXPECT_EQ(counts["rejected"], 2);
    EXPECT_EQ(counts["captured"], 3);
    EXPECT_EQ(counts["sent"], 3);
}

TEST(ScreenEncoderPipeline, BitrateChangesReachTheRunningSessionWithoutARestart) {
    Pipeline p;
    p.encoder->start();
    p.sendFrame();
    EXPECT_TRUE(p.encoder->setBitrate(5000));
    {
        std::lock_guard<std::mutex> guard(p.encoders->lock);
        EXPECT_EQ(p.encoders->requests.size(), 2u);  // the hardware attempt and the session
        EXPECT_EQ(std::get<int64_t>(p.encoders->properties["AverageBitRate"]), 800000000);
    }
    EXPECT_DOUBLE_EQ(p.sender->video().pacer().bytesPerMs, 800000000 * 2.5 / 8000);
    EXPECT_TRUE(p.encoder->setBitrate(0));
    EXPECT_DOUBLE_EQ(p.sender->video().pacer().bytesPerMs, 1000000 * 2.5 / 8000);
    p.sendFrame();
    EXPECT_EQ(p.frames().size(), 2u);
    p.encoder->stop();
    EXPECT_FALSE(p.encoder->setBitrate(10));
    {
        std::lock_guard<std::mutex> guard(p.encoders->lock);
        EXPECT_EQ(p.encoders->invalidated, 1);
    }
    // A stopped encoder sends nothing more.
    p.clock.advance(33'333'334);
    p.display->push(p.clock.now());
    p.encoder->reportStageCounts();
    EXPECT_EQ(p.frames().size(), 2u);
}

TEST(ScreenEncoderPipeline, ResumeTakesOneFreshFrameAsAKeyframe) {
    Pipeline p;
    p.encoder->start();
    p.sendFrame();
    p.sendFrame();
    // The controller pauses and resumes the video right after the first keyframe: the host asks
    // for a fresh frame once the gate opens, 500 ms after that keyframe, and sends nothing before.
    p.sender->video().setPaused(true);
    p.encoder->cancelResumeFrame();
    p.sender->video().setPaused(false);
    p.encoder->resumeVideo();
    EXPECT_EQ(p.frames().size(), 2u);
    p.clock.advance(500'000'000);
    ASSERT_TRUE(p.waitForFrames(3));
    auto frames = p.frames();
    EXPECT_TRUE(frames[2].keyFrame);
    MediaTime resumed;
    {
        std::lock_guard<std::mutex> guard(p.encoders->lock);
        ASSERT_EQ(p.encoders->encoded.size(), 3u);
        resumed = p.encoders->encoded[2].pts;
        EXPECT_TRUE(p.encoders->encoded[2].forced);
        // After the last submitted frame by the time since its submission.
        EXPECT_TRUE(compare(resumed, p.encoders->encoded[1].pts) > 0);
    }
    // A captured frame not later than the resume frame is dropped; a later one goes.
    p.display->push(uint64_t(resumed.value) - 1);
    p.clock.advance(100'000'000);
    p.display->push(p.clock.now());
    ASSERT_TRUE(p.waitForFrames(4));
    {
        std::lock_guard<std::mutex> guard(p.encoders->lock);
        EXPECT_EQ(p.encoders->encoded.size(), 4u);
        EXPECT_FALSE(p.encoders->encoded[3].forced);
    }
}

TEST(ScreenEncoderPipeline, StartFallbacksAndRefusedSizes) {
    {
        // NV12 refused: BGRA at the display's native size, scaled in software to 640x360.
        auto settings = Pipeline::defaults();
        settings.requestedWidth = 641;
        settings.requestedHeight = 361;
        Pipeline p(settings);
        p.display->refuseFormats = {PixelFormat::nv12VideoRange};
        p.encoder->start();
        EXPECT_EQ(p.encoder->captureFormat(), "bgra");
        EXPECT_EQ(p.encoder->actualWidth(), 640);
        EXPECT_EQ(p.encoder->actualHeight(), 360);
        EXPECT_EQ(p.display->lastConfiguration.width, 1280);
        EXPECT_EQ(p.events.named("capture-start-failed").size(), 1u);
        p.sendFrame();
        std::lock_guard<std::mutex> guard(p.encoders->lock);
        EXPECT_EQ(p.encoders->encoded.back().width, 640);
        EXPECT_EQ(p.encoders->requests.back().pixelFormat, PixelFormat::bgra);
    }
    {
        Pipeline p;
        p.display->refuseFormats = {PixelFormat::nv12VideoRange, PixelFormat::bgra};
        try {
            p.encoder->start();
            FAIL();
        } catch (const ZVWireError& error) {
            EXPECT_EQ(error.text(), "start_capture:nv12+audio=true:refused;bgra+audio=true:refused;"
                                    "nv12+audio=false:refused;bgra+audio=false:refused");
        }
        // The display refused every format: nothing blames the sound.
        EXPECT_EQ(p.events.named("audio_capture_unavailable").size(), 0u);
    }
    {
        // The display was listed but went away before its capture started (an X server that
        // came up and went down again): the start waits for a display, it is not a final failure.
        Pipeline p;
        p.display->vanishOnStart = true;
        try {
            p.encoder->start();
            FAIL();
        } catch (const ZVWireError& error) {
            EXPECT_EQ(error.text(), "no_display");
        }
    }
    struct Case {
        int64_t width, height;
        std::string outcome;  // the size, or the start error
    };
    const Case cases[] = {{0, 0, "1280x720"},      {1513, 981, "1512x980"},         {1, 720, "invalid_requested_size"},
                          {640, 1, "invalid_requested_size"}, {100000, 100000, "2560x1440"}, {2, 2, "2x2"}};
    for (const auto& c : cases) {
        auto settings = Pipeline::defaults();
        settings.requestedWidth = c.width;
        settings.requestedHeight = c.height;
        Pipeline p(settings);
        try {
            p.encoder->start();
            EXPECT_EQ(std::to_string(p.encoder->actualWidth()) + "x" + std::to_string(p.encoder->actualHeight()), c.outcome);
        } catch (const ZVWireError& error) {
            EXPECT_EQ(error.text(), c.outcome);
        }
    }
}

TEST(ScreenEncoderPipeline, CadenceThatComesBackSlowlyAsksForANewEncoderOnce) {
    auto settings = Pipeline::defaults();
    settings.frameRate = 60;
    Pipeline p(settings);
    p.encoders->encodeNanoseconds = 30'000'000;  // 30 ms per frame: at least 1500 / 60 ms
    int calls = 0;
    {
        std::lock_guard<std::mutex> guard(p.encoder->lock());
        p.encoder->captureWakeRecoveryHandler = [&calls] { ++calls; };
    }
    p.encoder->start();
    // Three seconds without frames (the display slept): the cadence is low.
    for (int i = 0; i < 4; ++i) {
        p.clock.advance(1'000'000'000);
        p.encoder->monitorCaptureCadence();
    }
    EXPECT_TRUE(p.events.named("capture-wake-recovery").empty());
    // Then frames at about 33 a second: more than half the rate but under 85 % of it.
    for (size_t i = 0; i < 45; ++i) {
        p.display->push(p.clock.now());
        ASSERT_TRUE(p.waitForFrames(i + 1));
    }
    p.clock.advance(1'000'000);
    p.encoder->monitorCaptureCadence();
    EXPECT_EQ(calls, 1);
    auto recovery = p.events.named("capture-wake-recovery");
    ASSERT_EQ(recovery.size(), 1u);
    EXPECT_EQ(recovery[0]["configuredFPS"], 60);
    EXPECT_NEAR(recovery[0]["encodeMs"].get<double>(), 30.0, 1e-9);
    EXPECT_GE(recovery[0]["observedFPS"].get<double>(), 30.0);
    EXPECT_LT(recovery[0]["observedFPS"].get<double>(), 51.0);
}
