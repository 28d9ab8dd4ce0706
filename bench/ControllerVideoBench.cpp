// The controller's video path against libavcodec alone, and glass to glass over loopback.
//
// BM_ControllerDecodePresent: 1080p H.264 frames through the controller's decoder, presenter and
//   session window (SDL2, dummy video driver, software renderer) - each iteration one frame, from
//   enqueue until the window has drawn it. BM_RawAvcodecDecode: the same frames through
//   libavcodec alone with the same decoder settings.
// BM_GlassToGlass: 1080p at 60 frames/s for 10 s, from the moment a frame is taken from the
//   in-memory display until the controller's window has drawn it, over two sealed transports on
//   loopback in one process; p50, p99 and frames never drawn. BM_RawEncodeDecode: the same frames
//   through libx264 and libavcodec, no link.
//
// The host side of BM_GlassToGlass is a stand-in (HostPath below: libx264 as the host's software
// encoder is configured, fragments, sealing, a paced send); the host's own capture, scaling,
// encoding and pacing take its place once they exist, behind the same interface.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "client/media/ZVVideoDecoder.h"
#include "client/media/ZVVideoPresenter.h"
#include "client/media/ZVVideoSurfaceView.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVMediaReceiver.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "peerlink/ZVVideoFragment.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/NativeWindow.h"

using namespace corvessa;
using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// The in-memory display: a detailed picture (fine text-like texture over colour gradients) that
// scrolls sideways by 8 pixels a frame, so that every frame changes everywhere, as when a page or
// a video plays full screen. The host encodes it at the session's default 20 Mbit/s.
class SyntheticDisplay {
public:
    SyntheticDisplay()
        : base_(platform::VideoImage::allocate(platform::PixelFormat::i420, 2 * kWidth, kHeight,
                                               platform::ColorMatrix::bt709)) {
        uint32_t noise = 12345;
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < 2 * kWidth; ++x) {
                noise = noise * 1103515245u + 12345u;
                bool glyph = ((x / 6 + y / 11) % 7 < 3) && ((noise >> 16) & 3) != 0 && (y % 22) < 14;
                base_->mutablePlane(0)[y * base_->pitch(0) + x] = uint8_t(glyph ? 30 : 60 + (x / 4 + y / 3) % 160);
            }
        }
        for (int plane = 1; plane <= 2; ++plane) {
            for (int y = 0; y < kHeight / 2; ++y) {
                for (int x = 0; x < kWidth; ++x) {
                    base_->mutablePlane(plane)[y * base_->pitch(plane) + x] =
                        uint8_t(plane == 1 ? 64 + (x / 4) % 128 : 64 + (y / 2 + x / 16) % 128);
                }
            }
        }
    }

    std::shared_ptr<platform::VideoImage> frame(int index) const {
        auto picture = platform::VideoImage::allocate(platform::PixelFormat::i420, kWidth, kHeight,
                                                      platform::ColorMatrix::bt709);
        int shift = (index * 8) % kWidth;
        for (int plane = 0; plane < 3; ++plane) {
            int rows = plane == 0 ? kHeight : kHeight / 2;
            int bytes = plane == 0 ? kWidth : kWidth / 2;
            int offset = plane == 0 ? shift : shift / 2;
            for (int y = 0; y < rows; ++y) {
                std::memcpy(picture->mutablePlane(plane) + y * picture->pitch(plane),
                            base_->plane(plane) + y * base_->pitch(plane) + offset, size_t(bytes));
            }
        }
        return picture;
    }

private:
    std::shared_ptr<platform::VideoImage> base_;
};

