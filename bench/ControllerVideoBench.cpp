// The controller's video path against libavcodec alone, and glass to glass over loopback.
//
// BM_ControllerDecodePresent: 1080p H.264 frames through the controller's decoder, presenter and
//   session window (SDL2, dummy video driver, software renderer) - each iteration one frame, from
//   enqueue until the window has drawn it, one frame every 1/60 s. BM_RawAvcodecDecode: the same
//   frames through libavcodec alone (RawDecoder: the controller's settings, but on slice threads).
//   BM_RawDecodePresent: the limit of the first, the same frames in one thread at the same
//   cadence, decoded by RawDecoder and shown by RawPresenter: the window's own method (planes scaled by
//   libswscale, converted by libyuv straight into the window surface) with nothing around it.
//   The two run together, frame by frame interleaved in one process (runDecodePresentPair), and
//   each reports both chains' mean and median frame and their ratio from that one run.
//   BM_DecoderSessionDecode: the controller's decoder session alone on the calling thread at the
//   same cadence, the share of BM_ControllerDecodePresent's decode_ms that is libavcodec with the
//   controller's settings; the rest of decode_ms is the hand-off to the decode queue and back.
// BM_GlassToGlass: 1080p at 60 frames/s for 10 s through the real host: moving content on a
//   private Xvfb, the host's capture, conversion, screen encoder and video worker (direct pacing,
//   as the host chooses on a loopback round trip), two sealed transports on loopback, the
//   controller's reassembly, decoder, presenter and window, in one process; from the moment a
//   frame is stamped (grabbed and converted) until the controller's window has drawn it; p50,
//   p99 and frames sent but never drawn. Beside them, what a burst ran into: the datagrams the
//   kernel dropped at the controller's socket for want of room (socketDrops), the receive
//   buffer it granted (receiveBufferBytes, from getsockopt) against net.core.rmem_max, and the
//   keyframe sizes; and where the host's share went, stage by stage. Once with the controller's
//   socket as the transport sizes it, once with the buffer an unprivileged controller gets.
//   The raw chain below runs right before and right after each, and ratioP50 is the p50 over
//   the mean of theirs (rawP50_ms; rawSpread is how far the two differ).
// BM_RawGlassToGlass: the limit of BM_GlassToGlass, the same stages as a plain program in one
//   thread: XShm grab and libyuv conversion to NV12 (the host's), then from the same clock point
//   libx264 with the host's encoder settings, RawDecoder and RawPresenter; p50 and p99 of the
//   frames drawn. No network, no thread hand-offs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <SDL2/SDL.h>
#include <sys/socket.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <libyuv.h>
#include <sys/ipc.h>
#include <sys/shm.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "KeyframeRequester.h"
#include "RealHostPath.h"
#include "UdpSocketCounters.h"
#include "client/media/ZVVideoDecoder.h"
#include "client/media/ZVVideoPresenter.h"
#include "client/media/ZVVideoSurfaceView.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVMediaReceiver.h"
#include "peerlink/ZVNALUnits.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "peerlink/ZVVideoFragment.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/NativeWindow.h"
#include "platform/VideoDecoderSession.h"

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

