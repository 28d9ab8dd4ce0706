// 1 MiB bulk messages between two reliable data channels over two sealed transports on loopback,
// driven the way the programs drive them (each pump step's fragments leave in one batch): once
// the datagrams read together are handled, the receive loop sends the acknowledgements it kept
// and pumps (the host on every run, the controller when acknowledgements came in, and from a
// 10 ms tick); media pressure is sampled every 100 ms. Only messages the consumer took count.
//
// Arguments: sender (0 host, 1 controller) and window (0 = decided by media pressure sampled as
// the programs do, 1 = left at the widest window media pressure allows, 256 fragments per pump;
// the channel's limit of 128 bulk fragments in flight applies in both). Compare the goodput with
// BM_RawSealedBatchUdp (receive:0) of the same run, its limit; both report the median of three
// repetitions. Counters: bytes per second, fragments retransmitted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "peerlink/ZVAcknowledgementBatch.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVMediaPressureEndpoint.h"
#include "peerlink/ZVReliableDataChannel.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"

using namespace corvessa;
using namespace corvessa::reliabledata;

namespace {

constexpr size_t messageBytes = 1048576;

class Side {
public:
    Side(std::shared_ptr<ZVSecureDatagramTransport> transport, uint8_t outboundChannel, bool host, bool samplePressure)
        : transport_(std::move(transport)),
          channel_(std::make_shared<ZVReliableDataChannel>(outboundChannel, 65536, std::nullopt)),
          pressure_(std::make_shared<ZVMediaPressureEndpoint>(
              host ? ZVMediaPressureEndpoint::Role::host : ZVMediaPressureEndpoint::Role::client, channel_)),
          host_(host),
          samplePressure_(samplePressure) {}

    ~Side() { stop(); }

    void start() {
        running_ = true;
        receiveLoop_ = std::thread([this] { receiveLoop(); });
        if (!host_) pumpTick_ = std::thread([this] { pumpTick(); });
    }
    void stop() {
        running_ = false;
        if (receiveLoop_.joinable()) receiveLoop_.join();
        if (pumpTick_.joinable()) pumpTick_.join();
    }

    ZVReliableDataChannel& channel() { return *channel_; }