// libx264 as the host's software encoder is set up: ultrafast, zero latency, no scene cuts,
// key frames only when asked.
class Encoder {
public:
    Encoder() {
        av_log_set_level(AV_LOG_ERROR);
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec) throw std::runtime_error("libx264 is not available");
        context_ = avcodec_alloc_context3(codec);
        context_->width = kWidth;
        context_->height = kHeight;
        context_->pix_fmt = AV_PIX_FMT_YUV420P;
        context_->time_base = AVRational{1, 60};
        context_->framerate = AVRational{60, 1};
        context_->bit_rate = 20'000'000;
        context_->gop_size = 100000;
        context_->max_b_frames = 0;
        context_->colorspace = AVCOL_SPC_BT709;
        av_opt_set(context_->priv_data, "preset", "ultrafast", 0);
        av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
        av_opt_set_int(context_->priv_data, "forced-idr", 1, 0);
        av_opt_set(context_->priv_data, "x264-params", "scenecut=0:keyint=100000", 0);
        if (avcodec_open2(context_, codec, nullptr) < 0) throw std::runtime_error("libx264 does not open");
        frame_ = av_frame_alloc();
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = kWidth;
        frame_->height = kHeight;
        av_frame_get_buffer(frame_, 0);
        packet_ = av_packet_alloc();
    }
    ~Encoder() {
        avcodec_free_context(&context_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
    }

    ZVEncodedFrame encode(const platform::VideoImage& picture, bool keyFrame) {
        av_frame_make_writable(frame_);
        for (int plane = 0; plane < 3; ++plane) {
            int rows = plane == 0 ? kHeight : kHeight / 2;
            int bytes = plane == 0 ? kWidth : kWidth / 2;
            for (int y = 0; y < rows; ++y) {
                std::memcpy(frame_->data[plane] + y * frame_->linesize[plane], picture.plane(plane) + y * picture.pitch(plane),
                            size_t(bytes));
            }
        }
        frame_->pts = pts_++;
        frame_->pict_type = keyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        ZVEncodedFrame encoded;
        encoded.codec = ZVVideoCodec::h264;
        if (avcodec_send_frame(context_, frame_) < 0) throw std::runtime_error("encode failed");
        while (avcodec_receive_packet(context_, packet_) == 0) {
            encoded.bytes.insert(encoded.bytes.end(), packet_->data, packet_->data + packet_->size);
            encoded.keyFrame = encoded.keyFrame || (packet_->flags & AV_PKT_FLAG_KEY);
            av_packet_unref(packet_);
        }
        return encoded;
    }

private:
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int64_t pts_ = 0;
};

// libavcodec's H.264 decoder with the settings of the controller's decoder session.
class RawDecoder {
public:
    RawDecoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        context_ = avcodec_alloc_context3(codec);
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        context_->thread_type = FF_THREAD_SLICE;
        context_->thread_count = 0;
        context_->err_recognition |= AV_EF_EXPLODE;
        if (avcodec_open2(context_, codec, nullptr) < 0) throw std::runtime_error("h264 decoder does not open");
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~RawDecoder() {
        avcodec_free_context(&context_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
    }
    void decode(const ZVEncodedFrame& encoded) {
        av_new_packet(packet_, int(encoded.bytes.size()));
        std::memcpy(packet_->data, encoded.bytes.data(), encoded.bytes.size());
        if (avcodec_send_packet(context_, packet_) < 0) throw std::runtime_error("decode failed");
        av_packet_unref(packet_);
        bool got = false;
        while (avcodec_receive_frame(context_, frame_) == 0) {
            got = true;
            benchmark::DoNotOptimize(frame_->data[0][0]);
            av_frame_unref(frame_);
        }
        if (!got) throw std::runtime_error("no picture");
    }

private:
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

// 120 frames of the display, encoded once: one IDR frame, then P frames.
const std::vector<ZVEncodedFrame>& clip() {
    static const std::vector<ZVEncodedFrame> frames = [] {
        SyntheticDisplay display;
        Encoder encoder;
        std::vector<ZVEncodedFrame> encoded;
        for (int index = 0; index < 120; ++index) encoded.push_back(encoder.encode(*display.frame(index), index == 0));
        return encoded;
    }();
    return frames;
}

// Between the decoder and the presenter: remembers the time stamp each picture was decoded with,
// so the picture the window draws can be traced back to its frame.
class StampingSink : public ZVVideoFrameSink {
public:
    explicit StampingSink(std::shared_ptr<ZVVideoPresenter> presenter) : presenter_(std::move(presenter)) {}
    void submit(std::shared_ptr<const platform::VideoImage> image, int64_t timestamp100ns,
                std::optional<ZVVideoFrameScope> scope) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stamps_[image.get()] = {image, timestamp100ns};
        }
        presenter_->submit(std::move(image), timestamp100ns, std::move(scope));
    }
    void setCompatibilityRenderer(bool enabled) override { presenter_->setCompatibilityRenderer(enabled); }
    void setMetalRenderer(bool enabled) override { presenter_->setMetalRenderer(enabled); }
    void reset() override { presenter_->reset(); }
    ZVVideoPresenterCounters counters() const override { return presenter_->counters(); }
    bool hasPendingFrame() const override { return presenter_->hasPendingFrame(); }

