// The host's capture and encoding against the libraries under them: X11 capture into a pixel
// buffer (BM_X11Capture / BM_RawXShmGetImage, on a private 1920x1080 Xvfb) and H.264 encoding
// of 1080p frames of a moving scene (BM_HostEncodeFrame / BM_RawX264Encode).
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

#include <memory>
#include <string>
#include <vector>

#include "host/media/ZVVideoEncoderSession.h"
#include "platform/ImageScaler.h"
#include "platform/ScreenCapture.h"
#include "platform/X11Grabber.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

extern char** environ;

using namespace corvessa;
namespace PixelFormat = platform::PixelFormat;

namespace {

// A private Xvfb for the process's benchmarks, never the user's display.
class PrivateXvfb {
public:
    static PrivateXvfb& shared() {
        static PrivateXvfb server;
        return server;
    }
    const std::string& display() const { return display_; }
    ~PrivateXvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    PrivateXvfb() {
        const char* program = "/usr/bin/Xvfb";
        if (::access(program, X_OK) != 0) return;
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::vector<std::string> arguments = {program, "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                              "1920x1080x24", "-nolisten", "tcp", "-noreset"};
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        int result = posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (result != 0) {
            pid_ = -1;
            ::close(fds[0]);
            return;
        }
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    pid_t pid_ = -1;
    std::string display_;
};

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
BENCHMARK(BM_HostEncodeFrame)->Unit(benchmark::kMillisecond);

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
    context->rc_buffer_size = 10000000;
    context->max_b_frames = 0;
    context->gop_size = -1;
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    context->thread_count = 4;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", "ultrafast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    av_dict_set(&options, "forced-idr", "1", 0);
    av_dict_set(&options, "x264-params", "keyint=infinite:scenecut=0:open-gop=0:bframes=0", 0);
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
BENCHMARK(BM_RawX264Encode)->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_X11Capture)->Unit(benchmark::kMillisecond);

// XShmGetImage alone into one shared-memory image.
static void BM_RawXShmGetImage(benchmark::State& state) {
    const auto& name = PrivateXvfb::shared().display();
    if (name.empty()) return state.SkipWithError("Xvfb is not available");
    Display* display = XOpenDisplay(name.c_str());
    if (!display) return state.SkipWithError("no display");
    int screen = DefaultScreen(display);
    XShmSegmentInfo info{};
    XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)),
                                    ZPixmap, nullptr, &info, 1920, 1080);
    info.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * 1080, IPC_CREAT | 0600);
    info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    shmctl(info.shmid, IPC_RMID, nullptr);
    info.readOnly = False;
    XShmAttach(display, &info);
    for (auto _ : state) {
        Bool ok = XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes);
        benchmark::DoNotOptimize(ok);
    }
    XShmDetach(display, &info);
    image->data = nullptr;
    XDestroyImage(image);
    shmdt(info.shmaddr);
    XCloseDisplay(display);
}
BENCHMARK(BM_RawXShmGetImage)->Unit(benchmark::kMillisecond);
