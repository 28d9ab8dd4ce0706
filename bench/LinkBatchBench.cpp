// Batched sending on the link against its raw counterparts.
//
// BM_TransportLoopbackBatch: BM_TransportLoopback with the controller's datagrams sent 16 at a
// time through the batch call (the host still receives and opens them one by one).
//
// BM_VideoPacerPaced: the host's video worker at 60 fps and the given bitrate, paced for real,
// into a loopback socket that a thread drains with blocking reads. Counters: the worker thread's
// CPU time per fragment, and the delay each frame's last fragment took beyond the pacing
// schedule (arrival plus what the base rate allows after the burst credit), p50 and p99.
// BM_RawPacedUdp: the same schedule kept raw in one thread (plain UDP datagrams of 1188 bytes,
// the same burst credit and base rate, absolute clock_nanosleep with 1 ns timer slack): the
// delay the machine itself adds to a sub-millisecond timed schedule in the same run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "host/media/ZVMediaSender.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "peerlink/ZVVideoFragment.h"
#include "platform/Clock.h"

#include "RawSealedUdp.h"
#include "ThreadCpuTime.h"

using namespace corvessa;

namespace {

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t index = std::min(values.size() - 1, size_t(p * double(values.size())));
    return values[index];
}

// How late frames left beyond their pacing schedule, in milliseconds.
void reportAddedDelays(benchmark::State& state, const std::vector<double>& added) {
    state.counters["addedDelayP50Ms"] = percentile(added, 0.5);
    state.counters["addedDelayP99Ms"] = percentile(added, 0.99);
    state.counters["addedDelayMaxMs"] = percentile(added, 1.0);
}

// 60 frames a second at 20 and 100 Mbit/s, five seconds each.
void pacedAtTwoRates(benchmark::internal::Benchmark* paced) {
    paced->ArgName("mbps")->Arg(20)->Arg(100)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

static void BM_TransportLoopbackBatch(benchmark::State& state) {
    constexpr size_t run = 16;
    ZVBytes key(32, 9);
    auto host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "127.0.0.1");
    auto controller = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "auto");
    host->configure("-", 0, key, 1);
    controller->configure("127.0.0.1", host->boundPort(), key, 1);
    ZVReceivedDatagram received;
    try {
        // The host learns its peer and answers, which pins it for the controller.
        controller->sendApplicationDatagram(ZVPacketType::hello, makeHelloPayload("bench"));
        host->receiveDatagram(received);
        host->sendApplicationDatagram(ZVPacketType::accept, ZVBytes(8, 1));
        controller->receiveDatagram(received);
    } catch (const ZVWireError& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::vector<uint8_t> payload(size_t(state.range(0)), 5);
    std::vector<ZVByteView> views(run, ZVByteView(payload));
    for (auto _ : state) {
        ZVBatchSendOutcome outcome = controller->sendApplicationDatagrams(ZVPacketType::userDataFragment, views);
        if (outcome.sent != run) {
            state.SkipWithError("batch not sent");
            break;
        }
        try {
            for (size_t i = 0; i < run; ++i) host->receiveDatagram(received);
        } catch (const ZVWireError& e) {
            state.SkipWithError(e.what());
            break;
        }
        benchmark::DoNotOptimize(received.payload.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(run) * state.range(0));
}
BENCHMARK(BM_TransportLoopbackBatch)->Arg(1152)->UseRealTime();

static void BM_VideoPacerPaced(benchmark::State& state) {
    const uint32_t bitrate = uint32_t(state.range(0)) * 1000000;
    const double fps = 60;
    ZVBytes key(32, 9);
    int receiver = rawudp::openSocket(100);
    sockaddr_in address = rawudp::addressOf(receiver);
    auto host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "127.0.0.1");
    host->configure("127.0.0.1", ntohs(address.sin_port), key, 1);
    std::atomic<bool> running{true};
    std::thread drain([&] {
        uint8_t buffer[2048];
        while (running.load(std::memory_order_relaxed)) (void)::recv(receiver, buffer, sizeof buffer, 0);
    });
    std::atomic<pid_t> workerThread{0};
    std::atomic<uint64_t> fragments{0};
    std::weak_ptr<ZVSecureDatagramTransport> weak = host;
    ZVMediaSender sender(
        [weak](uint8_t type, ZVByteView payload) {
            if (auto transport = weak.lock()) transport->sendApplicationDatagram(type, payload);
        },
        [&, weak](uint8_t type, std::span<const ZVByteView> payloads) {
            if (workerThread.load(std::memory_order_relaxed) == 0) workerThread = pid_t(::syscall(SYS_gettid));
            fragments.fetch_add(payloads.size(), std::memory_order_relaxed);
            if (auto transport = weak.lock()) return transport->sendApplicationDatagrams(type, payloads);
            return ZVBatchSendOutcome{payloads.size(), std::nullopt};
        },
        32);
    auto& video = sender.video();
    video.configurePacing(bitrate, uint32_t(fps), video.deliveryState().generation);
    const ZVVideoPacer pacer = video.pacer();
    const size_t frameBytes = size_t(double(bitrate) / 8 / fps);
    const size_t lastLength = frameBytes - (videoFragmentCount(frameBytes) - 1) * kVideoFragmentCapacity;
    // When the pacer lets the last fragment go: after the burst credit, at the base rate.
    const double scheduleMs =
        std::max(0.0, double(frameBytes - lastLength) - pacer.burstBytes) / pacer.bytesPerMs;

    std::mutex lock;
    std::condition_variable done;
    std::vector<double> added;
    uint64_t completed = 0;
    ZVBytes frame(frameBytes, 0x33);
    auto submit = [&](uint64_t index) {
        double arrival = double(platform::uptimeNanoseconds()) / 1e6;
        video.submit(ZVVideoCodec::h264, index, index == 0, frame, std::nullopt, std::nullopt, arrival,
                     [&, arrival](const ZVMediaVideoSendResult& result) {
                         std::lock_guard<std::mutex> guard(lock);
                         if (result.receipt) added.push_back(std::max(0.0, result.receipt->sentAtMilliseconds - arrival - scheduleMs));
                         ++completed;
                         done.notify_all();
                     });
    };
    // One frame first, so the worker thread is known before the measurement starts.
    submit(0);
    {
        std::unique_lock<std::mutex> guard(lock);
        done.wait(guard, [&] { return completed == 1; });
        added.clear();
    }
    const pid_t tid = workerThread.load();
    const double cpuBefore = threadCpuMilliseconds(tid);
    const uint64_t fragmentsBefore = fragments.load();
    uint64_t submitted = 1;
    auto interval = std::chrono::nanoseconds(int64_t(1e9 / fps));
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        next += interval;
        std::this_thread::sleep_until(next);
        submit(submitted++);
    }
    {
        std::unique_lock<std::mutex> guard(lock);
        done.wait(guard, [&] { return completed == submitted; });
    }
    const double cpu = threadCpuMilliseconds(tid) - cpuBefore;
    const uint64_t sentFragments = fragments.load() - fragmentsBefore;
    running = false;
    drain.join();
    ::close(receiver);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frameBytes));
    state.counters["cpuPerFragmentUs"] = sentFragments ? cpu * 1000 / double(sentFragments) : 0;
    reportAddedDelays(state, added);
}
BENCHMARK(BM_VideoPacerPaced)->Apply(pacedAtTwoRates);