    // The stamp of a picture; pictures stamped earlier can no longer be drawn and are forgotten.
    std::optional<int64_t> take(const platform::VideoImage* image) {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = stamps_.find(image);
        if (found == stamps_.end()) return std::nullopt;
        int64_t stamp = found->second.second;
        std::erase_if(stamps_, [&](const auto& entry) { return entry.second.second <= stamp; });
        return stamp;
    }

private:
    std::shared_ptr<ZVVideoPresenter> presenter_;
    std::mutex lock_;
    std::map<const platform::VideoImage*, std::pair<std::shared_ptr<const platform::VideoImage>, int64_t>> stamps_;
};

// The controller's side as a session builds it: surface view in the session window (on SDL's
// dummy video driver), presenter and decoder, with the main queue of the window.
class ControllerVideo {
public:
    ControllerVideo() {
        if (!std::getenv("SDL_VIDEODRIVER")) ::setenv("SDL_VIDEODRIVER", "dummy", 1);
        bool opened = false;
        main_->sync([&] { opened = platform::openNativeDisplay(); });
        if (!opened) throw std::runtime_error("no SDL video driver");
        // The size the session window takes for a 1080p stream on a 1920x1080 screen.
        window_ = std::make_shared<platform::Window>(platform::Rect{115, 65, 1690, 950});
        window_->setTitle("Corvessa");
        surface_ = ZVVideoSurfaceView::make(platform::Rect{0, 0, 1690, 950});
        surface_->setWindow(window_);
        window_->setContentView(surface_);
        presenter_ = ZVVideoPresenter::create(surface_, main_);
        presenter_->onFramePresented = [this] { framePresented(); };
        stamps_ = std::make_shared<StampingSink>(presenter_);

        decoder_ = ZVVideoDecoder::create(stamps_, true, nullptr, &platform::uptimeNanoseconds);
        decoder_->onFrameDecoded = [this](int, int) {
            std::lock_guard<std::mutex> guard(lock_);
            decodedAt_ = std::chrono::steady_clock::now();
        };
        main_->sync([&] {
            native_ = platform::NativeWindow::create(window_, main_);
            window_->makeKeyAndOrderFront();
        });
        if (!native_) throw std::runtime_error("no window");
    }
    ~ControllerVideo() {
        decoder_->shutdown();
        main_->sync([&] {
            native_->close();
            platform::closeNativeDisplay();
        });
        main_->shutdown();
    }

    ZVVideoDecoder& decoder() { return *decoder_; }
    // When the decoder last handed a picture on.
    std::chrono::steady_clock::time_point decodedAt() {
        std::lock_guard<std::mutex> guard(lock_);
        return decodedAt_;
    }
    uint64_t presented() {
        std::lock_guard<std::mutex> guard(lock_);
        return presented_;
    }
    // Waits until more than `count` frames were presented and the window has drawn them.
    void waitBeyond(uint64_t count) {
        {
            std::unique_lock<std::mutex> guard(lock_);
            if (!changed_.wait_for(guard, 5s, [&] { return presented_ > count; })) {
                throw std::runtime_error("frame not presented");
            }
        }
        main_->sync([] {});
    }
    // Runs on the main queue after every presented frame has been drawn, with the time stamp of
    // the frame the window shows.
    std::function<void(int64_t timestamp100ns)> onDrawn;

private:
    void framePresented() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ++presented_;
        }
        changed_.notify_all();
        // The window's drawing was queued by the presentation; what runs after it sees it drawn.
        auto shown = surface_->compatibilityLayer.contents ? surface_->compatibilityLayer.contents
                                                           : surface_->displayLayer.contents;
        auto stamp = shown ? stamps_->take(shown.get()) : std::nullopt;
        if (onDrawn && stamp) main_->async([this, stamp] { onDrawn(*stamp); });
    }

    std::shared_ptr<platform::DispatchQueue> main_ = platform::DispatchQueue::serial("bench-main");
    std::shared_ptr<platform::Window> window_;
    std::shared_ptr<ZVVideoSurfaceView> surface_;
    std::shared_ptr<ZVVideoPresenter> presenter_;
    std::shared_ptr<StampingSink> stamps_;
    std::shared_ptr<ZVVideoDecoder> decoder_;
    std::shared_ptr<platform::NativeWindow> native_;
    std::mutex lock_;
    std::condition_variable changed_;
    uint64_t presented_ = 0;
    std::chrono::steady_clock::time_point decodedAt_;
};

