// The host's capture and encoding against the libraries under them: X11 capture into a pixel
// buffer (BM_X11Capture / BM_RawXShmGetImage, on a private 1920x1080 Xvfb), capture and
// conversion to the encoder's NV12 (BM_HostCaptureConvert / BM_RawGrabConvert, the two steps in
// one plain chain) and H.264 encoding of 1080p frames of a moving scene (BM_HostEncodeFrame /
// BM_RawX264Encode).
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/media/ZVVideoEncoderSession.h"
#include "platform/ImageScaler.h"
#include "platform/ScreenCapture.h"
#include "platform/X11Grabber.h"
#include "PrivateXvfb.h"

#include <libyuv.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

extern char** environ;

using namespace corvessa;
namespace PixelFormat = platform::PixelFormat;

namespace {

// Thirty 1080p NV12 frames of a square moving over the test picture.
const std::vector<std::shared_ptr<platform::PixelBuffer>>& movingScene() {
    static std::vector<std::shared_ptr<platform::PixelBuffer>> frames = [] {
        std::vector<std::shared_ptr<platform::PixelBuffer>> out;
        auto converter = platform::ImageScaler::make(PixelFormat::bgra, 1920, 1080, PixelFormat::nv12VideoRange, 1920,
                                                     1080, platform::ImageScaler::Quality::fast);
        for (int i = 0; i < 30; ++i) {
            auto picture = platform::makeTestPicture(PixelFormat::bgra, 1920, 1080);
            for (int y = 0; y < 240; ++y) {
                uint8_t* row = picture->baseAddress() + size_t(200 + y + i * 8) * picture->bytesPerRow();
                for (int x = 0; x < 240; ++x) {
                    uint8_t* p = row + size_t(100 + x + i * 40) * 4;
                    p[0] = uint8_t(40 + i * 5), p[1] = 200, p[2] = uint8_t(250 - i * 5);
                }
            }
            auto frame = platform::PixelBuffer::create(PixelFormat::nv12VideoRange, 1920, 1080);
            converter->convert(*picture, *frame);
            out.push_back(frame);
        }
        return out;
    }();
    return frames;
}

// One shared-memory image of the whole 1920x1080 screen, attached to the X server: all a plain
// XShm grabber holds across frames.
struct ScreenShmImage {
    explicit ScreenShmImage(const std::string& name) {
        display = XOpenDisplay(name.c_str());
        if (!display) return;
        int screen = DefaultScreen(display);
        image = XShmCreateImage(display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)),
                                ZPixmap, nullptr, &info, 1920, 1080);
        info.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * 1080, IPC_CREAT | 0600);
        info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
        shmctl(info.shmid, IPC_RMID, nullptr);
        info.readOnly = False;
        XShmAttach(display, &info);
    }
    ~ScreenShmImage() {
        if (!display) return;
        XShmDetach(display, &info);
        image->data = nullptr;
        XDestroyImage(image);
        shmdt(info.shmaddr);
        XCloseDisplay(display);
    }
    ScreenShmImage(const ScreenShmImage&) = delete;
    ScreenShmImage& operator=(const ScreenShmImage&) = delete;

    Display* display = nullptr;
    XImage* image = nullptr;
    XShmSegmentInfo info{};
};

}  // namespace

