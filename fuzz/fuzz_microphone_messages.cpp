// The microphone's outside input: the guest's packets and text blocks as the host decodes them,
// the host's bridge status text as the controller reads it, and the sample streams the converter
// and the playout take. Traps a decoded packet or block that does not encode back to its input,
// a status that does not survive its own text form, a device name the host would report in a
// form the controller refuses, and a converter or playout that hands out the wrong amount.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "session/ZVMicrophoneBridgeStatus.h"
#include "client/media/ZVMicrophonePCMConverter.h"
#include "session/ZVMicrophonePacket.h"
#include "fuzz/FuzzReader.h"
#include "host/media/ZVMicrophonePlayout.h"
#include "platform/Base64.h"

using namespace corvessa;
using corvessa::fuzzing::FuzzReader;

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

void packets(ZVByteView input) {
    auto decoded = decodeMicrophonePacket(input);
    if (!decoded) return;
    auto rebuilt = buildMicrophonePacket(decoded->sequence, decoded->samples);
    check(rebuilt && ZVBytes(input.begin(), input.end()) == *rebuilt);
}

void textBlocks(const std::string& text) {
    auto block = decodeMicrophoneTextBlock(text);
    if (!block) return;
    check(block->size() == 480);
    ZVBytes bytes;
    for (int16_t sample : *block) {
        bytes.push_back(uint8_t(uint16_t(sample)));
        bytes.push_back(uint8_t(uint16_t(sample) >> 8));
    }
    check(platform::base64Encode(bytes) == text);
}

void statusTexts(const std::string& text) {
    auto status = parseMicrophoneBridgeStatus(text);
    if (status) {
        auto again = parseMicrophoneBridgeStatus(ZVMicrophoneBridgeStatus::reportKey(*status));
        check(again && *again == *status);
    }
    // Whatever the device is called, the controller accepts what the host reports.
    for (bool ready : {true, false}) {
        ZVMicrophoneBridgeStatus reported{ready, "coreaudio-vb-cable", text, "user-overridden",
                                          ready ? std::nullopt : std::optional<std::string>("sink-failed")};
        auto parsed = parseMicrophoneBridgeStatus(ZVMicrophoneBridgeStatus::reportKey(reported));
        check(parsed && parsed->device == reportedMicrophoneDeviceName(text));
    }
}

void sampleStreams(FuzzReader& in) {
    ZVMicrophonePCMConverter converter;
    ZVMicrophonePlayout playout;
    std::vector<int16_t> out(4096);
    while (!in.empty()) {
        uint8_t op = in.byte();
        if (op % 3 == 0) {
            static const int64_t rates[] = {0, 8000, 44100, 48000, 96000, 384000, 384001};
            ZVMicrophoneSampleChunk chunk{{}, rates[in.byte() % 7], int64_t(in.byte() % 34)};
            size_t samples = in.u16() % 5000;
            for (size_t i = 0; i < samples; ++i) chunk.samples.push_back(float(int8_t(in.byte())) / 64.0f);
            size_t before = converter.pendingSamples();
            auto blocks = converter.convert(chunk);
            for (const auto& block : blocks) check(block.size() == 480);
            check(converter.pendingSamples() < 480 || (blocks.empty() && converter.pendingSamples() == before));
        } else if (op % 3 == 1) {
            std::vector<int16_t> samples(in.u16() % 30000, int16_t(in.u16()));
            playout.push(samples.data(), samples.size());
        } else {
            size_t n = 1 + in.u16() % 4096;
            std::fill(out.begin(), out.end(), int16_t(0x7ABC));
            playout.render(out.data(), n);
            for (size_t i = n; i < out.size(); ++i) check(out[i] == int16_t(0x7ABC));
        }
        check(playout.count() >= 0 && playout.count() <= ZVMicrophonePlayout::kRingSamples);
        check(playout.target() >= ZVMicrophonePlayout::kMinimumTarget &&
              playout.target() <= ZVMicrophonePlayout::kMaximumTarget);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    ZVByteView rest(data + 1, size - 1);
    std::string text(rest.begin(), rest.end());
    switch (data[0] % 4) {
        case 0: packets(rest); break;
        case 1: textBlocks(text); break;
        case 2: statusTexts(text); break;
        default: {
            FuzzReader in{rest.data(), rest.size()};
            sampleStreams(in);
        }
    }
    return 0;
}