double seconds(std::chrono::steady_clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t index = std::min(values.size() - 1, size_t(fraction * double(values.size() - 1) + 0.5));
    return values[index];
}

}  // namespace

static void BM_RawAvcodecDecode(benchmark::State& state) {
    const auto& frames = clip();
    RawDecoder decoder;
    size_t index = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        decoder.decode(frames[index++ % frames.size()]);
        state.SetIterationTime(seconds(std::chrono::steady_clock::now() - start));
    }
    state.counters["frames"] = double(state.iterations());
}
BENCHMARK(BM_RawAvcodecDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(600);

static void BM_ControllerDecodePresent(benchmark::State& state) {
    const auto& frames = clip();
    ControllerVideo controller;
    size_t index = 0;
    double decoding = 0;  // enqueue until the decoder hands the picture on
    double drawing = 0;   // from there until the window has drawn it
    for (auto _ : state) {
        ZVEncodedFrame frame = frames[index % frames.size()];
        frame.id = uint32_t(index + 1);
        uint64_t before = controller.presented();
        auto start = std::chrono::steady_clock::now();
        if (controller.decoder().enqueue(std::move(frame), ZVVideoFrameScope{"bench", 1})) {
            throw std::runtime_error("frame refused");
        }
        controller.waitBeyond(before);
        auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(seconds(end - start));
        decoding += seconds(controller.decodedAt() - start);
        drawing += seconds(end - controller.decodedAt());
        ++index;
    }
    auto statistics = controller.decoder().statistics();
    state.counters["decodeFailures"] = double(statistics.decodeFailures);
    double count = double(state.iterations());
    state.counters["decode_ms"] = decoding / count * 1000;
    state.counters["present_ms"] = drawing / count * 1000;
    state.counters["displayFailures"] = double(statistics.displayFailures);
}
BENCHMARK(BM_ControllerDecodePresent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(600);

namespace {

// Where the host's frames go in: today a stand-in for the host's video path (encoder, key frames
// on request, a paced send of the fragments), sending over the host's sealed transport.
class HostPath {
public:
    explicit HostPath(std::shared_ptr<ZVSecureDatagramTransport> transport) : transport_(std::move(transport)) {}
    void requestKeyFrame() { keyFrameRequested_ = true; }
    void sendFrame(const platform::VideoImage& picture, uint64_t capturedAtNs, bool keyFrame) {
        ZVEncodedFrame frame = encoder_.encode(picture, keyFrame || keyFrameRequested_.exchange(false));
        frame.id = nextID_++;
        frame.timestamp100ns = capturedAtNs / 100;
        // Paced at about 400 Mbit/s in runs of 16 fragments, so a key frame never arrives as one
        // burst larger than a socket buffer.
        constexpr uint32_t kRun = 16;
        constexpr auto kRunInterval = std::chrono::microseconds(360);
        uint32_t count = videoFragmentCount(frame.bytes.size());
        auto next = std::chrono::steady_clock::now();
        for (uint32_t index = 0; index < count; ++index) {
            if (index > 0 && index % kRun == 0) {
                next += kRunInterval;
                std::this_thread::sleep_until(next);
            }
            writeVideoFragment(frame, uint16_t(index), fragment_);
            transport_->sendApplicationDatagram(ZVPacketType::videoFragment, fragment_);
        }
    }

private:
    std::shared_ptr<ZVSecureDatagramTransport> transport_;
    Encoder encoder_;
    ZVBytes fragment_;
    uint32_t nextID_ = 1;
    std::atomic<bool> keyFrameRequested_{false};
};

constexpr int kGlassFrames = 600;  // 10 s at 60 frames/s
constexpr auto kFrameInterval = std::chrono::nanoseconds(1'000'000'000 / 60);

}  // namespace

static void BM_GlassToGlass(benchmark::State& state) {
    SyntheticDisplay display;
    std::vector<double> latencies;
    uint64_t drawn = 0;
    for (auto _ : state) {
        auto key = platform::secureRandomBytes(32);
        auto host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "auto");
        auto controller = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "auto");
        controller->configure("127.0.0.1", host->boundPort(), key, 11);
        host->configure("-", 0, key, 12);

        ControllerVideo video;
        std::mutex lock;
        video.onDrawn = [&](int64_t timestamp100ns) {
            uint64_t now = platform::uptimeNanoseconds();
            std::lock_guard<std::mutex> guard(lock);
            latencies.push_back(double(now - uint64_t(timestamp100ns) * 100) / 1e6);
        };
        // The hello makes the host's transport learn the controller's address.
        controller->sendApplicationDatagram(ZVPacketType::hello, ZVBytes(kHelloPayloadBytes, 0));
        ZVReceivedDatagram hello;
        for (int attempt = 0; attempt < 100; ++attempt) {
            try {
                host->receiveDatagram(hello);
                break;
            } catch (const ZVWireError&) {
            }
        }

        HostPath path(host);
        // The controller's receive loop: open, reassemble, queue for decode, and ask for a key
        // frame (at most every 250 ms) after a loss or a refused frame.
        std::atomic<bool> receiving{true};
        std::thread receiver([&] {
            ZVMediaReceiver reassembly;
            ZVReceivedDatagram datagram;
            uint64_t lastRequest = 0;
            auto requestKeyFrame = [&] {
                uint64_t now = platform::uptimeNanoseconds();
                if (lastRequest != 0 && now - lastRequest < 250'000'000) return;
                lastRequest = now;
                uint8_t reason = 1;
                controller->sendApplicationDatagram(ZVPacketType::keyframeRequest, ZVByteView(&reason, 1));
            };
            while (receiving) {
                try {
                    controller->receiveDatagram(datagram);
                } catch (const ZVWireError&) {
                    continue;
                }
                if (datagram.type != ZVPacketType::videoFragment) continue;
                auto frame = reassembly.receiveFragment(datagram);
                if (!frame) {
                    if (reassembly.takeKeyFrameRequest()) requestKeyFrame();
                    continue;
                }
                if (frame->keyFrame) lastRequest = 0;
                if (video.decoder().enqueue(std::move(*frame), std::nullopt)) {
                    reassembly.discardUntilKeyFrame();
                    requestKeyFrame();
                }
            }
        });
        // The host's receive loop answers key-frame requests.
        std::thread hostReceiver([&] {
            ZVReceivedDatagram datagram;
            while (receiving) {
                try {
                    host->receiveDatagram(datagram);
                } catch (const ZVWireError&) {
                    continue;
                }
                if (datagram.type == ZVPacketType::keyframeRequest) path.requestKeyFrame();
            }
        });
        auto start = std::chrono::steady_clock::now();
        for (int index = 0; index < kGlassFrames; ++index) {
            std::this_thread::sleep_until(start + index * kFrameInterval);
            auto picture = display.frame(index);
            path.sendFrame(*picture, platform::uptimeNanoseconds(), index == 0);
        }
        std::this_thread::sleep_for(500ms);
        receiving = false;
        receiver.join();
        hostReceiver.join();
        std::lock_guard<std::mutex> guard(lock);
        drawn = latencies.size();
    }
    state.counters["p50_ms"] = percentile(latencies, 0.5);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    state.counters["dropped"] = double(kGlassFrames) - double(drawn);
}
BENCHMARK(BM_GlassToGlass)->Iterations(1)->Unit(benchmark::kMillisecond);

static void BM_RawEncodeDecode(benchmark::State& state) {
    SyntheticDisplay display;
    std::vector<double> latencies;
    for (auto _ : state) {
        Encoder encoder;
        RawDecoder decoder;
        auto start = std::chrono::steady_clock::now();
        for (int index = 0; index < kGlassFrames; ++index) {
            std::this_thread::sleep_until(start + index * kFrameInterval);
            auto picture = display.frame(index);
            auto captured = std::chrono::steady_clock::now();
            decoder.decode(encoder.encode(*picture, index == 0));
            latencies.push_back(seconds(std::chrono::steady_clock::now() - captured) * 1000);
        }
    }
    state.counters["p50_ms"] = percentile(latencies, 0.5);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
}
BENCHMARK(BM_RawEncodeDecode)->Iterations(1)->Unit(benchmark::kMillisecond);

