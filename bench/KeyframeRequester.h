#pragma once
// The controller's keyframe requests as its receive loop and pump send them, for the video
// benchmarks: the receiver raises a request only for a loss its parity could not repair; a loss
// the decoder conceals is left to the host's intra refresh while refresh waves arrive, and asked
// for only when none followed; a stream with nothing to build on, a refused frame or a decoder
// that fell behind asks at once; requests within one refresh period coalesce, and a whole
// keyframe answers them all. Until the first picture, a keyframe is asked for once a period;
// counted here from the stream's first fragment, since the benchmarks start the host's path after
// the controller's loop (the program's first request, sent at connection, is answered by the
// keyframe every encoder starts with).
#include <atomic>
#include <cstdint>
#include <optional>

#include "client/media/ZVKeyframeRequestGate.h"
#include "client/media/ZVVideoDecoder.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVMediaReceiver.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "platform/Clock.h"

class KeyframeRequester {
public:
    // Why the stream needs a keyframe, as the request's reason byte tells the host.
    enum class Need : uint8_t { loss = 1, decodeFailure = 2, decodeBacklog = 3 };

    // Sends on `controller`; counts each request sent in `sent`.
    KeyframeRequester(corvessa::ZVSecureDatagramTransport& controller, std::atomic<uint64_t>& sent)
        : controller_(controller), sent_(sent) {}

    // After the receiver took a fragment: the loss it could not repair, if it raised one. A loss
    // while it waits for a keyframe left nothing to build on.
    void afterFragment(corvessa::ZVMediaReceiver& receiver) {
        if (!streamingSince_) streamingSince_ = corvessa::platform::uptimeMilliseconds();
        if (!receiver.takeKeyFrameRequest()) return;
        request(Need::loss, receiver.waitingForKeyFrame() ? corvessa::ZVKeyframeRequestGate::Need::keyframe
                                                          : corvessa::ZVKeyframeRequestGate::Need::concealedLoss);
    }
    // A refused frame or a flushed decode backlog: the stream needs a keyframe.
    void keyframeNeeded(Need need) { request(need, corvessa::ZVKeyframeRequestGate::Need::keyframe); }
    // A frame handed to the decoder: a whole keyframe answers every request; a refresh wave's
    // start shows that the host's refresh heals what was concealed.
    void frameArrived(const corvessa::ZVEncodedFrame& frame) {
        const uint64_t now = corvessa::platform::uptimeMilliseconds();
        if (frame.keyFrame && !frame.incomplete) {
            gate_.noteKeyframe(now);
            reason_ = Need::loss;
        } else if (containsRecoveryPoint(frame.codec, frame.bytes)) {
            gate_.noteRefreshWave(now);
        }
    }
    // Each pass of the loop, as the pump's tick: before the first picture a keyframe once a
    // period; after it, a concealed loss that no refresh followed.
    void tick(bool pictureShown) {
        const uint64_t now = corvessa::platform::uptimeMilliseconds();
        if (pictureShown) {
            if (gate_.takeDueRequest(now)) send();
        } else if (streamingSince_ && now - *streamingSince_ >= corvessa::ZVKeyframeRequestGate::kRefreshPeriodMs &&
                   gate_.shouldRequest(corvessa::ZVKeyframeRequestGate::Need::keyframe, now)) {
            send();
        }
    }

private:
    void request(Need reason, corvessa::ZVKeyframeRequestGate::Need need) {
        if (reason != Need::loss) reason_ = reason;
        if (gate_.shouldRequest(need, corvessa::platform::uptimeMilliseconds())) send();
    }
    void send() {
        ++sent_;
        uint8_t byte = uint8_t(reason_);
        controller_.sendApplicationDatagram(corvessa::ZVPacketType::keyframeRequest, corvessa::ZVByteView(&byte, 1));
    }

    corvessa::ZVSecureDatagramTransport& controller_;
    std::atomic<uint64_t>& sent_;
    corvessa::ZVKeyframeRequestGate gate_;
    Need reason_ = Need::loss;
    std::optional<uint64_t> streamingSince_;
};
