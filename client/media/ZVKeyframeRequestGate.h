#pragma once
// When the controller asks the host for a keyframe (type 23). A loss the decoder conceals is left
// to the host's intra refresh: while the stream shows one (a refresh wave or a whole keyframe
// began within the last two periods) the request waits, and is dropped when a wave or a keyframe
// follows the loss within two periods; only a host that then showed none is asked. A refresh heals
// the loss within a period or two anyway, and a keyframe is many frames' worth of datagrams that a
// lossy path rarely delivers whole. A keyframe counts as a wave because the host's refresh starts
// its first wave a period after it: keyframes asked for more often than that would keep a
// refreshing stream from ever showing one. A concealed loss on a stream that showed no wave for
// two periods, and every other need (no picture to build on, a decoder that failed or fell behind,
// a path that came back, a stream that has not shown its first picture), asks at once. Requests
// within one refresh period coalesce into the first; a whole keyframe answers them all, so a need
// after it may ask again at once.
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
    void noteRefreshWave(uint64_t nowMs) {
        lastWaveAt_ = nowMs;
        waitingLossAt_.reset();
    }
    // A whole keyframe arrived at nowMs.
    void noteKeyframe(uint64_t nowMs) {
        noteRefreshWave(nowMs);
        lastRequestAt_.reset();
    }
    // Whether a request for `need` goes out now (and counts as sent when it does).
    bool shouldRequest(Need need, uint64_t nowMs);
    // Whether a concealed loss that waited for the refresh saw none and is to be asked for now
    // (and counts as sent when it is). The pump asks every tick.
    bool takeDueRequest(uint64_t nowMs);
    // Whether a keyframe asked for a period ago or longer is asked for again because pictures
    // are still withheld (and counts as sent when it is): the request or its answer was lost, or
    // came cut short. None once a whole keyframe came after the request: it heals them.
    bool takeRepeatRequest(uint64_t nowMs);

private:
    bool coalesced(uint64_t nowMs);

    std::optional<uint64_t> lastWaveAt_;
    std::optional<uint64_t> lastRequestAt_;
    std::optional<uint64_t> waitingLossAt_;  // a concealed loss waits for a wave
};

}  // namespace corvessa
