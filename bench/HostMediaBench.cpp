// The host's media path against the libraries and sockets it rests on: the capture path's scale
// and conversion (BM_HostScaleConvert / BM_RawSwscale) and the video worker's fragmenting,
// sealing and sending into a loopback socket (BM_VideoPacer / BM_RawSealedGsoSender).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/media/ZVMediaSender.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "peerlink/ZVVideoFragment.h"
#include "platform/ImageScaler.h"
#include "platform/ScreenCapture.h"

#include "RawSealedUdp.h"
#include "ThreadCpuTime.h"

extern "C" {
#include <libswscale/swscale.h>
}

using namespace corvessa;
namespace PixelFormat = platform::PixelFormat;

// 1920x1080 BGRA to 1280x720 NV12 through the capture path's scaler and its pool.
static void BM_HostScaleConvert(benchmark::State& state) {
    auto source = platform::makeTestPicture(PixelFormat::bgra, 1920, 1080);
    auto scaler = platform::PooledImageScaler::make(PixelFormat::bgra, 1920, 1080, PixelFormat::nv12VideoRange, 1280,
                                                    720, platform::ImageScaler::Quality::smooth, 3);
    for (auto _ : state) {
        auto output = scaler->convert(*source);
        benchmark::DoNotOptimize(output->baseAddress());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostScaleConvert)->Unit(benchmark::kMillisecond)->UseRealTime();

// libswscale alone on the same frames, with the same filter and colour details.
static void BM_RawSwscale(benchmark::State& state) {
    auto source = platform::makeTestPicture(PixelFormat::bgra, 1920, 1080);
    auto output = platform::PixelBuffer::create(PixelFormat::nv12VideoRange, 1280, 720);
    SwsContext* context =
        sws_getContext(1920, 1080, AV_PIX_FMT_BGRA, 1280, 720, AV_PIX_FMT_NV12, SWS_BICUBIC, nullptr, nullptr, nullptr);
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(context, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
    const uint8_t* in[4] = {source->baseAddress()};
    int inStride[4] = {int(source->bytesPerRow())};
    uint8_t* out[4] = {output->baseAddress(0), output->baseAddress(1)};
    int outStride[4] = {int(output->bytesPerRow(0)), int(output->bytesPerRow(1))};
    for (auto _ : state) {
        int rows = sws_scale(context, in, inStride, 0, 1080, out, outStride);
        benchmark::DoNotOptimize(rows);
    }
    sws_freeContext(context);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSwscale)->Unit(benchmark::kMillisecond)->UseRealTime();

// The video worker's own work: a 200 KB keyframe then nine 20 KB frames, over and over,
// fragmented, sealed and sent in batches (in the direct mode: 96 KiB bursts at 2.5 times the
// configured 4 Gbit/s) into the GroDrain that BM_RawSealedGsoSender sends to. One iteration submits 300
// frames and waits until the worker has sent them all; only bytes that reached the drain count.
// Its limit is BM_RawSealedGsoSender.
static void BM_VideoPacer(benchmark::State& state) {
    ZVBytes key(32, 9);
    rawudp::GroDrain drain;
    auto host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "127.0.0.1");
    host->configure("127.0.0.1", drain.port(), key, 1);
    std::weak_ptr<ZVSecureDatagramTransport> weak = host;
    std::atomic<pid_t> workerThread{0};
    ZVMediaSender sender(
        [weak](uint8_t type, ZVByteView payload) {
            if (auto transport = weak.lock()) transport->sendApplicationDatagram(type, payload);
        },
        [&, weak](uint8_t type, std::span<const ZVByteView> payloads) {
            if (workerThread.load(std::memory_order_relaxed) == 0) workerThread = pid_t(::syscall(SYS_gettid));
            if (auto transport = weak.lock()) return transport->sendApplicationDatagrams(type, payloads);
            return ZVBatchSendOutcome{payloads.size(), std::nullopt};
        },
        32);
    auto& video = sender.video();
    // The host's direct mode, as on a link whose round trip is short, at a bitrate so high that
    // its rate (10 Gbit/s) leaves the worker's own work to bind; BM_VideoPacerPaced measures the
    // deadline pacing itself.
    video.configurePacing(4000000000u, 60, video.deliveryState().generation);
    video.updateDirectPacing(0.2);
    std::mutex lock;
    std::condition_variable done;
    uint64_t completed = 0;
    auto completion = [&](const ZVMediaVideoSendResult&) {
        std::lock_guard<std::mutex> guard(lock);
        ++completed;
        done.notify_all();
    };
    ZVBytes keyFrame(200000, 0x5A), delta(20000, 0x33);
    uint64_t submitted = 0, sealedBytes = 0;
    double workerCpuMs = 0;
    for (auto _ : state) {
        const pid_t worker = workerThread.load();
        const double cpuBefore = worker ? threadCpuMilliseconds(worker) : 0;
        for (int f = 0; f < 300; ++f) {
            bool isKey = submitted % 10 == 0;
            const ZVBytes& frame = isKey ? keyFrame : delta;
            // The worker keeps up to 32 frames; a full queue makes the submission wait.
            video.submit(ZVVideoCodec::h264, submitted, isKey, frame, std::nullopt, std::nullopt, std::nullopt,
                         completion);
            ++submitted;
            sealedBytes += frame.size() + videoFragmentCount(frame.size()) * (kVideoFragmentHeaderBytes + kMinDatagramBytes);
        }
        std::unique_lock<std::mutex> guard(lock);
        done.wait(guard, [&] { return completed == submitted; });
        if (worker) workerCpuMs += threadCpuMilliseconds(worker) - cpuBefore;
    }
    const uint64_t delivered = drain.settledBytes();
    state.SetBytesProcessed(int64_t(delivered));
    // The share of the sealed datagrams (picture, fragment and datagram headers, tags) that
    // reached the drain.
    state.counters["deliveredShare"] = double(delivered) / double(std::max<uint64_t>(sealedBytes, 1));
    // The worker thread's CPU time per iteration (from the second on): near the wall time when
    // the worker's own work binds, below it when it waited.
    state.counters["workerCpuMs"] = state.iterations() > 1 ? workerCpuMs / double(state.iterations() - 1) : 0;
}
BENCHMARK(BM_VideoPacer)->Unit(benchmark::kMillisecond)->UseRealTime();