// libx264 with the host's software encoder's settings (platform/LibavVideoEncoder): ultrafast,
// zero latency, no scene cuts, key frames only when asked, the encoder's own intra refresh over a
// second, the rate capped at the bitrate over a two-frame buffer, parameter sets kept apart (sent
// before each keyframe), up to four threads.
// The input is NV12 as the host's capture converts to, or I420.
class Encoder {
public:
    explicit Encoder(AVPixelFormat format = AV_PIX_FMT_YUV420P) {
        av_log_set_level(AV_LOG_ERROR);
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec) throw std::runtime_error("libx264 is not available");
        context_ = avcodec_alloc_context3(codec);
        context_->width = kWidth;
        context_->height = kHeight;
        context_->pix_fmt = format;
        context_->time_base = AVRational{1, 60};
        context_->framerate = AVRational{60, 1};
        context_->bit_rate = 20'000'000;
        context_->rc_max_rate = 20'000'000;
        context_->rc_buffer_size = 20'000'000 * 2 / 60;
        context_->gop_size = -1;
        context_->max_b_frames = 0;
        context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        context_->colorspace = AVCOL_SPC_SMPTE170M;
        context_->color_primaries = AVCOL_PRI_BT709;
        context_->color_trc = AVCOL_TRC_BT709;
        context_->color_range = AVCOL_RANGE_MPEG;
        context_->thread_count = int(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
        av_opt_set(context_->priv_data, "preset", "ultrafast", 0);
        av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
        av_opt_set_int(context_->priv_data, "forced-idr", 1, 0);
        av_opt_set(context_->priv_data, "x264-params", "keyint=60:intra-refresh=1:scenecut=0:open-gop=0:bframes=0", 0);
        if (avcodec_open2(context_, codec, nullptr) < 0) throw std::runtime_error("libx264 does not open");
        frame_ = av_frame_alloc();
        frame_->format = format;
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

    // An I420 picture into an I420 encoder.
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
        return encodeFrame(keyFrame);
    }
    // The encoder's own input picture, to be filled before `encodeFrame`.
    AVFrame* input() {
        av_frame_make_writable(frame_);
        return frame_;
    }
    ZVEncodedFrame encodeFrame(bool keyFrame) {
        frame_->pts = pts_++;
        frame_->pict_type = keyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        ZVEncodedFrame encoded;
        encoded.codec = ZVVideoCodec::h264;
        if (avcodec_send_frame(context_, frame_) < 0) throw std::runtime_error("encode failed");
        while (avcodec_receive_packet(context_, packet_) == 0) {
            bool key = packet_->flags & AV_PKT_FLAG_KEY;
            // The parameter sets go in front of every keyframe, as the host sends them.
            if (key) encoded.bytes.insert(encoded.bytes.end(), context_->extradata, context_->extradata + context_->extradata_size);
            encoded.bytes.insert(encoded.bytes.end(), packet_->data, packet_->data + packet_->size);
            encoded.keyFrame = encoded.keyFrame || key;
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

// libavcodec's H.264 decoder with the settings of the controller's decoder session (low delay,
// damaged data refused) but for its threads: a plain program that never meets a lost slice
// decodes the host's four slices on slice threads, which is at least as fast as the one thread
// the controller keeps so that libavcodec conceals a slice lost on the way.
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
        decode(encoded, [](AVFrame* frame) { benchmark::DoNotOptimize(frame->data[0][0]); });
    }
    template <typename Picture>
    void decode(const ZVEncodedFrame& encoded, Picture&& picture) {
        av_new_packet(packet_, int(encoded.bytes.size()));
        std::memcpy(packet_->data, encoded.bytes.data(), encoded.bytes.size());
        if (avcodec_send_packet(context_, packet_) < 0) throw std::runtime_error("decode failed");
        av_packet_unref(packet_);
        bool got = false;
        while (avcodec_receive_frame(context_, frame_) == 0) {
            got = true;
            picture(frame_);
            av_frame_unref(frame_);
        }
        if (!got) throw std::runtime_error("no picture");
    }

private:
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

// The decoded picture shown in a window of another size the way the controller's window does it
// on a software renderer (platform/NativeWindowCanvas.h), as a plain program: libswscale (bilinear,
// up to four threads) scales the planes to the shown size as I420, libyuv converts them straight
// into the window's surface, and SDL shows the surface. No texture and no further copy: this is
// the fewest steps a CPU can show a picture with. On the calling thread, with SDL's dummy video
// driver.
class RawPresenter {
public:
    RawPresenter() {
        if (!std::getenv("SDL_VIDEODRIVER")) ::setenv("SDL_VIDEODRIVER", "dummy", 1);
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) throw std::runtime_error("no SDL video driver");
        window_ = SDL_CreateWindow("raw", 0, 0, kShownWidth, kShownHeight, SDL_WINDOW_SHOWN);
        surface_ = window_ ? SDL_GetWindowSurface(window_) : nullptr;
        scaled_ = av_frame_alloc();
        if (!surface_ || !scaled_) throw std::runtime_error("no window");
        scaled_->format = AV_PIX_FMT_YUV420P;
        scaled_->width = kShownWidth;
        scaled_->height = kShownHeight;
        if (av_frame_get_buffer(scaled_, 64) < 0) throw std::runtime_error("no memory");
    }
    ~RawPresenter() {
        sws_freeContext(scaler_);
        av_frame_free(&scaled_);
        SDL_DestroyWindow(window_);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    void present(const AVFrame* frame) {
        if (!scaler_) {
            scaler_ = sws_alloc_context();
            av_opt_set_int(scaler_, "srcw", frame->width, 0);
            av_opt_set_int(scaler_, "srch", frame->height, 0);
            av_opt_set_int(scaler_, "src_format", frame->format, 0);
            av_opt_set_int(scaler_, "dstw", kShownWidth, 0);
            av_opt_set_int(scaler_, "dsth", kShownHeight, 0);
            av_opt_set_int(scaler_, "dst_format", AV_PIX_FMT_YUV420P, 0);
            av_opt_set_int(scaler_, "sws_flags", SWS_BILINEAR, 0);
            av_opt_set_int(scaler_, "threads", std::clamp(int(std::thread::hardware_concurrency()), 1, 4), 0);
            if (sws_init_context(scaler_, nullptr, nullptr) < 0) throw std::runtime_error("no scaler");
        }
        if (sws_scale_frame(scaler_, scaled_, frame) < 0) throw std::runtime_error("scale failed");
        if (SDL_MUSTLOCK(surface_)) SDL_LockSurface(surface_);
        libyuv::I420ToARGBMatrix(scaled_->data[0], scaled_->linesize[0], scaled_->data[1], scaled_->linesize[1],
                                 scaled_->data[2], scaled_->linesize[2], static_cast<uint8_t*>(surface_->pixels),
                                 surface_->pitch, &libyuv::kYuvI601Constants, kShownWidth, kShownHeight);
        if (SDL_MUSTLOCK(surface_)) SDL_UnlockSurface(surface_);
        SDL_UpdateWindowSurface(window_);
    }

    // The size the session window takes for a 1080p stream on a 1920x1080 screen.
    static constexpr int kShownWidth = 1690;
    static constexpr int kShownHeight = 950;

private:
    SDL_Window* window_ = nullptr;
    SDL_Surface* surface_ = nullptr;
    AVFrame* scaled_ = nullptr;
    SwsContext* scaler_ = nullptr;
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
    uint64_t drawn() {
        std::lock_guard<std::mutex> guard(lock_);
        return drawn_;
    }
    // Waits until the window has drawn more than `count` presented frames; gives the moment it
    // finished drawing the last one, taken on the window's own thread, so that the clock stops
    // there and not once this thread has woken up.
    std::chrono::steady_clock::time_point waitBeyond(uint64_t count) {
        std::unique_lock<std::mutex> guard(lock_);
        if (!changed_.wait_for(guard, 5s, [&] { return drawn_ > count; })) throw std::runtime_error("frame not presented");
        return drawnAt_;
    }
    // Runs on the main queue after every presented frame has been drawn, with the time stamp of
    // the frame the window shows.
    std::function<void(int64_t timestamp100ns)> onDrawn;

    // When the main queue last took a decoded picture to the window.
    std::chrono::steady_clock::time_point presentedAt() {
        std::lock_guard<std::mutex> guard(lock_);
        return presentedAt_;
    }

private:
    void framePresented() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            presentedAt_ = std::chrono::steady_clock::now();
        }
        // The window's drawing was queued by the presentation; what runs after it sees it drawn.
        main_->async([this] {
            auto now = std::chrono::steady_clock::now();
            {
                std::lock_guard<std::mutex> guard(lock_);
                ++drawn_;
                drawnAt_ = now;
            }
            changed_.notify_all();
        });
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
    uint64_t drawn_ = 0;
    std::chrono::steady_clock::time_point drawnAt_;
    std::chrono::steady_clock::time_point decodedAt_;
    std::chrono::steady_clock::time_point presentedAt_;
};

double seconds(std::chrono::steady_clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t index = std::min(values.size() - 1, size_t(fraction * double(values.size() - 1) + 0.5));
    return values[index];
}

}  // namespace

