#pragma once
// The controller's reassembler of type-32 video fragments. It checks each fragment, puts the
// fragments of one frame together in any order, hands up whole frames and estimates losses from
// the frame IDs for the stream statistics. Nothing is resent, but fragments the network lost are
// rebuilt from the frame's type-38 parity when enough of the frame and its parity arrived (a host
// sends parity only to a controller that announced it understands it). A frame that still misses
// a fragment is not completed, and a keyframe request is raised for it. In an H.264 stream the
// NAL units of such a frame that arrived whole are still handed up once a newer frame begins (the
// decoder conceals the slices that are missing, and the host's intra refresh heals them): with
// several slices per frame most of the picture is still right, where skipping the frame would
// leave every block of the next one predicted from a picture one frame older. The stream goes on
// with the next frame, marked as following a loss when nothing of the lost one could be handed
// up. An HEVC stream (one slice per frame) loses the incomplete frame whole and goes on the same
// way; the decoder then keeps its pictures from the window until a keyframe heals the stream.
//
// Not thread-safe: the receive path serialises receiveFragment, receiveParity and
// discardUntilKeyFrame; only counters() may be read from another thread.
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "common/Bytes.h"
#include "peerlink/ZVEncodedFrame.h"
#include "peerlink/ZVReceivedDatagram.h"

namespace corvessa {

struct ZVMediaReceiverCounters {
    uint64_t videoBytes = 0;         // fragment bytes received
    uint64_t fragmentsReceived = 0;
    uint64_t fragmentsLost = 0;      // estimated
    uint64_t framesComplete = 0;
    uint64_t framesLost = 0;         // estimated; an incomplete frame handed up counts as lost
    uint64_t fragmentsRecovered = 0; // rebuilt from parity
    uint64_t framesRecovered = 0;    // completed with rebuilt fragments
    uint64_t parityReceived = 0;     // parity datagrams
    uint64_t parityBytes = 0;        // their parity bytes
    bool operator==(const ZVMediaReceiverCounters&) const = default;
};

class ZVMediaReceiver {
public:
    // A new receiver waits for a keyframe: the first frame it hands up is one.
    ZVMediaReceiver() = default;

    // Takes one datagram (type 32 or 38; others give nothing); gives the frame it completed.
    std::optional<ZVEncodedFrame> receiveFragment(const ZVReceivedDatagram& datagram);
    // Same, for the payload of a type-32 datagram.
    std::optional<ZVEncodedFrame> receiveFragment(ZVByteView payload);
    // Same, for the payload of a type-38 parity datagram.
    std::optional<ZVEncodedFrame> receiveParity(ZVByteView payload);
    // After receiveFragment: what arrived of an incomplete H.264 frame that a newer frame overtook
    // (its whole NAL units, marked incomplete), to be decoded before the frame receiveFragment
    // gave. One that is not taken before the next fragment is dropped, as a lost frame.
    std::optional<ZVEncodedFrame> takeIncompleteFrame();

    // After a decode backlog was flushed: drops the frame in progress unless it is a keyframe and
    // waits for the next keyframe (the pending request is left as it is).
    void discardUntilKeyFrame();
    // After the decoder refused a frame of `codec`: an H.264 stream goes on (the decoder starts
    // again and shows pictures only once the stream has recovered); others wait for a keyframe.
    void frameRefused(ZVVideoCodec codec);

    // A keyframe should be requested; the caller reads and clears it after a fragment that gave
    // no frame.
    bool keyFrameRequestPending() const { return keyFrameRequestPending_; }
    bool takeKeyFrameRequest() {
        bool pending = keyFrameRequestPending_;
        keyFrameRequestPending_ = false;
        return pending;
    }
    bool waitingForKeyFrame() const { return waitingForKeyFrame_; }

    ZVMediaReceiverCounters counters() const;

private:
    // The fields every fragment and parity datagram of a frame repeat.
    struct FrameFields {
        uint32_t frameID;
        uint32_t frameSize;
        uint32_t count;
        ZVVideoCodec codec;
        bool keyFrame;
        uint64_t timestamp100ns;
    };
    void dropUntakenIncompleteFrame();
    // Starts the frame these fields name when it is due (ending an overtaken one); false when the
    // datagram is to be dropped: an older frame, a non-key frame while waiting for a keyframe, or
    // fields that disagree with the frame in progress.
    bool enterFrame(const FrameFields& fields);
    // Rebuilds the group's missing fragments once enough of its fragments and parity arrived.
    void recoverGroup(uint32_t group);
    // The frame in progress, when it is whole.
    std::optional<ZVEncodedFrame> completeFrame();
    void resetFrame();
    // The whole NAL units of the incomplete frame in progress, when they hold a slice.
    std::optional<ZVEncodedFrame> salvageIncompleteFrame() const;
    // Frames up to the one before `nextFrameID` were lost.
    void noteLoss(uint32_t nextFrameID);
    // `arrived` false: a frame completed without any of its fragments arriving.
    void accountFragment(uint32_t frameID, uint32_t count, uint32_t length, bool arrived = true);

    mutable std::mutex countersLock_;
    ZVMediaReceiverCounters counters_;

    // Loss accounting against a reference frame.
    bool counting_ = false;
    uint32_t countFrameID_ = 0;
    uint32_t countFragments_ = 0;
    uint32_t countReceived_ = 0;
    bool countDelivered_ = false;

    // The frame in progress, when `assembling_`.
    bool assembling_ = false;
    uint32_t frameID_ = 0;
    uint32_t newestCompletedFrameID_ = 0;
    uint32_t frameBytes_ = 0;
    uint32_t fragmentCount_ = 0;
    uint32_t receivedCount_ = 0;
    ZVVideoCodec codec_ = ZVVideoCodec::h264;
    bool keyFrame_ = false;
    uint64_t timestamp100ns_ = 0;
    ZVBytes frame_;
    std::vector<uint8_t> received_;  // one flag per fragment; its capacity is kept across frames
    uint32_t recoveredCount_ = 0;    // fragments of it rebuilt
    // Its parity groups: blocks (fragments and parity) arrived per group, and the parity itself
    // once some arrived (parityPerGroup_ 0 before).
    uint32_t groupCount_ = 0;
    std::vector<uint32_t> groupBlocks_;
    uint32_t parityPerGroup_ = 0;
    size_t parityBlockLength_ = 0;
    ZVBytes parity_;
    std::vector<uint8_t> parityReceived_;

    bool waitingForKeyFrame_ = true;
    bool afterLoss_ = false;  // the next frame handed up follows a loss
    bool keyFrameDelivered_ = false;  // since the receiver last waited for one
    bool keyFrameRequestPending_ = false;
    uint32_t signalledFrameID_ = 0;
    std::optional<ZVEncodedFrame> incomplete_;  // handed up by takeIncompleteFrame
};

}  // namespace corvessa
