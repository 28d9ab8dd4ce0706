// Feeds fragments and acknowledgements, honest and hostile, into the reliable data channel and
// traps the moment a message is delivered twice, incomplete or with foreign bytes.
//
// Every fragment the harness builds carries the same content for a given (message ID, channel
// byte, position), never zero; so a delivered message must equal that content in full, whatever
// headers, orders and repeats led to it.
#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "common/LittleEndian.h"
#include "fuzz/FuzzReader.h"
#include "peerlink/ZVReliableDataChannel.h"

using namespace corvessa;
using corvessa::fuzzing::FuzzReader;
using namespace corvessa::reliabledata;

namespace {

uint8_t contentByte(uint64_t id, uint8_t channel, size_t position) {
    uint64_t x = id * 0x9E3779B97F4A7C15ull ^ (uint64_t(channel) << 56) ^ (position * 0xBF58476D1CE4E5B9ull);
    x ^= x >> 29;
    return uint8_t(x % 255 + 1);
}

// Honest messages: fixed tag and size per message ID, so their fragments agree with each other.
constexpr uint32_t honestSizes[] = {1, 1129, 1130, 3 * 1129 + 7, 70 * 1129};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in{data, size};
    uint64_t now = 1000;
    auto clock = [&now] { return now; };
    ZVReliableDataChannel receiver{hostChannel, 65536, std::nullopt, clock};
    ZVReliableDataChannel sender{controllerChannel, 65536, std::nullopt, clock};

    bool accept = true;
    FragmentHeader current;
    std::set<std::pair<uint64_t, uint8_t>> delivered;
    std::vector<int> completions(4, 0);
    for (int i = 0; i < 4; ++i) {
        sender.send(i % 2 ? fileTag : clipboardTextTag,
                    {{ZVBytes(honestSizes[i + 1], uint8_t(i + 1)), i % 2 ? ZVReliablePriority::bulk : ZVReliablePriority::control}},
                    [&completions, i](bool) { completions[size_t(i)] += 1; });
    }

    auto deliver = [&](uint32_t tag, ZVByteView message) -> bool {
        if (tag != current.tag || message.size() != current.totalBytes) __builtin_trap();
        for (size_t p = 0; p < message.size(); ++p) {
            if (message[p] != contentByte(current.messageID, current.channel, p)) __builtin_trap();
        }
        if (!accept) return false;
        if (!delivered.insert({current.messageID, current.channel}).second) __builtin_trap();
        return true;
    };
    auto sendAnything = [&](uint8_t, ZVByteView) { return (now & 1) == 0; };
    auto feed = [&](const FragmentHeader& header, size_t length) {
        ZVBytes payload = encodeFragment(header, {});
        for (size_t k = 0; k < length; ++k)
            payload.push_back(contentByte(header.messageID, header.channel, size_t(header.offset) + k));
        current = header;
        receiver.receiveFragment(payload, deliver, sendAnything);
    };

    while (!in.empty()) {
        switch (in.byte() % 7) {
            case 0: {  // an honest fragment
                uint8_t which = in.byte();
                uint64_t id = 1 + which % 5;
                uint8_t channel = (which & 0x80) ? hostChannel : controllerChannel;
                uint32_t total = honestSizes[id - 1];
                size_t slot = in.u16() % fragmentCount(total);
                size_t offset = slot * fragmentBytes;
                size_t length = std::min<size_t>(fragmentBytes, total - offset);
                feed({id, id % 2 ? fileTag : clipboardTextTag, total, uint32_t(offset), uint16_t(length), channel}, length);
                break;
            }
            case 1: {  // any header at all, with as many bytes as the input says
                ZVBytes raw = in.bytes(fragmentHeaderBytes);
                raw.resize(fragmentHeaderBytes, 0);
                FragmentHeader header{loadLE64(raw.data()), loadLE32(raw.data() + 8), loadLE32(raw.data() + 12),
                                      loadLE32(raw.data() + 16), loadLE16(raw.data() + 20), raw[22]};
                header.messageID %= 8;  // collide with the honest messages now and then
                feed(header, in.u16() % 1200);
                break;
            }
            case 2:
                now += in.byte();
                break;
            case 3:
                accept = (in.byte() & 1) != 0;
                break;
            case 4: {  // an acknowledgement of any shape for the sender
                ZVBytes raw = in.bytes(in.byte() % 24);
                if (raw.size() >= 9) raw[0] = uint8_t(raw[0] % 6);
                sender.receiveAcknowledgement(raw);
                break;
            }
            case 5:
                sender.pump(sendAnything);
                now += 10;
                break;
            case 6:
                if (in.byte() == 0xA5) {
                    // A reset forgets what was delivered: repeats may be delivered again.
                    receiver.reset();
                    delivered.clear();
                }
                break;
        }
        for (int count : completions) {
            if (count > 1) __builtin_trap();
        }
        auto statistics = sender.statistics();
        if (statistics.queuedBytes > 8388608 || statistics.queuedMessages > 4) __builtin_trap();
    }
    return 0;
}