// Our encoder path: the session chosen and configured as the screen encoder does, every frame
// submitted and flushed, its output handed on as a compressed sample.
static void BM_HostEncodeFrame(benchmark::State& state) {
    const auto& frames = movingScene();
    size_t outputBytes = 0;
    auto session = ZVVideoEncoderSession::make(
        *platform::systemVideoEncoderFactory(), 1920, 1080, PixelFormat::nv12VideoRange, platform::CodecType::h264,
        false, 30, 10000000, [&](uint64_t, int32_t, uint32_t, std::shared_ptr<platform::SampleBuffer> sample) {
            if (sample) outputBytes += sample->data->dataLength();
        });
    int64_t index = 0;
    for (auto _ : state) {
        session.session->encodeFrame(frames[size_t(index) % frames.size()], platform::MediaTime::make(index, 30),
                                     index == 0, uint64_t(index + 1));
        session.session->completeFrames();
        ++index;
    }
    session.session->invalidate();
    state.counters["bytesPerFrame"] = double(outputBytes) / double(std::max<int64_t>(index, 1));
}
BENCHMARK(BM_HostEncodeFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// libavcodec's libx264 alone with the same settings on the same frames.
static void BM_RawX264Encode(benchmark::State& state) {
    const auto& frames = movingScene();
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->width = 1920;
    context->height = 1080;
    context->pix_fmt = AV_PIX_FMT_NV12;
    context->time_base = AVRational{1, 30};
    context->framerate = AVRational{30, 1};
    context->bit_rate = 10000000;
    context->rc_max_rate = 10000000;
    context->rc_buffer_size = 10000000 * 2 / 30;  // two frames, as the host's encoder with intra refresh
    context->max_b_frames = 0;
    context->gop_size = -1;
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    context->thread_count = 4;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", "ultrafast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    av_dict_set(&options, "forced-idr", "1", 0);
    av_dict_set(&options, "x264-params", "keyint=30:intra-refresh=1:scenecut=0:open-gop=0:bframes=0", 0);
    avcodec_open2(context, codec, &options);
    av_dict_free(&options);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    size_t outputBytes = 0;
    int64_t index = 0;
    for (auto _ : state) {
        const auto& source = frames[size_t(index) % frames.size()];
        frame->format = AV_PIX_FMT_NV12;
        frame->width = 1920;
        frame->height = 1080;
        frame->data[0] = source->baseAddress(0);
        frame->data[1] = source->baseAddress(1);
        frame->linesize[0] = int(source->bytesPerRow(0));
        frame->linesize[1] = int(source->bytesPerRow(1));
        frame->pts = index;
        frame->pict_type = index == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        avcodec_send_frame(context, frame);
        while (avcodec_receive_packet(context, packet) == 0) {
            outputBytes += size_t(packet->size);
            av_packet_unref(packet);
        }
        ++index;
    }
    state.counters["bytesPerFrame"] = double(outputBytes) / double(std::max<int64_t>(index, 1));
    frame->data[0] = frame->data[1] = nullptr;
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
}
BENCHMARK(BM_RawX264Encode)->Unit(benchmark::kMillisecond)->UseRealTime();

// Our capture: one 1920x1080 grab into a pixel buffer of the grabber's pool.
static void BM_X11Capture(benchmark::State& state) {
    const auto& display = PrivateXvfb::shared().display();
    if (display.empty()) return state.SkipWithError("Xvfb is not available");
    platform::CaptureError error;
    auto grabber = platform::X11Grabber::open(display, std::nullopt, 4, error);
    if (!grabber) return state.SkipWithError(error.text.c_str());
    for (auto _ : state) {
        std::optional<platform::CaptureError> failure;
        auto image = grabber->grab(failure);
        if (!image) return state.SkipWithError("grab failed");
        benchmark::DoNotOptimize(image->baseAddress());
    }
}
BENCHMARK(BM_X11Capture)->Unit(benchmark::kMillisecond)->UseRealTime();

// XShmGetImage alone into one shared-memory image.
static void BM_RawXShmGetImage(benchmark::State& state) {
    const auto& name = PrivateXvfb::shared().display();
    if (name.empty()) return state.SkipWithError("Xvfb is not available");
    ScreenShmImage shm(name);
    if (!shm.display) return state.SkipWithError("no display");
    Display* display = shm.display;
    XImage* image = shm.image;
    for (auto _ : state) {
        Bool ok = XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_RawXShmGetImage)->Unit(benchmark::kMillisecond)->UseRealTime();

// Our capture as the capture stream runs it for a 1080p NV12 stream: the grab converted into a
// buffer of the stream's pool.
static void BM_HostCaptureConvert(benchmark::State& state) {
    const auto& display = PrivateXvfb::shared().display();
    if (display.empty()) return state.SkipWithError("Xvfb is not available");
    platform::CaptureError error;
    auto grabber = platform::X11Grabber::open(display, std::nullopt, 1, error);
    if (!grabber) return state.SkipWithError(error.text.c_str());
    auto scaler = platform::PooledImageScaler::make(grabber->pixelFormat(), 1920, 1080, PixelFormat::nv12VideoRange,
                                                    1920, 1080, platform::ImageScaler::Quality::smooth, 4);
    if (!scaler) return state.SkipWithError("no scaler");
    for (auto _ : state) {
        std::optional<platform::CaptureError> failure;
        auto converted = grabber->grabConverted(*scaler, failure);
        if (!converted) return state.SkipWithError("grab or conversion failed");
        benchmark::DoNotOptimize(converted->baseAddress());
    }
}
BENCHMARK(BM_HostCaptureConvert)->Unit(benchmark::kMillisecond)->UseRealTime();

// The limit of BM_HostCaptureConvert: the plain grab-then-convert chain, XShmGetImage of the whole
// screen into one shared-memory image, then libyuv's ARGBToNV12 (the BT.601 video-range rows the
// capture path converts with) into an NV12 picture of the same size. One thread, nothing held
// across frames but the two buffers.
static void BM_RawGrabConvert(benchmark::State& state) {
    const auto& name = PrivateXvfb::shared().display();
    if (name.empty()) return state.SkipWithError("Xvfb is not available");
    ScreenShmImage shm(name);
    if (!shm.display) return state.SkipWithError("no display");
    Display* display = shm.display;
    XImage* image = shm.image;
    std::vector<uint8_t> luma(size_t(1920) * 1080), chroma(size_t(1920) * 540);
    for (auto _ : state) {
        if (!XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes)) {
            state.SkipWithError("grab failed");
            break;
        }
        libyuv::ARGBToNV12(reinterpret_cast<const uint8_t*>(image->data), image->bytes_per_line, luma.data(), 1920,
                           chroma.data(), 1920, 1920, 1080);
        benchmark::DoNotOptimize(luma.data());
        benchmark::DoNotOptimize(chroma.data());
    }
}
BENCHMARK(BM_RawGrabConvert)->Unit(benchmark::kMillisecond)->UseRealTime();

// libyuv's ARGBToNV12 alone on a 1080p BGRA picture.
static void BM_RawLibyuvConvert(benchmark::State& state) {
    std::vector<uint8_t> bgra(size_t(1920) * 1080 * 4), luma(size_t(1920) * 1080), chroma(size_t(1920) * 540);
    for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = uint8_t(i * 7 + i / 7680);
    for (auto _ : state) {
        libyuv::ARGBToNV12(bgra.data(), 1920 * 4, luma.data(), 1920, chroma.data(), 1920, 1920, 1080);
        benchmark::DoNotOptimize(luma.data());
        benchmark::DoNotOptimize(chroma.data());
    }
}
BENCHMARK(BM_RawLibyuvConvert)->Unit(benchmark::kMillisecond)->UseRealTime();
