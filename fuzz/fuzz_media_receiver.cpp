// Feeds video fragments and parity, honest and hostile, into the controller's media receiver and
// traps the moment it hands up a frame that is not whole (rebuilt from parity or not), goes
// backwards, or its counters stop adding up.
//
// Every fragment the harness builds carries the same byte for a given (frame ID, position), and
// that byte is never zero; so a frame handed up must hold that content at every position,
// whatever headers, orders, repeats and losses led to it.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/LittleEndian.h"
#include "fuzz/FuzzReader.h"
#include "peerlink/ZVMediaReceiver.h"
#include "peerlink/ZVVideoFragment.h"
#include "peerlink/ZVVideoParity.h"

using namespace corvessa;
using corvessa::fuzzing::FuzzReader;

namespace {

uint8_t contentByte(uint32_t id, size_t position) {
    uint64_t x = uint64_t(id) * 0x9E3779B97F4A7C15ull ^ (position * 0xBF58476D1CE4E5B9ull);
    x ^= x >> 29;
    return uint8_t(x % 255 + 1);
}

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// A header from the given fields, followed by `length` bytes of the frame's content.
ZVBytes fragment(uint32_t id, uint32_t size, uint16_t index, uint16_t count, uint16_t lengthField, uint8_t codec,
                 uint8_t key, uint64_t timestamp, size_t length) {
    ZVBytes p(kVideoFragmentHeaderBytes + length);
    storeLE32(p.data(), id);
    storeLE32(p.data() + 4, size);
    storeLE16(p.data() + 8, index);
    storeLE16(p.data() + 10, count);
    storeLE16(p.data() + 12, lengthField);
    p[14] = codec;
    p[15] = key;
    storeLE64(p.data() + 16, timestamp);
    for (size_t k = 0; k < length; ++k) {
        p[kVideoFragmentHeaderBytes + k] = contentByte(id, size_t(index) * kVideoFragmentCapacity + k);
    }
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in{data, size};
    ZVMediaReceiver receiver;
    ZVMediaReceiverCounters expected;  // what the harness can count itself
    ZVMediaReceiverCounters last;
    std::optional<uint32_t> lastDelivered;
    uint32_t base = in.u32();

    while (!in.empty()) {
        const uint8_t op = in.byte();
        ZVReceivedDatagram datagram;
        datagram.type = kVideoFragmentType;
        switch (op % 6) {
            case 0:
            case 1: {  // an honest fragment of a frame near the base
                const uint32_t id = base + (in.byte() % 16);
                const uint32_t frameSize = 1 + uint32_t(in.u16()) % 40000;
                const uint16_t count = uint16_t(videoFragmentCount(frameSize));
                const uint16_t index = uint16_t(in.byte() % count);
                const size_t length = std::min<size_t>(kVideoFragmentCapacity, frameSize - size_t(index) * kVideoFragmentCapacity);
                const uint8_t flags = in.byte();
                datagram.payload = fragment(id, frameSize, index, count, uint16_t(length), uint8_t(1 + flags % 3),
                                            uint8_t((flags >> 2) & 1), (flags >> 3) & 3, length);
                break;
            }
            case 2: {  // a hostile header, content still the frame's own
                const uint32_t id = base + (in.byte() % 16);
                const uint32_t frameSize = in.u32() >> (in.byte() % 32);
                const uint16_t index = in.u16(), count = in.u16(), lengthField = in.u16();
                const uint8_t codec = in.byte(), key = in.byte();
                const size_t length = in.u16() % 1200;
                datagram.payload = fragment(id, frameSize, index, count, lengthField, codec, key, in.byte(), length);
                if (op & 0x80) datagram.type = in.byte();
                break;
            }
            case 3:
                receiver.discardUntilKeyFrame();
                continue;
            case 5: {  // one honest parity datagram of a frame near the base
                const uint32_t id = base + (in.byte() % 16);
                const uint32_t frameSize = 1 + uint32_t(in.u16()) % 40000;
                const uint8_t flags = in.byte();
                ZVEncodedFrame whole{id, ZVVideoCodec(1 + flags % 3), uint64_t((flags >> 3) & 3), ((flags >> 2) & 1) != 0,
                                     ZVBytes(frameSize)};
                for (size_t o = 0; o < frameSize; ++o) whole.bytes[o] = contentByte(id, o);
                std::vector<ZVBytes> parity;
                writeVideoParity(whole, 1 + in.byte() % 4, parity);
                datagram.type = kVideoParityType;
                datagram.payload = std::move(parity[in.byte() % parity.size()]);
                break;
            }
            default:
                base += in.byte();
                receiver.takeKeyFrameRequest();
                continue;
        }

        auto header = datagram.type == kVideoFragmentType ? parseVideoFragmentHeader(datagram.payload) : std::nullopt;
        if (header) {
            expected.fragmentsReceived += 1;
            expected.videoBytes += header->length;
        }
        auto parityHeader = datagram.type == kVideoParityType ? parseVideoParityHeader(datagram.payload) : std::nullopt;
        if (parityHeader) expected.parityReceived += 1;
        auto frame = receiver.receiveFragment(datagram);
        // What is left of an overtaken frame comes before the frame that overtook it.
        if (auto incomplete = receiver.takeIncompleteFrame()) {
            check(incomplete->incomplete && incomplete->codec == ZVVideoCodec::h264);
            // Only a keyframe can start a stream, whole or cut short.
            check(lastDelivered ? int32_t(incomplete->id - *lastDelivered) > 0 : incomplete->keyFrame);
            check(!frame || int32_t(frame->id - incomplete->id) > 0);
            check(incomplete->bytes.size() <= kVideoFrameMaximumBytes + 4 * kVideoFrameMaximumBytes / 3);
            lastDelivered = incomplete->id;
        }
        if (frame) {
            check(header.has_value() || parityHeader.has_value());
            check(frame->id == (header ? header->frameID : parityHeader->frameID));
            check(frame->bytes.size() >= 1 && frame->bytes.size() <= kVideoFrameMaximumBytes);
            for (size_t o = 0; o < frame->bytes.size(); ++o) check(frame->bytes[o] == contentByte(frame->id, o));
            check(lastDelivered ? int32_t(frame->id - *lastDelivered) > 0 : frame->keyFrame);
            lastDelivered = frame->id;
            expected.framesComplete += 1;
        }
        const auto counters = receiver.counters();
        check(counters.fragmentsReceived == expected.fragmentsReceived);
        check(counters.videoBytes == expected.videoBytes);
        check(counters.framesComplete == expected.framesComplete);
        check(counters.fragmentsLost >= last.fragmentsLost && counters.framesLost >= last.framesLost);
        check(counters.parityReceived == expected.parityReceived);
        check(counters.framesRecovered <= counters.framesComplete);
        check(counters.framesComplete <= counters.fragmentsReceived + counters.parityReceived);
        last = counters;
    }
    return 0;
}