constexpr auto kCadence = std::chrono::nanoseconds(1'000'000'000 / 60);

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

static void BM_DecoderSessionDecode(benchmark::State& state) {
    const auto& frames = clip();
    // The clip as the controller's decoder hands it on: parameter sets apart, NAL units behind
    // 4-byte lengths.
    std::vector<std::vector<uint8_t>> parameterSets;
    std::vector<std::vector<uint8_t>> samples;
    for (const auto& frame : frames) {
        std::vector<uint8_t> sample;
        for (auto unit : splitNALUnits(frame.bytes)) {
            uint8_t type = nalUnitType(ZVVideoCodec::h264, unit);
            if ((type == 7 || type == 8) && parameterSets.size() < 2) parameterSets.emplace_back(unit.begin(), unit.end());
            for (int shift : {24, 16, 8, 0}) sample.push_back(uint8_t(unit.size() >> shift));
            sample.insert(sample.end(), unit.begin(), unit.end());
        }
        samples.push_back(std::move(sample));
    }
    auto format = platform::makeVideoFormatDescription(platform::VideoCodecType::h264, parameterSets, frames[0].bytes);
    if (!format) return state.SkipWithError("no format description");
    uint64_t pictures = 0;
    auto session = platform::VideoDecoderSession::create(
        *format, [&](uint64_t, int status, std::shared_ptr<const platform::VideoImage> image, int64_t) {
            if (status == 0 && image) ++pictures;
        });
    if (!session) return state.SkipWithError("no decoder session");
    size_t index = 0;
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        next += kCadence;
        std::this_thread::sleep_until(next);
        auto start = std::chrono::steady_clock::now();
        const auto& frame = frames[index % frames.size()];
        auto result = session->decodeFrame(samples[index % samples.size()], int64_t(index), frame.keyFrame, index + 1);
        if (result.status != 0) throw std::runtime_error("decode failed");
        state.SetIterationTime(seconds(std::chrono::steady_clock::now() - start));
        ++index;
    }
    state.counters["pictures"] = double(pictures);
}
BENCHMARK(BM_DecoderSessionDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(600);

namespace {

// Both chains of decode and present in one process, interleaved frame by frame, so that load
// from the rest of a shared machine falls on both alike: every 1/60 s each chain takes the next
// frame of the clip, one at the tick and the other half a frame later, and they take turns at
// which goes first. Each keeps its own work and its own clock points: ours from handing the
// frame to the decoder until the window has drawn it (the frame is copied before, as the
// receive loop hands over a frame it owns), the raw chain from the call to its decoder until its
// presenter has shown the picture.
struct DecodePresentPair {
    std::vector<double> oursMs, rawMs;
    double decoding = 0;  // ours: enqueue until the decoder hands the picture on
    double drawing = 0;   // ours: from there until the window has drawn it
    double toMain = 0;    // ours: the part of `drawing` until the main queue took the picture
    double rawDecoding = 0;  // the raw chain: its decoder's call until the picture comes out
};

void runDecodePresentPair(benchmark::State& state, bool timeOurs) {
    const auto& frames = clip();
    // The controller's side opens the display first: it ends SDL as a whole when it goes, so the
    // raw presenter's window must go before it.
    ControllerVideo controller;
    RawDecoder decoder;
    RawPresenter presenter;
    DecodePresentPair pair;
    size_t index = 0;
    auto ours = [&] {
        ZVEncodedFrame frame = frames[index % frames.size()];
        frame.id = uint32_t(index + 1);
        uint64_t before = controller.drawn();
        auto start = std::chrono::steady_clock::now();
        if (controller.decoder().enqueue(std::move(frame), ZVVideoFrameScope{"bench", 1})) {
            throw std::runtime_error("frame refused");
        }
        auto end = controller.waitBeyond(before);
        pair.oursMs.push_back(seconds(end - start) * 1000);
        pair.decoding += seconds(controller.decodedAt() - start);
        pair.drawing += seconds(end - controller.decodedAt());
        pair.toMain += seconds(controller.presentedAt() - controller.decodedAt());
    };
    auto raw = [&] {
        auto start = std::chrono::steady_clock::now();
        decoder.decode(frames[index % frames.size()], [&](AVFrame* frame) {
            pair.rawDecoding += seconds(std::chrono::steady_clock::now() - start);
            presenter.present(frame);
        });
        pair.rawMs.push_back(seconds(std::chrono::steady_clock::now() - start) * 1000);
    };
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        next += kCadence;
        std::this_thread::sleep_until(next);
        bool oursFirst = index % 2 == 0;
        oursFirst ? ours() : raw();
        std::this_thread::sleep_until(next + kCadence / 2);
        oursFirst ? raw() : ours();
        state.SetIterationTime((timeOurs ? pair.oursMs : pair.rawMs).back() / 1000);
        ++index;
    }
    auto statistics = controller.decoder().statistics();
    double count = double(state.iterations());
    auto mean = [](const std::vector<double>& values) {
        double sum = 0;
        for (double value : values) sum += value;
        return values.empty() ? 0 : sum / double(values.size());
    };
    state.counters["p50_ms"] = percentile(timeOurs ? pair.oursMs : pair.rawMs, 0.5);
    // Both chains' figures from this one run, and ours against the raw chain's.
    state.counters["ours_ms"] = mean(pair.oursMs);
    state.counters["oursP50_ms"] = percentile(pair.oursMs, 0.5);
    state.counters["raw_ms"] = mean(pair.rawMs);
    state.counters["rawP50_ms"] = percentile(pair.rawMs, 0.5);
    state.counters["ratio"] = mean(pair.oursMs) / mean(pair.rawMs);
    // The median frame, beside the mean: on a shared machine a few frames that waited for a core
    // move the mean far more than the work does.
    state.counters["ratioP50"] = percentile(pair.oursMs, 0.5) / percentile(pair.rawMs, 0.5);
    state.counters["decode_ms"] = pair.decoding / count * 1000;
    state.counters["present_ms"] = pair.drawing / count * 1000;
    // Where ours spends its frame beside the raw chain: decoding (with the hand-off to the decode
    // queue), the hand-off to the main queue, and the window's drawing.
    state.counters["toMain_ms"] = pair.toMain / count * 1000;
    state.counters["rawDecode_ms"] = pair.rawDecoding / count * 1000;
    state.counters["rawPresent_ms"] = mean(pair.rawMs) - pair.rawDecoding / count * 1000;
    state.counters["decodeFailures"] = double(statistics.decodeFailures);
    state.counters["displayFailures"] = double(statistics.displayFailures);
}

}  // namespace

