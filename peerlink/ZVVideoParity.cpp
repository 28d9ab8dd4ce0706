#include "peerlink/ZVVideoParity.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "common/LittleEndian.h"
#include "peerlink/ZVVideoFragment.h"
#include "platform/ErasureCode.h"

namespace corvessa {

uint32_t videoParityGroupCount(uint32_t fragmentCount) {
    return (fragmentCount + kVideoParityGroupFragments - 1) / kVideoParityGroupFragments;
}

uint32_t videoParityGroupSize(uint32_t fragmentCount, uint32_t groupCount, uint32_t group) {
    if (groupCount == 0 || group >= groupCount || group >= fragmentCount) return 0;
    return (fragmentCount - group + groupCount - 1) / groupCount;
}

size_t videoParityBlockLength(uint32_t frameSize) { return std::min<size_t>(frameSize, kVideoFragmentCapacity); }

uint32_t videoParityPerGroup(uint32_t groupFragments, double lossFraction) {
    if (groupFragments == 0 || !(lossFraction > 0)) return 0;
    const double p = std::min(lossFraction, 0.5);
    const uint32_t most = std::min(kVideoParityMaximumPerGroup, (groupFragments + 1) / 2);
    uint32_t parity = 1;
    for (; parity < most; ++parity) {
        // The chance that more than `parity` of the n blocks are lost, from the binomial terms.
        const uint32_t n = groupFragments + parity;
        double term = std::pow(1 - p, double(n));  // none lost
        double rebuilt = term;
        for (uint32_t lost = 1; lost <= parity; ++lost) {
            term *= double(n - lost + 1) / double(lost) * p / (1 - p);
            rebuilt += term;
        }
        if (1 - rebuilt <= 0.001) break;
    }
    return parity;
}

std::optional<ZVVideoParityHeader> parseVideoParityHeader(ZVByteView payload) {
    if (payload.size() < kVideoParityHeaderBytes) return std::nullopt;
    const uint8_t* in = payload.data();
    ZVVideoParityHeader header;
    header.frameID = loadLE32(in);
    header.frameSize = loadLE32(in + 4);
    header.fragmentCount = loadLE16(in + 8);
    header.groupCount = in[10];
    header.group = in[11];
    header.parityCount = in[12];
    header.parityIndex = in[13];
    auto codec = videoCodecFromByte(in[14]);
    if (!codec) return std::nullopt;
    header.codec = *codec;
    header.keyFrame = in[15] != 0;
    header.timestamp100ns = loadLE64(in + 16);
    if (header.frameID == 0) return std::nullopt;
    if (header.frameSize < 1 || header.frameSize > kVideoFrameMaximumBytes) return std::nullopt;
    if (header.fragmentCount != videoFragmentCount(header.frameSize)) return std::nullopt;
    if (header.groupCount != videoParityGroupCount(header.fragmentCount) || header.group >= header.groupCount) {
        return std::nullopt;
    }
    if (header.parityCount < 1 || header.parityCount > kVideoParityMaximumPerGroup ||
        header.parityIndex >= header.parityCount) {
        return std::nullopt;
    }
    if (payload.size() != kVideoParityHeaderBytes + videoParityBlockLength(header.frameSize)) return std::nullopt;
    return header;
}

void writeVideoParity(const ZVEncodedFrame& frame, uint32_t parityPerGroup, std::vector<ZVBytes>& out) {
    const size_t size = frame.bytes.size();
    if (size < 1 || size > kVideoFrameMaximumBytes || parityPerGroup < 1 || parityPerGroup > kVideoParityMaximumPerGroup) {
        throw std::invalid_argument("video parity outside its frame");
    }
    const uint32_t fragments = videoFragmentCount(size);
    const uint32_t groups = videoParityGroupCount(fragments);
    const size_t length = videoParityBlockLength(uint32_t(size));
    out.resize(size_t(groups) * parityPerGroup);
    // The last fragment padded to the block length, when it is shorter.
    ZVBytes padded(length, 0);
    const size_t lastOffset = size_t(fragments - 1) * kVideoFragmentCapacity;
    std::memcpy(padded.data(), frame.bytes.data() + lastOffset, size - lastOffset);

    std::vector<const uint8_t*> data;
    std::vector<uint8_t*> parity(parityPerGroup);
    for (uint32_t group = 0; group < groups; ++group) {
        data.clear();
        for (uint32_t index = group; index < fragments; index += groups) {
            data.push_back(index + 1 == fragments ? padded.data() : frame.bytes.data() + size_t(index) * kVideoFragmentCapacity);
        }
        for (uint32_t p = 0; p < parityPerGroup; ++p) {
            ZVBytes& payload = out[size_t(p) * groups + group];
            payload.resize(kVideoParityHeaderBytes + length);
            uint8_t* h = payload.data();
            storeLE32(h, frame.id);
            storeLE32(h + 4, uint32_t(size));
            storeLE16(h + 8, uint16_t(fragments));
            h[10] = uint8_t(groups);
            h[11] = uint8_t(group);
            h[12] = uint8_t(parityPerGroup);
            h[13] = uint8_t(p);
            h[14] = uint8_t(frame.codec);
            h[15] = frame.keyFrame ? 1 : 0;
            storeLE64(h + 16, frame.timestamp100ns);
            parity[p] = h + kVideoParityHeaderBytes;
        }
        platform::ErasureCode code{int(data.size()), int(parityPerGroup)};
        code.encode(data, parity, length);
    }
}

}  // namespace corvessa
