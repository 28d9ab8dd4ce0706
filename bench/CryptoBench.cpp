#include <benchmark/benchmark.h>

#include <vector>

#include "platform/Crypto.h"

using namespace corvessa::platform;

// Baselines: OpenSSL AES-256-GCM on one link payload, called directly.
static void BM_RawAesGcmSeal(benchmark::State& state) {
    std::vector<uint8_t> key(32, 7), nonce(12, 1), aad(20, 2), plain(size_t(state.range(0)), 3);
    std::vector<uint8_t> cipher(plain.size()), tag(16);
    for (auto _ : state) {
        aesGcmSeal(key, nonce, aad, plain, cipher.data(), tag.data());
        benchmark::DoNotOptimize(tag.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawAesGcmSeal)->Arg(1152);

static void BM_RawAesGcmOpen(benchmark::State& state) {
    std::vector<uint8_t> key(32, 7), nonce(12, 1), aad(20, 2), plain(size_t(state.range(0)), 3);
    std::vector<uint8_t> cipher(plain.size()), tag(16), opened(plain.size());
    aesGcmSeal(key, nonce, aad, plain, cipher.data(), tag.data());
    for (auto _ : state) {
        bool ok = aesGcmOpen(key, nonce, aad, cipher, tag, opened.data());
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawAesGcmOpen)->Arg(1152);
