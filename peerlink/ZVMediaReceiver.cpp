#include "peerlink/ZVMediaReceiver.h"

#include <algorithm>
#include <cstring>

#include "peerlink/ZVNALUnits.h"
#include "peerlink/ZVVideoFragment.h"

namespace corvessa {

std::optional<ZVEncodedFrame> ZVMediaReceiver::receiveFragment(const ZVReceivedDatagram& datagram) {
    if (datagram.type != kVideoFragmentType) return std::nullopt;
    return receiveFragment(datagram.payload);
}

std::optional<ZVEncodedFrame> ZVMediaReceiver::receiveFragment(ZVByteView payload) {
    if (incomplete_) {  // not taken: lost, and the next frame follows a loss
        incomplete_.reset();
        afterLoss_ = true;
    }
    auto parsed = parseVideoFragmentHeader(payload);
    if (!parsed) return std::nullopt;
    const ZVVideoFragmentHeader& h = *parsed;

    accountFragment(h.frameID, h.count, h.length);

    if (!frame_.empty() && h.frameID != frameID_) {
        if (int32_t(h.frameID - frameID_) < 1) return std::nullopt;  // an older frame
        if (receivedCount_ != fragmentCount_) {  // overtaken incomplete
            noteLoss(h.frameID);
            incomplete_ = salvageIncompleteFrame();
            if (incomplete_) {
                // Handed up in its place, marked itself: the frame after it is next in line.
                newestCompletedFrameID_ = frameID_;
                afterLoss_ = false;
                if (keyFrame_) {
                    // The stream starts from what arrived of the keyframe; the request for a
                    // whole one stays raised.
                    waitingForKeyFrame_ = false;
                    keyFrameDelivered_ = true;
                }
            }
        }
        resetFrame();
    }
    if (frame_.empty()) {
        if (newestCompletedFrameID_ != 0) {
            if (int32_t(h.frameID - newestCompletedFrameID_) < 1) return std::nullopt;
            if (h.frameID != uint32_t(newestCompletedFrameID_ + 1)) noteLoss(h.frameID);  // skipped
        }
        if (waitingForKeyFrame_ && !h.keyFrame) {
            if (h.frameID != signalledFrameID_) {
                signalledFrameID_ = h.frameID;
                keyFrameRequestPending_ = true;
            }
            return std::nullopt;
        }
        if (h.keyFrame) {
            waitingForKeyFrame_ = false;
            afterLoss_ = false;
            keyFrameRequestPending_ = false;
        }
        frameID_ = h.frameID;
        frameBytes_ = h.frameSize;
        fragmentCount_ = h.count;
        codec_ = h.codec;
        keyFrame_ = h.keyFrame;
        timestamp100ns_ = h.timestamp100ns;
        // Reserved, not filled: fragments come in order as a rule and are appended, so the
        // receive thread touches each page once, when its bytes arrive, instead of zeroing (and
        // faulting in) a whole keyframe before its first fragment is stored.
        frame_.clear();
        frame_.reserve(h.frameSize);
        received_.assign(h.count, 0);
        receivedCount_ = 0;
    }
    if (h.frameSize != frameBytes_ || h.count != fragmentCount_ || h.codec != codec_ || h.keyFrame != keyFrame_ ||
        h.timestamp100ns != timestamp100ns_) {
        return std::nullopt;
    }
    if (!received_[h.index]) {
        // The header check makes every fragment but the last exactly kVideoFragmentCapacity long
        // and the last end at the frame's size, so a gap left for a late fragment fits it.
        const size_t offset = size_t(h.index) * kVideoFragmentCapacity;
        const uint8_t* bytes = payload.data() + kVideoFragmentHeaderBytes;
        if (offset > frame_.size()) frame_.resize(offset);  // a gap, filled when its fragments come
        if (offset == frame_.size()) {
            frame_.insert(frame_.end(), bytes, bytes + h.length);
        } else {
            std::memcpy(frame_.data() + offset, bytes, h.length);
        }
        received_[h.index] = 1;
        ++receivedCount_;
    }
    if (receivedCount_ != fragmentCount_) return std::nullopt;

    newestCompletedFrameID_ = frameID_;
    if (counting_ && countFrameID_ == frameID_) countDelivered_ = true;
    {
        std::lock_guard<std::mutex> guard(countersLock_);
        ++counters_.framesComplete;
    }
    ZVEncodedFrame completed{frameID_, codec_, timestamp100ns_, keyFrame_, std::move(frame_), afterLoss_ && !keyFrame_};
    afterLoss_ = false;
    if (keyFrame_) keyFrameDelivered_ = true;
    resetFrame();
    return completed;
}

std::optional<ZVEncodedFrame> ZVMediaReceiver::takeIncompleteFrame() {
    std::optional<ZVEncodedFrame> frame = std::move(incomplete_);
    incomplete_.reset();
    return frame;
}

std::optional<ZVEncodedFrame> ZVMediaReceiver::salvageIncompleteFrame() const {
    // A non-key frame needs a picture before it to conceal from; a keyframe needs its parameter
    // sets, which lead it, to start a stream from.
    if (codec_ != ZVVideoCodec::h264 || (!keyFrame_ && !keyFrameDelivered_)) return std::nullopt;
    ZVBytes kept;
    bool slice = false, sequenceSet = false, pictureSet = false;
    for (uint32_t first = 0; first < fragmentCount_;) {
        if (!received_[first]) {
            ++first;
            continue;
        }
        uint32_t last = first;
        while (last + 1 < fragmentCount_ && received_[last + 1]) ++last;
        // One run of received fragments: its bytes before the first start code end a unit that
        // began in a lost fragment, and its last unit is whole only when the run ends the frame.
        const size_t begin = size_t(first) * kVideoFragmentCapacity;
        const size_t end = std::min<size_t>(size_t(last + 1) * kVideoFragmentCapacity, frameBytes_);
        auto units = splitNALUnits(std::span<const uint8_t>(frame_.data() + begin, end - begin));
        if (!units.empty() && end != frameBytes_) units.pop_back();
        for (auto unit : units) {
            const uint8_t type = nalUnitType(ZVVideoCodec::h264, unit);
            slice = slice || (type >= 1 && type <= 5);
            sequenceSet = sequenceSet || type == 7;
            pictureSet = pictureSet || type == 8;
            kept.insert(kept.end(), {0, 0, 0, 1});
            kept.insert(kept.end(), unit.begin(), unit.end());
        }
        first = last + 1;
    }
    if (!slice || (keyFrame_ && (!sequenceSet || !pictureSet))) return std::nullopt;
    return ZVEncodedFrame{frameID_, codec_, timestamp100ns_, keyFrame_, std::move(kept), true, true};
}

void ZVMediaReceiver::noteLoss(uint32_t nextFrameID) {
    // Only a stream that got a whole keyframe since it last waited has pictures to conceal from.
    // Either codec goes on from there: the encoder's own refresh heals what the loss damaged.
    if (keyFrameDelivered_) {
        afterLoss_ = true;
    } else {
        waitingForKeyFrame_ = true;
        keyFrameDelivered_ = false;
    }
    if (nextFrameID != signalledFrameID_) {
        signalledFrameID_ = nextFrameID;
        keyFrameRequestPending_ = true;
    }
}

void ZVMediaReceiver::accountFragment(uint32_t frameID, uint32_t count, uint32_t length) {
    uint64_t fragmentsLost = 0, framesLost = 0;
    auto takeAsReference = [&] {
        counting_ = true;
        countFrameID_ = frameID;
        countFragments_ = count;
        countReceived_ = 1;
        countDelivered_ = false;
    };
    if (!counting_) {
        takeAsReference();
    } else if (frameID == countFrameID_) {
        ++countReceived_;
    } else {
        const uint32_t d = frameID - countFrameID_;
        if (d >= 0xFFFFFFFFu - 999u) {
            // A fragment of one of the 1000 frames before the reference: late, not lost.
        } else if (d <= 1001) {
            const uint64_t missed = countFragments_ > countReceived_ ? countFragments_ - countReceived_ : 0;
            fragmentsLost = missed + uint64_t(count) * (d - 1);
            framesLost = (d - 1) + (countDelivered_ ? 0 : 1);
            takeAsReference();
        } else {
            takeAsReference();  // a jump too far to judge
        }
    }
    std::lock_guard<std::mutex> guard(countersLock_);
    counters_.videoBytes += length;
    counters_.fragmentsReceived += 1;
    counters_.fragmentsLost += fragmentsLost;
    counters_.framesLost += framesLost;
}

void ZVMediaReceiver::discardUntilKeyFrame() {
    incomplete_.reset();
    if (!frame_.empty() && keyFrame_) return;  // the keyframe in progress is what is wanted
    waitingForKeyFrame_ = true;
    keyFrameDelivered_ = false;
    resetFrame();
}

void ZVMediaReceiver::frameRefused(ZVVideoCodec codec) {
    if (codec != ZVVideoCodec::h264) discardUntilKeyFrame();
}

void ZVMediaReceiver::resetFrame() {
    frameID_ = 0;
    frameBytes_ = 0;
    fragmentCount_ = 0;
    receivedCount_ = 0;
    frame_.clear();  // keeps the allocation for the next frame when there is one
    received_.clear();
}

ZVMediaReceiverCounters ZVMediaReceiver::counters() const {
    std::lock_guard<std::mutex> guard(countersLock_);
    return counters_;
}

}  // namespace corvessa
