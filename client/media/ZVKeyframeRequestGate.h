#pragma once
// When the controller asks the host for a keyframe (type 23). A loss the decoder conceals is left
// to the host's intra refresh while the stream shows one (a refresh wave or a whole keyframe began
// within the last two periods): the refresh heals the loss within a period or two anyway, and a
// keyframe is many frames' worth of datagrams that a lossy path rarely delivers whole. A keyframe
// counts as a wave because the host's refresh starts its first wave a period after it: keyframes
// asked for more often than that would keep a refreshing stream from ever showing one. A host
// without a refresh is still asked after a concealed loss, at most once in two periods. Every other need (no
// picture to build on, a decoder that failed or fell behind, a path that came back, a stream that
// has not shown its first picture), and a concealed loss on a stream without a refresh, asks at
// once; requests within one refresh period coalesce into the first. A whole keyframe answers
// them all: a loss after it may ask again at once.
// A plain value; the receive loop and the pump use it under the application's receive lock.
#include <cstdint>
#include <optional>

namespace corvessa {

class ZVKeyframeRequestGate {
public:
    // How often the host's encoder sweeps its refresh over the whole picture.
    static constexpr uint64_t kRefreshPeriodMs = 1000;

    enum class Need : uint8_t { concealedLoss, keyframe };

    // A frame that starts a refresh wave arrived at nowMs.
    void noteRefreshWave(uint64_t nowMs) { lastWaveAt_ = nowMs; }
    // A whole keyframe arrived at nowMs.
    void noteKeyframe(uint64_t nowMs) {
        lastWaveAt_ = nowMs;
        lastRequestAt_.reset();
    }
    // Whether a request for `need` goes out now (and counts as sent when it does).
    bool shouldRequest(Need need, uint64_t nowMs);

private:
    std::optional<uint64_t> lastWaveAt_;
    std::optional<uint64_t> lastRequestAt_;
};

}  // namespace corvessa
