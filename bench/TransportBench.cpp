#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "RawSealedUdp.h"

#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "platform/Crypto.h"

using namespace corvessa;

namespace {

ZVSessionKey benchKey() {
    ZVSessionKey key;
    key.fill(7);
    return key;
}

}  // namespace

// The link's own sealing and opening of one full payload, to compare with BM_RawAesGcmSeal/Open.
static void BM_SealDatagram(benchmark::State& state) {
    ZVSessionKey key = benchKey();
    std::vector<uint8_t> payload(size_t(state.range(0)), 3);
    uint8_t out[kMaxDatagramBytes];
    uint64_t number = (uint64_t(1) << 48) | 1;
    for (auto _ : state) {
        size_t n = sealDatagramInto(kHostRole, ZVPacketType::videoFragment, payload, key, number++, out);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealDatagram)->Arg(1152)->UseRealTime();

static void BM_OpenDatagram(benchmark::State& state) {
    ZVSessionKey key = benchKey();
    std::vector<uint8_t> payload(size_t(state.range(0)), 3);
    ZVBytes datagram = sealDatagram(kHostRole, ZVPacketType::videoFragment, payload, key, (uint64_t(1) << 48) | 1);
    uint8_t opened[kMaxDatagramPayload];
    for (auto _ : state) {
        auto header = parseDatagramHeader(datagram, kHostRole);
        bool ok = header && openDatagramPayload(datagram, *header, key, opened);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenDatagram)->Arg(1152)->UseRealTime();

// A controller sending sealed full payloads to a host that receives and opens them, one at a
// time in one thread; its limit is BM_RawSealedUdpLoopback. ratioToRaw compares the two from
// blocks of each run in turn after the timed loop (our bytes per second over the raw loop's):
// the machine's speed drifts between benchmarks run minutes apart by more than the gap.
static void BM_TransportLoopback(benchmark::State& state) {
    ZVBytes key(32, 9);
    auto host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "127.0.0.1");
    auto controller = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "auto");
    host->configure("-", 0, key, 1);
    controller->configure("127.0.0.1", host->boundPort(), key, 1);
    std::vector<uint8_t> payload(size_t(state.range(0)), 5);
    ZVReceivedDatagram received;
    auto oneOfOurs = [&] {
        controller->sendApplicationDatagram(ZVPacketType::userDataFragment, payload);
        host->receiveDatagram(received);
        benchmark::DoNotOptimize(received.payload.data());
    };
    for (auto _ : state) {
        try {
            oneOfOurs();
        } catch (const ZVWireError& e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));

    // The raw loop of BM_RawSealedUdpLoopback, with the same payload.
    rawudp::SealedLoop loop;
    auto oneRaw = [&] {
        loop.roundTrip(payload.data(), payload.size());
        benchmark::DoNotOptimize(loop.opened());
    };
    constexpr int kBlocks = 6, kPerBlock = 20000;
    double ours = 0, raw = 0;
    auto timed = [](auto&& one) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kPerBlock; ++i) one();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    try {
        for (int block = 0; block < kBlocks; ++block) {
            ours += timed(oneOfOurs);
            raw += timed(oneRaw);
        }
    } catch (const ZVWireError& e) {
        state.SkipWithError(e.what());
    }
    state.counters["ratioToRaw"] = ours > 0 ? raw / ours : 0;
}
BENCHMARK(BM_TransportLoopback)->Arg(1152)->UseRealTime();
