#include "peerlink/ZVMediaReceiver.h"

#include <algorithm>
#include <cstring>

#include "peerlink/ZVNALUnits.h"
#include "peerlink/ZVVideoFragment.h"
#include "peerlink/ZVVideoParity.h"
#include "platform/ErasureCode.h"

namespace corvessa {

std::optional<ZVEncodedFrame> ZVMediaReceiver::receiveFragment(const ZVReceivedDatagram& datagram) {
    if (datagram.type == kVideoParityType) return receiveParity(datagram.payload);
    if (datagram.type != kVideoFragmentType) return std::nullopt;
    return receiveFragment(datagram.payload);
}

void ZVMediaReceiver::dropUntakenIncompleteFrame() {
    if (incomplete_) {  // not taken: lost, and the next frame follows a loss
        incomplete_.reset();
        afterLoss_ = true;
    }
}

std::optional<ZVEncodedFrame> ZVMediaReceiver::receiveFragment(ZVByteView payload) {
    dropUntakenIncompleteFrame();
    auto parsed = parseVideoFragmentHeader(payload);
    if (!parsed) return std::nullopt;
    const ZVVideoFragmentHeader& h = *parsed;

    accountFragment(h.frameID, h.count, h.length);

    if (!enterFrame({h.frameID, h.frameSize, h.count, h.codec, h.keyFrame, h.timestamp100ns})) return std::nullopt;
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
        ++groupBlocks_[h.index % groupCount_];
        recoverGroup(h.index % groupCount_);
    }
    return completeFrame();
}

std::optional<ZVEncodedFrame> ZVMediaReceiver::receiveParity(ZVByteView payload) {
    dropUntakenIncompleteFrame();
    auto parsed = parseVideoParityHeader(payload);
    if (!parsed) return std::nullopt;
    const ZVVideoParityHeader& h = *parsed;
    const size_t length = videoParityBlockLength(h.frameSize);
    {
        std::lock_guard<std::mutex> guard(countersLock_);
        counters_.parityBytes += length;
        counters_.parityReceived += 1;
    }
    if (!enterFrame({h.frameID, h.frameSize, h.fragmentCount, h.codec, h.keyFrame, h.timestamp100ns})) {
        return std::nullopt;
    }
    if (parityPerGroup_ == 0) {
        parityPerGroup_ = h.parityCount;
        parityBlockLength_ = length;
        parity_.assign(size_t(groupCount_) * parityPerGroup_ * length, 0);
        parityReceived_.assign(size_t(groupCount_) * parityPerGroup_, 0);
    } else if (h.parityCount != parityPerGroup_) {
        return std::nullopt;  // disagrees with the frame's other parity
    }
    const size_t slot = size_t(h.group) * parityPerGroup_ + h.parityIndex;
    if (!parityReceived_[slot] && receivedCount_ != fragmentCount_) {
        std::memcpy(parity_.data() + slot * length, payload.data() + kVideoParityHeaderBytes, length);
        parityReceived_[slot] = 1;
        ++groupBlocks_[h.group];
        recoverGroup(h.group);
    }
    return completeFrame();
}

