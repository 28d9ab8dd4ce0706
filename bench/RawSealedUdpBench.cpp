// The raw limits of the link's work on loopback: the best plain programs doing what the link
// does (every datagram of 1188 bytes sealed with AES-256-GCM, numbered, and checked and opened one
// by one), on the plain means of RawSealedUdp.h. All in wall time, counting delivered bytes only.
//
// BM_RawSealedBatchUdp: one sender thread sealing full datagrams and sending them 55 at a time
// with UDP_SEGMENT (the most one send carries), one receiver thread (the benchmark's) taking
// them with recvmmsg (receive:0, 64 at a time) or with UDP_GRO (receive:1, one coalesced
// message per call, cut into its datagrams), opening each. The sender never waits: what the
// receiver cannot take the kernel drops, so the figure is the most one receiving thread can
// check and open. It is the limit of the reliable data channel (BM_ReliableDataLoopback), whose
// receiver does the same work plus its own bookkeeping. One iteration: 1 MiB of payload opened.
//
// BM_RawSealedUdpLoopback: one thread sealing one datagram, sendto, recvfrom, opening it: the
// limit of BM_TransportLoopback, which does exactly that through the link's transports.
//
// BM_RawSealedGsoSender: the video worker's work done plain in one thread: frames of the
// BM_VideoPacer sequence (a 200 KB keyframe, then nine 20 KB frames) cut into fragments of the
// link's size (1128 bytes of picture behind a 24-byte fragment header), each sealed, and each
// frame's fragments sent 55 at a time with UDP_SEGMENT, unpaced. The far end is the GroDrain both
// video benchmarks share; bytes count only when they reached it. One iteration: 300 frames.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "RawSealedUdp.h"

using namespace rawudp;

static void BM_RawSealedBatchUdp(benchmark::State& state) {
    const bool gro = state.range(0) == 1;
    int sender = openSocket(100), receiver = openSocket(100);
    if (gro) enableGro(receiver);
    const sockaddr_in to = addressOf(receiver);
    std::atomic<bool> running{true};
    std::thread sending([&] {
        Sealer sealer;
        std::vector<uint8_t> payload(kPayloadBytes, 5), batch(kSegmentsPerSend * kDatagramBytes);
        uint64_t number = 1;
        while (running.load(std::memory_order_relaxed)) {
            for (size_t i = 0; i < kSegmentsPerSend; ++i)
                sealer.seal(number++, payload.data(), payload.size(), batch.data() + i * kDatagramBytes);
            sendSegmented(sender, to, batch.data(), batch.size(), uint16_t(kDatagramBytes));
        }
    });

    Opener opener;
    uint8_t opened[kPayloadBytes];
    uint64_t refused = 0;
    // recvmmsg's slots, or one 64 KiB buffer for a coalesced message.
    constexpr size_t slots = 64;
    std::vector<uint8_t> buffers(gro ? 65536 : slots * kDatagramBytes);
    std::array<iovec, slots> io;
    std::array<mmsghdr, slots> headers;
    uint64_t carried = 0;  // payload bytes opened beyond the last whole MiB
    for (auto _ : state) {
        while (carried < 1048576) {
            if (gro) {
                uint16_t segment = 0;
                ssize_t n = receiveCoalesced(receiver, buffers.data(), buffers.size(), segment);
                if (n <= 0) continue;
                for (size_t at = 0; at < size_t(n); at += segment) {
                    size_t length = std::min<size_t>(segment, size_t(n) - at);
                    size_t got = opener.open(buffers.data() + at, length, opened);
                    carried += got;
                    refused += got == 0;
                }
                continue;
            }
            for (size_t i = 0; i < slots; ++i) {
                io[i] = iovec{buffers.data() + i * kDatagramBytes, kDatagramBytes};
                headers[i] = mmsghdr{};
                headers[i].msg_hdr.msg_iov = &io[i];
                headers[i].msg_hdr.msg_iovlen = 1;
            }
            int count = ::recvmmsg(receiver, headers.data(), slots, MSG_WAITFORONE, nullptr);
            for (int i = 0; i < count; ++i) {
                size_t got = opener.open(buffers.data() + size_t(i) * kDatagramBytes, headers[size_t(i)].msg_len, opened);
                carried += got;
                refused += got == 0;
            }
        }
        carried -= 1048576;
        benchmark::DoNotOptimize(opened);
    }
    running = false;
    sending.join();
    ::close(sender);
    ::close(receiver);
    state.SetBytesProcessed(int64_t(state.iterations()) * 1048576);
    state.counters["refused"] = double(refused);
}
// The median of three, as for BM_ReliableDataLoopback, which is compared with it.
BENCHMARK(BM_RawSealedBatchUdp)
    ->ArgName("receive")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

static void BM_RawSealedUdpLoopback(benchmark::State& state) {
    SealedLoop loop;
    std::vector<uint8_t> payload(size_t(state.range(0)), 5);
    uint64_t refused = 0;
    for (auto _ : state) {
        refused += !loop.roundTrip(payload.data(), payload.size());
        benchmark::DoNotOptimize(loop.opened());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["refused"] = double(refused);
}
BENCHMARK(BM_RawSealedUdpLoopback)->Arg(1152)->UseRealTime();

static void BM_RawSealedGsoSender(benchmark::State& state) {
    constexpr size_t fragmentHeader = 24, capacity = 1128, framesPerIteration = 300;
    GroDrain drain;
    const sockaddr_in to = drain.address();
    int sender = openSocket(100);
    Sealer sealer;
    std::vector<uint8_t> keyFrame(200000, 0x5A), delta(20000, 0x33), payload(kPayloadBytes);
    std::vector<uint8_t> batch(kSegmentsPerSend * kDatagramBytes);
    uint64_t number = 1, frameIndex = 0, failedSends = 0, sealedBytes = 0;
    for (auto _ : state) {
        for (size_t f = 0; f < framesPerIteration; ++f, ++frameIndex) {
            const std::vector<uint8_t>& frame = frameIndex % 10 == 0 ? keyFrame : delta;
            const size_t fragments = (frame.size() + capacity - 1) / capacity;
            size_t inBatch = 0, batchBytes = 0;
            for (size_t index = 0; index < fragments; ++index) {
                // The fragment: a header (frame, index, count, size) and its share of the picture.
                const size_t offset = index * capacity, length = std::min(capacity, frame.size() - offset);
                std::memset(payload.data(), 0, fragmentHeader);
                std::memcpy(payload.data(), &frameIndex, 8);
                std::memcpy(payload.data() + 8, &index, 4);
                std::memcpy(payload.data() + fragmentHeader, frame.data() + offset, length);
                batchBytes += sealer.seal(number++, payload.data(), fragmentHeader + length, batch.data() + batchBytes);
                if (++inBatch == kSegmentsPerSend || index + 1 == fragments) {
                    sealedBytes += batchBytes;
                    failedSends += !sendSegmented(sender, to, batch.data(), batchBytes, uint16_t(kDatagramBytes));
                    inBatch = batchBytes = 0;
                }
            }
        }
    }
    const uint64_t delivered = drain.settledBytes();
    ::close(sender);
    state.SetBytesProcessed(int64_t(delivered));
    state.counters["failedSends"] = double(failedSends);
    state.counters["deliveredShare"] = double(delivered) / double(std::max<uint64_t>(sealedBytes, 1));
}
BENCHMARK(BM_RawSealedGsoSender)->Unit(benchmark::kMillisecond)->UseRealTime();
