#include <benchmark/benchmark.h>

#include <vector>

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
// time in one thread; its limit is BM_RawSealedUdpLoopback.
static void BM_TransportLoopback(benchmark::State& state) {
    ZVBytes key(32, 9);
    auto host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "127.0.0.1");
    auto controller = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "auto");
    host->configure("-", 0, key, 1);
    controller->configure("127.0.0.1", host->boundPort(), key, 1);
    std::vector<uint8_t> payload(size_t(state.range(0)), 5);
    ZVReceivedDatagram received;
    for (auto _ : state) {
        controller->sendApplicationDatagram(ZVPacketType::userDataFragment, payload);
        try {
            host->receiveDatagram(received);
        } catch (const ZVWireError& e) {
            state.SkipWithError(e.what());
            break;
        }
        benchmark::DoNotOptimize(received.payload.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TransportLoopback)->Arg(1152)->UseRealTime();