bool ZVMediaReceiver::enterFrame(const FrameFields& h) {
    if (assembling_ && h.frameID != frameID_) {
        if (int32_t(h.frameID - frameID_) < 1) return false;  // an older frame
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
    if (!assembling_) {
        if (newestCompletedFrameID_ != 0) {
            if (int32_t(h.frameID - newestCompletedFrameID_) < 1) return false;
            if (h.frameID != uint32_t(newestCompletedFrameID_ + 1)) noteLoss(h.frameID);  // skipped
        }
        if (waitingForKeyFrame_ && !h.keyFrame) {
            if (h.frameID != signalledFrameID_) {
                signalledFrameID_ = h.frameID;
                keyFrameRequestPending_ = true;
            }
            return false;
        }
        if (h.keyFrame) {
            waitingForKeyFrame_ = false;
            afterLoss_ = false;
            keyFrameRequestPending_ = false;
        }
        assembling_ = true;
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
        recoveredCount_ = 0;
        groupCount_ = videoParityGroupCount(h.count);
        groupBlocks_.assign(groupCount_, 0);
        parityPerGroup_ = 0;
    }
    return h.frameSize == frameBytes_ && h.count == fragmentCount_ && h.codec == codec_ && h.keyFrame == keyFrame_ &&
           h.timestamp100ns == timestamp100ns_;
}

void ZVMediaReceiver::recoverGroup(uint32_t group) {
    if (parityPerGroup_ == 0) return;
    const uint32_t size = videoParityGroupSize(fragmentCount_, groupCount_, group);
    // Rebuilt once as many blocks as the group has fragments arrived, and only while some are missing.
    if (groupBlocks_[group] != size) return;
    std::vector<uint8_t> present;
    std::vector<uint8_t*> blocks;
    present.reserve(size + parityPerGroup_);
    blocks.reserve(size + parityPerGroup_);
    bool missing = false;
    for (uint32_t index = group; index < fragmentCount_; index += groupCount_) {
        present.push_back(received_[index]);
        missing = missing || !received_[index];
    }
    if (!missing) return;
    // Every block in place in the frame's buffer; the last fragment, when shorter than the
    // blocks, padded with zeros in a copy.
    frame_.resize(frameBytes_);
    const size_t length = parityBlockLength_;
    const uint32_t last = fragmentCount_ - 1;
    const size_t lastOffset = size_t(last) * kVideoFragmentCapacity;
    const size_t lastLength = frameBytes_ - lastOffset;
    ZVBytes padded;
    for (uint32_t index = group; index < fragmentCount_; index += groupCount_) {
        if (index == last && lastLength < length) {
            padded.assign(length, 0);
            if (received_[index]) std::memcpy(padded.data(), frame_.data() + lastOffset, lastLength);
            blocks.push_back(padded.data());
        } else {
            blocks.push_back(frame_.data() + size_t(index) * kVideoFragmentCapacity);
        }
    }
    for (uint32_t p = 0; p < parityPerGroup_; ++p) {
        const size_t slot = size_t(group) * parityPerGroup_ + p;
        present.push_back(parityReceived_[slot]);
        blocks.push_back(parity_.data() + slot * length);
    }
    platform::ErasureCode code{int(size), int(parityPerGroup_)};
    if (!code.recover(blocks, present, length)) return;
    if (!padded.empty()) std::memcpy(frame_.data() + lastOffset, padded.data(), lastLength);
    uint64_t rebuilt = 0;
    for (uint32_t index = group; index < fragmentCount_; index += groupCount_) {
        if (received_[index]) continue;
        received_[index] = 1;
        ++receivedCount_;
        ++rebuilt;
    }
    recoveredCount_ += uint32_t(rebuilt);
    std::lock_guard<std::mutex> guard(countersLock_);
    counters_.fragmentsRecovered += rebuilt;
}

std::optional<ZVEncodedFrame> ZVMediaReceiver::completeFrame() {
    if (!assembling_ || receivedCount_ != fragmentCount_) return std::nullopt;

    newestCompletedFrameID_ = frameID_;
    // A frame rebuilt from parity alone passed no fragment through the accounting.
    if (!counting_ || countFrameID_ != frameID_) accountFragment(frameID_, fragmentCount_, 0, false);
    if (counting_ && countFrameID_ == frameID_) countDelivered_ = true;
    {
        std::lock_guard<std::mutex> guard(countersLock_);
        ++counters_.framesComplete;
        if (recoveredCount_ > 0) ++counters_.framesRecovered;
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

void ZVMediaReceiver::accountFragment(uint32_t frameID, uint32_t count, uint32_t length, bool arrived) {
    uint64_t fragmentsLost = 0, framesLost = 0;
    auto takeAsReference = [&] {
        counting_ = true;
        countFrameID_ = frameID;
        countFragments_ = count;
        countReceived_ = arrived ? 1 : 0;
        countDelivered_ = false;
    };
    if (!counting_) {
        takeAsReference();
    } else if (frameID == countFrameID_) {
        if (arrived) ++countReceived_;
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
    if (arrived) counters_.fragmentsReceived += 1;
    counters_.fragmentsLost += fragmentsLost;
    counters_.framesLost += framesLost;
}

void ZVMediaReceiver::discardUntilKeyFrame() {
    incomplete_.reset();
    if (assembling_ && keyFrame_) return;  // the keyframe in progress is what is wanted
    waitingForKeyFrame_ = true;
    keyFrameDelivered_ = false;
    resetFrame();
}

void ZVMediaReceiver::frameRefused(ZVVideoCodec codec) {
    if (codec != ZVVideoCodec::h264) discardUntilKeyFrame();
}

void ZVMediaReceiver::resetFrame() {
    assembling_ = false;
    frameID_ = 0;
    frameBytes_ = 0;
    fragmentCount_ = 0;
    receivedCount_ = 0;
    frame_.clear();  // keeps the allocation for the next frame when there is one
    received_.clear();
    parityPerGroup_ = 0;
}

ZVMediaReceiverCounters ZVMediaReceiver::counters() const {
    std::lock_guard<std::mutex> guard(countersLock_);
    return counters_;
}

}  // namespace corvessa