static void BM_RawPacedUdp(benchmark::State& state) {
    const double bitrate = double(state.range(0)) * 1e6, fps = 60;
    const double bytesPerMs = bitrate * 2.5 / 8000, burstBytes = std::max(bytesPerMs, 2304.0);
    const size_t frameBytes = size_t(bitrate / 8 / fps);
    const size_t fragmentCount = (frameBytes + kVideoFragmentCapacity - 1) / kVideoFragmentCapacity;
    const size_t lastLength = frameBytes - (fragmentCount - 1) * kVideoFragmentCapacity;
    const double scheduleMs = std::max(0.0, double(frameBytes - lastLength) - burstBytes) / bytesPerMs;
    int sender = rawudp::openSocket(100), receiver = rawudp::openSocket(100);
    sockaddr_in to = rawudp::addressOf(receiver);
    std::atomic<bool> running{true};
    std::thread drain([&] {
        uint8_t buffer[2048];
        while (running.load(std::memory_order_relaxed)) (void)::recv(receiver, buffer, sizeof buffer, 0);
    });
    (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    auto nowMs = [] { return double(platform::uptimeNanoseconds()) / 1e6; };
    auto sleepUntilMs = [](double ms) {
        int64_t ns = int64_t(ms * 1e6);
        timespec until{time_t(ns / 1000000000), long(ns % 1000000000)};
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
    };
    std::vector<uint8_t> datagram(1188, 7);
    std::vector<double> added;
    double nextSend = 0;
    double nextFrame = nowMs();
    for (auto _ : state) {
        nextFrame += 1000.0 / fps;
        sleepUntilMs(nextFrame);
        double arrival = nowMs();
        double sentAt = arrival;
        for (size_t index = 0; index < fragmentCount;) {
            double current = nowMs();
            nextSend = std::max(nextSend, current - burstBytes / bytesPerMs);
            if (nextSend > current) {
                sleepUntilMs(nextSend);
                continue;
            }
            while (index < fragmentCount && nextSend <= current) {
                size_t length = index + 1 == fragmentCount ? lastLength : kVideoFragmentCapacity;
                ::sendto(sender, datagram.data(), length + 60, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                nextSend += double(length) / bytesPerMs;
                ++index;
            }
            sentAt = nowMs();
        }
        added.push_back(std::max(0.0, sentAt - arrival - scheduleMs));
    }
    (void)::prctl(PR_SET_TIMERSLACK, 50000UL, 0, 0, 0);
    running = false;
    drain.join();
    ::close(sender);
    ::close(receiver);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frameBytes));
    reportAddedDelays(state, added);
}
BENCHMARK(BM_RawPacedUdp)->Apply(pacedAtTwoRates);