    // Blocks until `count` messages were delivered here, or the deadline passes.
    bool waitForDeliveries(uint64_t count, std::chrono::milliseconds deadline) {
        std::unique_lock<std::mutex> guard(mutex_);
        return delivered_.wait_for(guard, deadline, [&] { return deliveries_ >= count; });
    }
    uint64_t deliveries() {
        std::lock_guard<std::mutex> guard(mutex_);
        return deliveries_;
    }

private:
    size_t sendBatch(uint8_t type, std::span<const ZVByteView> payloads) {
        return transport_->sendApplicationDatagrams(type, payloads).sent;
    }
    bool deliver(uint32_t tag, ZVByteView message) {
        benchmark::DoNotOptimize(message.data());
        if (tag != fileTag || message.size() != messageBytes) return false;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            deliveries_ += 1;
        }
        delivered_.notify_all();
        return true;
    }
    void sampleIfDue() {
        if (!samplePressure_) return;
        uint64_t now = platform::uptimeMilliseconds();
        if (now - lastSampleAt_ < 100) return;
        lastSampleAt_ = now;
        ZVMediaPressureSample sample;
        sample.now = now;
        sample.mediaActive = true;
        // In the programs pings and media keep the peer audible while bulk data is paused; here
        // nothing else flows, so the heartbeat is reported fresh rather than stalling the pause.
        sample.heartbeatAgeMilliseconds = 0;
        pressure_->update(sample);
    }
    void receiveLoop() {
        ZVReliableDataChannel::BatchSendOperation batch = [this](uint8_t type, std::span<const ZVByteView> payloads) {
            return sendBatch(type, payloads);
        };
        ZVAcknowledgementBatch acknowledgements(batch);
        auto acknowledge = acknowledgements.operation();
        auto deliverOp = [this](uint32_t tag, ZVByteView message) { return deliver(tag, message); };
        ZVReceivedDatagram datagram;
        bool pumpDue = false;
        while (running_) {
            try {
                transport_->receiveDatagram(datagram);
                if (datagram.type == fragmentPacketType) channel_->receiveFragment(datagram.payload, deliverOp, acknowledge);
                if (datagram.type == acknowledgementPacketType) {
                    channel_->receiveAcknowledgement(datagram.payload);
                    pumpDue = true;
                }
            } catch (const ZVWireError& error) {
                if (error.kind() == ZVWireError::Kind::socketFailure)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            // Answers and refills wait for the last datagram already read.
            if (transport_->readAheadPending()) continue;
            acknowledgements.flush();
            if (host_ || pumpDue) channel_->pump(batch);
            pumpDue = false;
            if (host_) sampleIfDue();
        }
    }
    void pumpTick() {
        ZVReliableDataChannel::BatchSendOperation send = [this](uint8_t type, std::span<const ZVByteView> payloads) {
            return sendBatch(type, payloads);
        };
        auto next = std::chrono::steady_clock::now();
        while (running_) {
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
            channel_->pump(send);
            sampleIfDue();
        }
    }

    std::shared_ptr<ZVSecureDatagramTransport> transport_;
    std::shared_ptr<ZVReliableDataChannel> channel_;
    std::shared_ptr<ZVMediaPressureEndpoint> pressure_;
    const bool host_;
    const bool samplePressure_;
    std::atomic<bool> running_{false};
    uint64_t lastSampleAt_ = 0;
    std::thread receiveLoop_, pumpTick_;
    std::mutex mutex_;
    std::condition_variable delivered_;
    uint64_t deliveries_ = 0;
};

void BM_ReliableDataLoopback(benchmark::State& state) {
    const bool hostSends = state.range(0) == 0;
    const bool samplePressure = state.range(1) == 0;
    ZVBytes key = platform::secureRandomBytes(32);
    auto hostTransport = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "127.0.0.1");
    auto controllerTransport = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "auto");
    hostTransport->configure("-", 0, key, 1);
    controllerTransport->configure("127.0.0.1", hostTransport->boundPort(), key, 1);
    // The host learns its peer from the controller's first datagram.
    controllerTransport->sendApplicationDatagram(ZVPacketType::hello, makeHelloPayload("bench"));
    try {
        (void)hostTransport->receiveDatagram();
    } catch (const ZVWireError& error) {
        state.SkipWithError(error.what());
        return;
    }

    Side host(hostTransport, hostChannel, true, samplePressure);
    Side controller(controllerTransport, controllerChannel, false, samplePressure);
    host.start();
    controller.start();
    Side& sender = hostSends ? host : controller;
    Side& receiver = hostSends ? controller : host;

    ZVBytes message(messageBytes);
    for (size_t i = 0; i < message.size(); ++i) message[i] = uint8_t(i * 7);
    // The producer's part: one fresh copy of the message per send, handed over whole (a braced
    // list would copy it twice, on the same two cores the channel runs on).
    auto queueOne = [&] {
        std::vector<ZVReliableDataChannel::Part> parts(1);
        parts[0].bytes = message;
        parts[0].priority = ZVReliablePriority::bulk;
        return sender.channel().send(fileTag, std::move(parts));
    };
    // A steady stream: three messages stay queued ahead, so the sender never runs dry.
    constexpr uint64_t ahead = 3;
    uint64_t expected = receiver.deliveries();
    for (uint64_t i = 0; i < ahead; ++i) queueOne();
    for (auto _ : state) {
        if (!queueOne()) {
            state.SkipWithError("send refused");
            break;
        }
        expected += 1;
        if (!receiver.waitForDeliveries(expected, std::chrono::seconds(30))) {
            state.SkipWithError("message not delivered in 30 s");
            break;
        }
    }
    auto snapshot = sender.channel().pressureSnapshot();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(messageBytes));
    state.counters["retransmitted"] = benchmark::Counter(double(snapshot.retransmittedFragments));
    state.counters["retransmittedPerMessage"] =
        benchmark::Counter(double(snapshot.retransmittedFragments) / double(std::max<int64_t>(1, state.iterations())));
    state.counters["srttMs"] = snapshot.measuredRTTMilliseconds;
    auto settings = sender.channel().bulkSettings();
    state.counters["window"] = settings.fragmentWindow;
    state.SetLabel(std::string(hostSends ? "host sends" : "controller sends") +
                   (samplePressure ? ", media pressure" : ", widest window") + ", reason " + settings.reason);
    host.stop();
    controller.stop();
}

}  // namespace

BENCHMARK(BM_ReliableDataLoopback)
    ->ArgNames({"controllerSends", "widestWindow"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    // The two loops wake each other all the time, so a repetition in which the scheduler keeps
    // both on one core runs at about half the speed of one that spreads them: the median of three
    // is reported, as for its limit, BM_RawSealedBatchUdp.
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
