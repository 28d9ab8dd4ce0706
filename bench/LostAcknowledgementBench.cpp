// How long a lost chunk acknowledgement waits. A receiver's reliable data channel sends one
// 24-byte control message every 10 ms (a chunkAck) to a sender's channel over a simulated link on
// a virtual clock: 2 ms each way, one datagram in twenty lost both ways (seeded, repeatable).
// The sender's delivery takes three messages in ten at their first offer (their work ends within
// the prompt wait) and answers the others "not delivered" until their 30 ms of work are done
// (queued behind the chunks being read), as the file dispatcher does under load.
//
// Counters, in virtual milliseconds: lostWaitMeanMs and lostWaitMaxMs, from the first send of
// an acknowledgement whose first datagram was lost until it first reached the sender; lost (how
// many); retryTimeoutMs, the receiver's retry time-out at the end. The wall time is meaningless.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <random>

#include "common/LittleEndian.h"
#include "peerlink/ZVReliableDataChannel.h"
#include "peerlink/ZVReliableDataWire.h"

using namespace corvessa;
using namespace corvessa::reliabledata;

namespace {

constexpr uint64_t kOneWayMilliseconds = 2;
constexpr uint64_t kAcknowledgementEvery = 10;
constexpr uint64_t kWorkMilliseconds = 30;
constexpr uint64_t kRunMilliseconds = 120000;
constexpr double kLoss = 0.05;
constexpr double kPromptShare = 0.3;

struct InFlight {
    uint64_t arrival;
    bool toSender;
    uint8_t type;
    ZVBytes payload;
};

void BM_LostChunkAcknowledgementWait(benchmark::State& state) {
    double meanWait = 0, maxWait = 0, lostCount = 0, timeout = 0;
    for (auto _ : state) {
        uint64_t now = 1;
        auto clock = [&] { return now; };
        ZVReliableDataChannel receiver(hostChannel, 65536, std::nullopt, clock);
        ZVReliableDataChannel sender(controllerChannel, 65536, std::nullopt, clock);
        std::mt19937_64 random(5);
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        std::deque<InFlight> link;
        std::map<uint64_t, uint64_t> sentAt, firstArrival;  // by message ID
        std::map<uint64_t, bool> firstLost, prompt;

        auto put = [&](bool toSender, uint8_t type, ZVByteView payload) {
            bool lost = chance(random) < kLoss;
            if (toSender && type == fragmentPacketType) {
                auto header = decodeFragment(payload);
                if (header && !firstLost.count(header->messageID)) {
                    firstLost[header->messageID] = lost;
                    sentAt[header->messageID] = now;
                }
            }
            if (!lost) link.push_back({now + kOneWayMilliseconds, toSender, type, ZVBytes(payload.begin(), payload.end())});
            return true;
        };
        auto fromReceiver = [&](uint8_t type, ZVByteView payload) { return put(true, type, payload); };
        auto fromSender = [&](uint8_t type, ZVByteView payload) { return put(false, type, payload); };
        auto deliver = [&](uint32_t, ZVByteView message) {
            uint64_t id = loadLE64(message.data());
            auto [first, fresh] = firstArrival.try_emplace(id, now);
            if (fresh) prompt[id] = chance(random) < kPromptShare;
            return prompt[id] || now >= first->second + kWorkMilliseconds;
        };

        uint64_t nextID = 1;
        for (; now < kRunMilliseconds; ++now) {
            if (now % kAcknowledgementEvery == 0) {
                ZVBytes message(24, 0);
                storeLE64(message.data(), nextID++);  // the channel numbers its messages from 1 as well
                receiver.send(fileTag, {{message, ZVReliablePriority::control}});
            }
            while (!link.empty() && link.front().arrival <= now) {
                InFlight datagram = std::move(link.front());
                link.pop_front();
                if (datagram.toSender) {
                    sender.receiveFragment(datagram.payload, deliver, fromSender);
                } else {
                    receiver.receiveAcknowledgement(datagram.payload);
                }
            }
            receiver.pump(fromReceiver);
            sender.pump(fromSender);
        }

        uint64_t total = 0, longest = 0, count = 0;
        for (const auto& [id, lost] : firstLost) {
            auto arrived = firstArrival.find(id);
            if (!lost || arrived == firstArrival.end()) continue;
            uint64_t wait = arrived->second - sentAt[id];
            total += wait;
            longest = std::max(longest, wait);
            ++count;
        }
        meanWait = count ? double(total) / double(count) : 0;
        maxWait = double(longest);
        lostCount = double(count);
        timeout = double(receiver.retryTimeoutMilliseconds());
    }
    state.counters["lostWaitMeanMs"] = meanWait;
    state.counters["lostWaitMaxMs"] = maxWait;
    state.counters["lost"] = lostCount;
    state.counters["retryTimeoutMs"] = timeout;
}
BENCHMARK(BM_LostChunkAcknowledgementWait)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
