#include <benchmark/benchmark.h>

#include <stdexcept>
#include <vector>

#include "common/LittleEndian.h"
#include "peerlink/ZVMediaReceiver.h"
#include "peerlink/ZVVideoFragment.h"

using namespace corvessa;

// Whole 100 KB frames, cut into type-32 payloads as the host sends them, reassembled by the
// controller's receiver. Each iteration is one frame; the fragments are made once and only
// their frame ID is advanced, so the figure is the receiver's own work.
static void BM_MediaReceiverReassembly(benchmark::State& state) {
    const size_t frameBytes = size_t(state.range(0));
    ZVEncodedFrame frame{1, ZVVideoCodec::h264, 0, true, ZVBytes(frameBytes)};
    for (size_t i = 0; i < frameBytes; ++i) frame.bytes[i] = uint8_t(i * 31);
    std::vector<ZVReceivedDatagram> fragments(videoFragmentCount(frameBytes));
    for (size_t i = 0; i < fragments.size(); ++i) {
        fragments[i].type = kVideoFragmentType;
        writeVideoFragment(frame, uint16_t(i), fragments[i].payload);
    }

    ZVMediaReceiver receiver;
    uint32_t id = 1;
    for (auto _ : state) {
        std::optional<ZVEncodedFrame> out;
        for (auto& fragment : fragments) {
            storeLE32(fragment.payload.data(), id);
            out = receiver.receiveFragment(fragment);
        }
        if (!out || out->bytes.size() != frameBytes) throw std::runtime_error("frame not reassembled");
        benchmark::DoNotOptimize(out->bytes.data());
        ++id;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frameBytes));
    state.counters["fragments/frame"] = double(fragments.size());
}
BENCHMARK(BM_MediaReceiverReassembly)->Arg(100 * 1024);
