// Input latency. BM_InputRecordLatency: one key event from the controller's capture (window event
// to 16-byte record), through its reliable input sender and sealed transport, over loopback into
// the host's transport, reliable input receiver and injector (posting into the in-memory
// desktop); p50 and p99 of that one-way time. The /pointer run does the same with pointer motion,
// sent as plain input records and placed through the display geometry the host reads per record
// (the X server's, cached, when $DISPLAY names one). BM_RawUdpPingPong: one plain datagram each way on
// loopback, the floor the link adds to.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "client/media/ZVInputCapture.h"
#include "host/app/ZVReliableInputReceiver.h"
#include "host/input/ZVInputInjector.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVReliableInputSender.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "platform/ScreenCapture.h"

using namespace corvessa;

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t index = std::min(values.size() - 1, size_t(fraction * double(values.size())));
    return values[index];
}

void reportLatencies(benchmark::State& state, const std::vector<double>& microseconds) {
    state.counters["p50_us"] = percentile(microseconds, 0.5);
    state.counters["p99_us"] = percentile(microseconds, 0.99);
}

}  // namespace

static void BM_InputRecordLatency(benchmark::State& state) {
    ZVBytes key(32, 9);
    auto host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "127.0.0.1");
    auto controller = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "127.0.0.1");
    host->configure("127.0.0.1", controller->boundPort(), key, 1);
    controller->configure("127.0.0.1", host->boundPort(), key, 2);

    ZVReliableInputSender sender(*controller);
    ZVInputCapture capture([&sender](const ZVInputRecord& record) { sender.submit(ZVByteView(record.data(), 16)); });
    ZVReliableInputReceiver receiver(*host);
    auto desktop = std::make_shared<platform::MemoryEventPoster>();
    ZVInputInjector::Environment environment;
    environment.poster = desktop;
    environment.isTrusted = [] { return true; };
    environment.uptimeNanoseconds = [] { return uint64_t(Clock::now().time_since_epoch().count()); };
    const bool pointer = state.range(0) == 1;
    if (pointer) {
        // As the host application reads it for every pointer record.
        environment.displayBounds = [](uint32_t displayID) -> std::optional<ZVRect> {
            auto info = platform::systemScreenCaptureService()->displayInfo(displayID);
            if (!info.modePixelWidth) return ZVRect{0, 0, 1920, 1080};
            return info.bounds;
        };
        auto displays = platform::systemScreenCaptureService()->shareableDisplays();
        if (auto* list = std::get_if<std::vector<platform::ShareableDisplay>>(&displays); list && !list->empty()) {
            environment.mainDisplayID = list->front().displayID;
        }
    }
    ZVInputCapture pointerCapture([&controller](const ZVInputRecord& record) {
        controller->sendApplicationDatagram(ZVPacketType::inputRecord, ZVByteView(record.data(), 16));
    });
    pointerCapture.setVideoViewport(platform::Rect{0, 0, 1280, 720});
    ZVInputInjector injector(environment);

    std::vector<double> latencies;
    latencies.reserve(size_t(state.max_iterations));
    ZVReceivedDatagram datagram;
    bool down = true;
    int step = 0;
    for (auto _ : state) {
        platform::InputEvent event;
        if (pointer) {
            event.type = platform::InputEventType::mouseMoved;
            event.locationInWindow = platform::Point{double(100 + step % 800), double(100 + step % 500)};
            ++step;
        } else {
            event.type = down ? platform::InputEventType::keyDown : platform::InputEventType::keyUp;
            event.keyCode = 0;  // A
            down = !down;
        }
        auto start = Clock::now();
        (pointer ? pointerCapture : capture).handleEvent(event);
        bool injected = false;
        try {
            while (!injected) {
                host->receiveDatagram(datagram);
                if (pointer) {
                    if (datagram.type != ZVPacketType::inputRecord) continue;
                    injected = injector.inject(ZVByteView(datagram.payload.data(), datagram.payload.size()), std::nullopt);
                    continue;
                }
                if (datagram.type != ZVPacketType::reliableInput) continue;
                for (const auto& record : receiver.accept(datagram.payload)) {
                    injected = injector.inject(ZVByteView(record.data(), record.size()), std::nullopt) || injected;
                }
            }
        } catch (const ZVWireError& error) {
            state.SkipWithError(error.what());
            break;
        }
        auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        latencies.push_back(elapsed * 1e6);
        // The acknowledgement goes back so the sender keeps nothing to resend.
        if (pointer) {
            desktop->takePosted();
            continue;
        }
        try {
            controller->receiveDatagram(datagram);
            if (datagram.type == ZVPacketType::reliableInputAcknowledgement) sender.receiveAcknowledgement(datagram.payload);
        } catch (const ZVWireError&) {
        }
        desktop->takePosted();
    }
    reportLatencies(state, latencies);
}
BENCHMARK(BM_InputRecordLatency)
    ->ArgName("pointer")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20000);

static void BM_RawUdpPingPong(benchmark::State& state) {
    auto open = [] {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        return fd;
    };
    int a = open(), b = open();
    sockaddr_in addressA{}, addressB{};
    socklen_t length = sizeof addressA;
    ::getsockname(a, reinterpret_cast<sockaddr*>(&addressA), &length);
    length = sizeof addressB;
    ::getsockname(b, reinterpret_cast<sockaddr*>(&addressB), &length);
    // A record's datagram: the link's 36-byte header and the 20-byte numbered record.
    std::vector<uint8_t> datagram(56, 5), buffer(2048);
    std::vector<double> latencies;
    latencies.reserve(size_t(state.max_iterations));
    for (auto _ : state) {
        auto start = Clock::now();
        ::sendto(a, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addressB), sizeof addressB);
        ssize_t n = ::recv(b, buffer.data(), buffer.size(), 0);
        ::sendto(b, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addressA), sizeof addressA);
        n += ::recv(a, buffer.data(), buffer.size(), 0);
        benchmark::DoNotOptimize(n);
        auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        latencies.push_back(elapsed * 1e6);
    }
    reportLatencies(state, latencies);
    ::close(a);
    ::close(b);
}
BENCHMARK(BM_RawUdpPingPong)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20000);