// The same interleaved run, timed by our chain here and by the raw chain below; each reports
// both chains' figures and their ratio from its own run.
static void BM_ControllerDecodePresent(benchmark::State& state) { runDecodePresentPair(state, true); }
BENCHMARK(BM_ControllerDecodePresent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(600);

static void BM_RawDecodePresent(benchmark::State& state) { runDecodePresentPair(state, false); }
BENCHMARK(BM_RawDecodePresent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(600);

namespace {

constexpr int kGlassFrames = 600;  // 10 s at 60 frames/s
constexpr auto kFrameInterval = std::chrono::nanoseconds(1'000'000'000 / 60);

// Moving content on the private Xvfb: a detailed band twice the screen's width (fine text-like
// texture over colour gradients) copied onto the root window 8 pixels further along every 1/60 s,
// so that every frame changes everywhere, as when a page scrolls or a video plays full screen.
class MovingContent {
public:
    explicit MovingContent(const std::string& name) {
        display_ = XOpenDisplay(name.c_str());
        if (!display_) throw std::runtime_error("no Xvfb");
        Window root = DefaultRootWindow(display_);
        int screen = DefaultScreen(display_);
        pixmap_ = XCreatePixmap(display_, root, 2 * kWidth, kHeight, unsigned(DefaultDepth(display_, screen)));
        gc_ = XCreateGC(display_, pixmap_, 0, nullptr);
        std::vector<uint32_t> band(size_t(2 * kWidth) * kHeight);
        uint32_t noise = 12345;
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < 2 * kWidth; ++x) {
                noise = noise * 1103515245u + 12345u;
                bool glyph = ((x / 6 + y / 11) % 7 < 3) && ((noise >> 16) & 3) != 0 && (y % 22) < 14;
                uint32_t red = glyph ? 20 : 60 + (x / 4 + y / 3) % 160, green = glyph ? 20 : 40 + (x / 8) % 200;
                uint32_t blue = glyph ? 30 : 50 + (y / 2 + x / 16) % 180;
                band[size_t(y) * 2 * kWidth + size_t(x)] = (red << 16) | (green << 8) | blue;
            }
        }
        XImage* image = XCreateImage(display_, DefaultVisual(display_, screen), unsigned(DefaultDepth(display_, screen)),
                                     ZPixmap, 0, reinterpret_cast<char*>(band.data()), 2 * kWidth, kHeight, 32, 0);
        XPutImage(display_, pixmap_, gc_, image, 0, 0, 0, 0, 2 * kWidth, kHeight);
        image->data = nullptr;
        XDestroyImage(image);
        XSync(display_, False);
    }
    ~MovingContent() {
        stop();
        XFreeGC(display_, gc_);
        XFreePixmap(display_, pixmap_);
        XCloseDisplay(display_);
    }
    void start() {
        thread_ = std::thread([this] {
            auto begin = std::chrono::steady_clock::now();
            for (int index = 0; running_; ++index) {
                std::this_thread::sleep_until(begin + index * kFrameInterval);
                draw(index);
            }
        });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    // Frame `index` of the content, drawn now.
    void draw(int index) {
        XCopyArea(display_, pixmap_, DefaultRootWindow(display_), gc_, (index * 8) % kWidth, 0, kWidth, kHeight, 0, 0);
        XSync(display_, False);
    }

private:
    Display* display_ = nullptr;
    Pixmap pixmap_ = 0;
    GC gc_ = nullptr;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

}  // namespace

namespace {

// One run of the raw chain: every drawn frame's time from the stamp, and the encoder's share.
struct RawGlassRun {
    std::vector<double> latencies, encodedAfter;
    bool displayOpened = false;
};

RawGlassRun rawGlassToGlass(const std::string& name) {
    RawGlassRun run;
    MovingContent content(name);
    Display* display = XOpenDisplay(name.c_str());
    if (!display) return run;
    run.displayOpened = true;
    int screen = DefaultScreen(display);
    XShmSegmentInfo info{};
    XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)),
                                    ZPixmap, nullptr, &info, kWidth, kHeight);
    info.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * kHeight, IPC_CREAT | 0600);
    info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    shmctl(info.shmid, IPC_RMID, nullptr);
    info.readOnly = False;
    XShmAttach(display, &info);
    {
        Encoder encoder(AV_PIX_FMT_NV12);
        RawDecoder decoder;
        RawPresenter presenter;
        content.start();
        auto start = std::chrono::steady_clock::now();
        for (int index = 0; index < kGlassFrames; ++index) {
            std::this_thread::sleep_until(start + index * kFrameInterval + kFrameInterval / 2);
            XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes);
            AVFrame* input = encoder.input();
            libyuv::ARGBToNV12(reinterpret_cast<const uint8_t*>(image->data), image->bytes_per_line, input->data[0],
                               input->linesize[0], input->data[1], input->linesize[1], kWidth, kHeight);
            // The host stamps a frame once it is grabbed and converted: the clock starts here too.
            auto captured = std::chrono::steady_clock::now();
            ZVEncodedFrame encoded = encoder.encodeFrame(index == 0);
            run.encodedAfter.push_back(seconds(std::chrono::steady_clock::now() - captured) * 1000);
            decoder.decode(encoded, [&](AVFrame* frame) {
                presenter.present(frame);
                run.latencies.push_back(seconds(std::chrono::steady_clock::now() - captured) * 1000);
            });
        }
        content.stop();
    }
    XShmDetach(display, &info);
    image->data = nullptr;
    XDestroyImage(image);
    shmdt(info.shmaddr);
    XCloseDisplay(display);
    return run;
}

}  // namespace

