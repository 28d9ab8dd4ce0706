#pragma once
// One encoded video frame as the host's encoder gives it and the controller's media receiver
// hands it up: an Annex B access unit with its ID, codec, time and keyframe flag.
#include <cstdint>

#include "common/Bytes.h"
#include "peerlink/ZVVideoCodec.h"

namespace corvessa {

struct ZVEncodedFrame {
    uint32_t id = 0;
    ZVVideoCodec codec = ZVVideoCodec::h264;
    uint64_t timestamp100ns = 0;
    bool keyFrame = false;
    ZVBytes bytes;
    // Set by the controller's receiver: frames right before this one were lost, so the picture it
    // gives is damaged until a keyframe or the encoder's refresh heals the stream.
    bool afterLoss = false;
    // Set by the controller's receiver on an H.264 frame that lost fragments: only its whole NAL
    // units are left, and the decoder conceals the slices that are missing.
    bool incomplete = false;
    bool operator==(const ZVEncodedFrame&) const = default;
};

}  // namespace corvessa
