// Feeds fragments and whole texts, honest and hostile, into the host's user-data channel and
// traps the moment a message is delivered incomplete, with foreign bytes or twice in a row, or a
// completion goes out that names anything but the message just finished.
//
// Every fragment the harness builds carries the same letter for a given (message ID, position)
// and a zero at the announced end, so a delivered message must be exactly that text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/LittleEndian.h"
#include "fuzz/FuzzReader.h"
#include "peerlink/ZVUserDataChannel.h"

using namespace corvessa;
using corvessa::fuzzing::FuzzReader;

namespace {

char contentChar(uint32_t id, size_t position) {
    uint64_t x = uint64_t(id) * 0x9E3779B97F4A7C15ull ^ (position * 0xBF58476D1CE4E5B9ull);
    x ^= x >> 29;
    return char('a' + x % 26);
}

void check(bool condition) {
    if (!condition) __builtin_trap();
}

class Completions : public ZVDatagramSender {
public:
    void sendApplicationDatagram(uint8_t type, ZVByteView payload) override {
        check(type == ZVUserDataChannel::kCompletionType && payload.size() == 5);
        sent.push_back({loadLE32(payload.data()), payload[4]});
    }
    std::vector<std::pair<uint32_t, uint8_t>> sent;
};

ZVBytes fragment(uint32_t id, uint32_t dataID, uint32_t total, uint32_t offset, uint16_t lengthField, uint8_t channel,
                 size_t length, bool zeroAtEnd) {
    ZVBytes p;
    appendLE32(p, id);
    appendLE32(p, dataID);
    appendLE32(p, total);
    appendLE32(p, offset);
    appendLE16(p, lengthField);
    p.push_back(channel);
    for (size_t k = 0; k < length; ++k) {
        const size_t position = size_t(offset) + k;
        p.push_back(position + 1 == total && zeroAtEnd ? 0 : uint8_t(contentChar(id, position)));
    }
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in{data, size};
    Completions completions;
    ZVUserDataChannel host(completions, ZVUserDataChannel::kHostChannel, ZVUserDataChannel::kControllerChannel);
    constexpr uint8_t kIncoming = ZVUserDataChannel::kControllerChannel;
    constexpr size_t kSlot = ZVUserDataChannel::kFragmentBytes;
    uint32_t base = in.u32();

    while (!in.empty()) {
        const uint8_t op = in.byte();
        ZVReceivedDatagram datagram;
        datagram.type = ZVUserDataChannel::kFragmentType;
        switch (op % 6) {
            case 0:
            case 1: {  // an honest fragment of a message near the base
                const uint32_t id = base + in.byte() % 8;
                const uint32_t total = 1 + (uint32_t(in.u16()) << (in.byte() % 5)) % ZVUserDataChannel::kMaximumMessageBytes;
                const uint32_t slots = (total + kSlot - 1) / kSlot;
                const uint32_t offset = uint32_t(in.u16() % slots) * kSlot;
                const size_t length = std::min<size_t>(kSlot, total - offset);
                const uint8_t flags = in.byte();
                datagram.payload = fragment(id, flags % 4, total, offset, uint16_t(length),
                                            flags & 0x40 ? ZVUserDataChannel::kHostChannel : kIncoming, length,
                                            !(flags & 0x80));
                break;
            }
            case 2: {  // a hostile header, content still the message's own
                const uint32_t id = base + in.byte() % 8;
                const uint32_t total = in.u32() >> (in.byte() % 32);
                const uint32_t offset = in.u32() >> (in.byte() % 32);
                const uint16_t lengthField = in.u16();
                const uint8_t channel = in.byte();
                datagram.payload = fragment(id, in.byte(), total, offset, lengthField, channel, in.u16() % 1200, true);
                break;
            }
            case 3: {  // a whole text, bytes as they come
                datagram.type = op & 0x80 ? kIncoming : in.byte();
                if (datagram.type == ZVUserDataChannel::kFragmentType) datagram.type = kIncoming;  // fragments are built above
                datagram.payload = in.bytes(in.u16() % 1300);
                break;
            }
            case 4:
                if (op & 0x80) host.clearLastCompleted();
                else host.reset();
                continue;
            default:
                base += in.byte();
                continue;
        }

        const uint32_t previousID = host.lastCompletedMessageID();
        const uint8_t previousChannel = host.lastCompletedChannel();
        const size_t completionsBefore = completions.sent.size();
        auto message = host.receive(datagram);
        const size_t newCompletions = completions.sent.size() - completionsBefore;
        check(newCompletions <= 1);

        if (datagram.type != ZVUserDataChannel::kFragmentType) {
            check(newCompletions == 0);  // whole texts are never acknowledged
            if (message) {
                const uint16_t length = loadLE16(datagram.payload.data() + 4);
                check(message->text.size() + 1 == length);
                check(isValidUTF8(bytesFromString(message->text)));
            }
            continue;
        }
        if (message) {
            const uint32_t id = loadLE32(datagram.payload.data());
            const uint32_t total = loadLE32(datagram.payload.data() + 8);
            check(newCompletions == 1 && completions.sent.back() == std::make_pair(id, kIncoming));
            check(!(id == previousID && kIncoming == previousChannel));  // not delivered twice in a row
            check(message->text.size() + 1 == total);
            for (size_t o = 0; o < message->text.size(); ++o) check(message->text[o] == contentChar(id, o));
            check(host.lastCompletedMessageID() == id);
        } else if (newCompletions == 1) {
            // Only a repeat of the message just finished is answered without a delivery.
            check(completions.sent.back() == std::make_pair(previousID, previousChannel));
            check(previousID != 0);
        }
    }
    return 0;
}