static void BM_GlassToGlass(benchmark::State& state) {
    if (hostBenchDisplay().empty()) return state.SkipWithError("Xvfb is not available");
    std::vector<double> latencies;
    uint64_t drawn = 0, sent = 0, largestFrame = 0, socketDrops = 0;
    int receiveBuffer = 0;
    std::vector<uint64_t> keyFrameBytes;
    std::vector<double> sentAfter;
    RealHostPath::Statistics hostStages;
    std::atomic<uint64_t> keyFrameRequests{0};
    std::atomic<uint64_t> reassembled{0};
    // Datagrams the controller's transport refused (not timeouts), fragments the reassembly
    // found missing, and frames the decode queue refused.
    std::atomic<uint64_t> refusedDatagrams{0}, fragmentsLost{0}, queueRefusals{0};
    std::atomic<double> firstRefusalMs{0};  // after the first frame was reassembled
    uint64_t decoded = 0;
    bool direct = false;
    RawGlassRun rawBefore, rawAfter;
    for (auto _ : state) {
        // The raw chain right before and right after this run, on the same display: the machine's
        // speed drifts by a tenth between runs minutes apart, more than the gap being measured.
        // They stay out of this benchmark's own time.
        state.PauseTiming();
        rawBefore = rawGlassToGlass(hostBenchDisplay());
        state.ResumeTiming();
        MovingContent content(hostBenchDisplay());
        auto key = platform::secureRandomBytes(32);
        auto host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "auto");
        auto controller = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "auto");
        controller->configure("127.0.0.1", host->boundPort(), key, 11);
        host->configure("-", 0, key, 12);
        // What the kernel dropped at the controller's socket for want of buffer room.
        auto socketBefore = UdpSocketCounters::forPort(controller->boundPort());
        if (state.range(0) == 1 && socketBefore) {
            // The buffer an unprivileged controller gets by default (net.core.rmem_max 208 KiB).
            const int unprivileged = 212992;
            ::setsockopt(socketBefore->descriptor, SOL_SOCKET, SO_RCVBUF, &unprivileged, sizeof unprivileged);
        }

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

        std::unique_ptr<RealHostPath> path;
        std::atomic<RealHostPath*> livePath{nullptr};
        std::atomic<bool> receiving{true};
        // The controller's receive loop: open, reassemble, queue for decode, and ask for a key
        // frame as the program asks after a loss or a refused frame.
        std::thread receiver([&] {
            ZVMediaReceiver reassembly;
            ZVReceivedDatagram datagram;
            KeyframeRequester requester(*controller, keyFrameRequests);
            uint64_t firstFrameAt = 0;
            bool pictureShown = false;
            while (receiving) {
                pictureShown = pictureShown || video.decoder().statistics().decodedFrames > 0;
                requester.tick(pictureShown);
                try {
                    controller->receiveDatagram(datagram);
                } catch (const ZVWireError& error) {
                    if (error.kind() != ZVWireError::Kind::timeout) ++refusedDatagrams;
                    continue;
                }
                if (datagram.type != ZVPacketType::videoFragment) continue;
                auto frame = reassembly.receiveFragment(datagram);
                fragmentsLost = reassembly.counters().fragmentsLost;
                auto incomplete = reassembly.takeIncompleteFrame();
                requester.afterFragment(reassembly);
                for (auto* next : {&incomplete, &frame}) {
                    if (!*next) continue;
                    requester.frameArrived(**next);
                    if (reassembled++ == 0) firstFrameAt = platform::uptimeNanoseconds();
                    if (video.decoder().enqueue(std::move(**next), std::nullopt)) {
                        if (queueRefusals++ == 0) firstRefusalMs = double(platform::uptimeNanoseconds() - firstFrameAt) / 1e6;
                        reassembly.discardUntilKeyFrame();
                        requester.keyframeNeeded(KeyframeRequester::Need::decodeBacklog);
                        break;
                    }
                }
            }
        });
        std::thread hostReceiver = answerKeyframeRequests(*host, livePath, receiving);
        content.draw(0);
        content.start();
        // A loopback round trip: the worker sends each frame unpaced, as the host decides once it
        // has measured one below 10 ms.
        path = std::make_unique<RealHostPath>(host, 0.2);
        livePath = path.get();
        std::this_thread::sleep_for(kGlassFrames * kFrameInterval);
        path->stop();
        content.stop();
        std::this_thread::sleep_for(500ms);
        receiving = false;
        receiver.join();
        hostReceiver.join();
        decoded = video.decoder().statistics().decodedFrames;
        if (auto socketAfter = UdpSocketCounters::forPort(controller->boundPort()); socketAfter && socketBefore) {
            socketDrops = socketAfter->drops - socketBefore->drops;
            receiveBuffer = socketAfter->receiveBufferBytes;
        }
        auto statistics = path->statistics();
        sent = statistics.sent;
        largestFrame = statistics.largestFrameBytes;
        keyFrameBytes = statistics.keyFrameBytes;
        sentAfter = statistics.sentAfterMs;
        direct = statistics.direct;
        hostStages = statistics;
        path.reset();
        {
            std::lock_guard<std::mutex> guard(lock);
            drawn = latencies.size();
        }
        state.PauseTiming();
        rawAfter = rawGlassToGlass(hostBenchDisplay());
        state.ResumeTiming();
    }
    state.counters["p50_ms"] = percentile(latencies, 0.5);
    // The raw chain's p50 (the mean of the runs before and after), the ratio to it, and how far
    // the two raw runs differ as a fraction of their mean.
    const double rawBeforeP50 = percentile(rawBefore.latencies, 0.5), rawAfterP50 = percentile(rawAfter.latencies, 0.5);
    const double rawP50 = (rawBeforeP50 + rawAfterP50) / 2;
    state.counters["rawP50_ms"] = rawP50;
    state.counters["ratioP50"] = rawP50 > 0 ? percentile(latencies, 0.5) / rawP50 : 0;
    state.counters["rawSpread"] = rawP50 > 0 ? std::abs(rawBeforeP50 - rawAfterP50) / rawP50 : 0;
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    // The host's share: from the stamp until the frame's last fragment left.
    state.counters["hostP50_ms"] = percentile(sentAfter, 0.5);
    // Its stages (p50 each): stamp to the capture queue, on to the encoder, the encoder's call,
    // its output to the first fragment leaving, first to last fragment.
    state.counters["hostQueueP50_ms"] = percentile(hostStages.toCaptureQueueMs, 0.5);
    state.counters["hostToEncoderP50_ms"] = percentile(hostStages.toEncoderMs, 0.5);
    state.counters["hostEncodeP50_ms"] = percentile(hostStages.encodeMs, 0.5);
    state.counters["hostToSendP50_ms"] = percentile(hostStages.toFirstFragmentMs, 0.5);
    state.counters["hostFragmentsP50_ms"] = percentile(hostStages.fragmentsMs, 0.5);
    state.counters["sent"] = double(sent);
    state.counters["dropped"] = double(sent) - double(drawn);
    // Where the dropped ones went: never reassembled (the link), never decoded, or decoded but
    // replaced in the presenter by a newer picture before the window drew them.
    state.counters["reassembled"] = double(reassembled.load());
    state.counters["decoded"] = double(decoded);
    // The two kinds apart: frames that never became a picture (lost on the way or refused), and
    // pictures the presenter replaced by a newer one before the window drew them.
    state.counters["lost"] = double(sent) - double(decoded);
    state.counters["superseded"] = double(decoded) - double(drawn);
    state.counters["refusedDatagrams"] = double(refusedDatagrams.load());
    state.counters["fragmentsLost"] = double(fragmentsLost.load());
    state.counters["queueRefusals"] = double(queueRefusals.load());
    state.counters["firstRefusalMs"] = firstRefusalMs.load();
    state.counters["largestFrameBytes"] = double(largestFrame);
    state.counters["keyFrameRequests"] = double(keyFrameRequests.load());
    state.counters["direct"] = direct ? 1 : 0;
    state.counters["socketDrops"] = double(socketDrops);
    state.counters["receiveBufferBytes"] = receiveBuffer;
    state.counters["rmemMax"] = UdpSocketCounters::receiveBufferLimit();
    std::ostringstream keyFrames;
    keyFrames << "keyframes KB:";
    for (uint64_t bytes : keyFrameBytes) keyFrames << ' ' << bytes / 1024;
    state.SetLabel(keyFrames.str());
}
// Argument 0: the controller's socket as the transport sizes it (4 MiB for a process allowed to
// force it, as here); 1: the receive buffer an unprivileged controller gets by default.
BENCHMARK(BM_GlassToGlass)->ArgName("unprivilegedBuffer")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_RawGlassToGlass(benchmark::State& state) {
    const std::string& name = hostBenchDisplay();
    if (name.empty()) return state.SkipWithError("Xvfb is not available");
    RawGlassRun run;
    for (auto _ : state) {
        run = rawGlassToGlass(name);
        if (!run.displayOpened) return state.SkipWithError("no display");
    }
    state.counters["p50_ms"] = percentile(run.latencies, 0.5);
    state.counters["p99_ms"] = percentile(run.latencies, 0.99);
    state.counters["drawn"] = double(run.latencies.size());
    // The encoder's share, beside BM_GlassToGlass's hostP50_ms.
    state.counters["encodedP50_ms"] = percentile(run.encodedAfter, 0.5);
}
BENCHMARK(BM_RawGlassToGlass)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
BENCHMARK(BM_RawEncodeDecode)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

