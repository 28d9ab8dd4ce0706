// Video over an ordinary lossy network, in one process: the host's real video path (capture of
// the private Xvfb showing moving content, encoder, paced sender, sealed transport) streams to a
// controller transport through the tests' UDP relay, which drops datagrams at random and delays
// each one way. The controller side is the program's receive path: reassembly with parity,
// keyframe requests as the program sends them, the decoder; a counting sink stands in for the
// window. Once a second the loss the receiver measured goes to the host's sender, as the
// controller's repair report does. Counters: the share of frames sent that were shown correct (whole, or rebuilt from
// parity, and not built on a loss that had not healed), frames shown damaged, withheld and
// rebuilt apart, the parity's bytes against the video's, and the longest time without a new
// picture while the host was streaming.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "KeyframeRequester.h"
#include "RealHostPath.h"
#include "client/media/ZVVideoDecoder.h"
#include "client/media/ZVVideoFrameSink.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVMediaReceiver.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "platform/Clock.h"
#include "session/ZVVideoRepairReport.h"
#include "platform/Crypto.h"
#include "support/UdpLinkRelay.h"

using namespace corvessa;
using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr auto kStreamFor = 10s;

// Detailed bands scrolling 8 pixels every 1/60 s across the whole screen, as a scrolling page or
// a full-screen video moves.
class ScrollingBands {
public:
    explicit ScrollingBands(const std::string& name) {
        display_ = XOpenDisplay(name.c_str());
        if (!display_) return;
        Window root = DefaultRootWindow(display_);
        int screen = DefaultScreen(display_);
        pixmap_ = XCreatePixmap(display_, root, 2 * kWidth, kHeight, unsigned(DefaultDepth(display_, screen)));
        gc_ = XCreateGC(display_, pixmap_, 0, nullptr);
        std::vector<uint32_t> band(size_t(2 * kWidth) * kHeight);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < 2 * kWidth; ++x) {
                bool glyph = ((x / 6 + y / 11) % 7 < 3) && (y % 22) < 14 && ((x * 7 + y * 13) % 5) != 0;
                uint32_t red = glyph ? 20 : 60 + (x / 4 + y / 3) % 160, green = glyph ? 20 : 40 + (x / 8) % 200;
                uint32_t blue = glyph ? 30 : 50 + (y / 2 + x / 16) % 180;
                band[size_t(y) * 2 * kWidth + size_t(x)] = (red << 16) | (green << 8) | blue;
            }
        }
        XImage* image = XCreateImage(display_, DefaultVisual(display_, screen), unsigned(DefaultDepth(display_, screen)),
                                     ZPixmap, 0, reinterpret_cast<char*>(band.data()), 2 * kWidth, kHeight, 32, 0);
        XPutImage(display_, pixmap_, gc_, image, 0, 0, 0, 0, 2 * kWidth, kHeight);
        image->data = nullptr;
        XDestroyImage(image);
        XSync(display_, False);
        thread_ = std::thread([this] {
            auto begin = std::chrono::steady_clock::now();
            for (int index = 0; running_; ++index) {
                std::this_thread::sleep_until(begin + index * 16667us);
                XCopyArea(display_, pixmap_, DefaultRootWindow(display_), gc_, (index * 8) % kWidth, 0, kWidth, kHeight,
                          0, 0);
                XSync(display_, False);
            }
        });
    }
    ~ScrollingBands() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        if (!display_) return;
        XFreeGC(display_, gc_);
        XFreePixmap(display_, pixmap_);
        XCloseDisplay(display_);
    }
    bool running() const { return display_ != nullptr; }

private:
    Display* display_ = nullptr;
    Pixmap pixmap_ = 0;
    GC gc_ = nullptr;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// The window's stand-in: counts the pictures the decoder hands on and when they came.
class CountingSink : public ZVVideoFrameSink {
public:
    void submit(std::shared_ptr<const platform::VideoImage>, int64_t, std::optional<ZVVideoFrameScope>) override {
        std::lock_guard<std::mutex> guard(lock_);
        times_.push_back(std::chrono::steady_clock::now());
    }
    void setCompatibilityRenderer(bool) override {}
    void setMetalRenderer(bool) override {}
    void reset() override {}
    ZVVideoPresenterCounters counters() const override { return {}; }
    bool hasPendingFrame() const override { return false; }
    std::vector<std::chrono::steady_clock::time_point> times() {
        std::lock_guard<std::mutex> guard(lock_);
        return times_;
    }

private:
    std::mutex lock_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

}  // namespace

// Arguments: loss in hundredths of a percent, one-way delay in milliseconds, codec (0 H.264,
// 1 HEVC).
static void BM_VideoOverLossyLink(benchmark::State& state) {
    if (hostBenchDisplay().empty()) return state.SkipWithError("Xvfb is not available");
    const double loss = double(state.range(0)) / 10000.0;
    const uint32_t delayMs = uint32_t(state.range(1));
    const ZVVideoCodec codec = state.range(2) == 1 ? ZVVideoCodec::hevc : ZVVideoCodec::h264;
    uint64_t sent = 0, presented = 0, damaged = 0, withheld = 0, relayDropped = 0;
    uint64_t videoBytes = 0, parityBytes = 0, recoveredFrames = 0, lostFrames = 0;
    double longestFreezeMs = 0;
    std::atomic<uint64_t> keyFrameRequests{0};
    uint64_t incompleteFrames = 0, completeFrames = 0, keyFramesSent = 0;
    uint64_t fragmentsLost = 0, refusals = 0, decodeFailures = 0, decoded = 0;
    double fragmentsPerFrame = 0;
    for (auto _ : state) {
        ScrollingBands content(hostBenchDisplay());
        if (!content.running()) return state.SkipWithError("cannot draw on the Xvfb");
        auto key = platform::secureRandomBytes(32);
        auto host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "auto");
        testing::UdpLinkRelay relay("127.0.0.1", "127.0.0.1", host->boundPort(),
                                    testing::LinkImpairment{loss, delayMs, 0, 20261215});
        auto controller = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "auto");
        controller->configure("127.0.0.1", relay.port(), key, 11);
        host->configure("-", 0, key, 12);
        auto sink = std::make_shared<CountingSink>();
        auto decoder = ZVVideoDecoder::create(sink, false, nullptr, &platform::uptimeNanoseconds);

        // The hello (sent again while the relay loses it) teaches the host the controller's address.
        ZVReceivedDatagram hello;
        for (bool learned = false; !learned;) {
            controller->sendApplicationDatagram(ZVPacketType::hello, ZVBytes(kHelloPayloadBytes, 0));
            try {
                host->receiveDatagram(hello);
                learned = true;
            } catch (const ZVWireError&) {
            }
        }

        std::atomic<RealHostPath*> livePath{nullptr};
        std::atomic<bool> receiving{true};
        // The controller's receive loop, as the program runs it: a loss that parity could not
        // repair is left to the host's refresh, or asked for as the program asks; a refused frame
        // asks for a keyframe; it goes on with what follows.
        std::thread receiver([&] {
            ZVMediaReceiver reassembly;
            ZVReceivedDatagram datagram;
            KeyframeRequester requester(*controller, keyFrameRequests);
            ZVVideoLossEstimate loss;
            ZVMediaReceiverCounters reported;
            auto reportedAt = std::chrono::steady_clock::now();
            bool pictureShown = false;
            while (receiving) {
                pictureShown = pictureShown || decoder->statistics().decodedFrames > 0;
                requester.tick(pictureShown);
                if (std::chrono::steady_clock::now() - reportedAt >= 1s) {
                    reportedAt = std::chrono::steady_clock::now();
                    auto counters = reassembly.counters();
                    loss.update(counters.fragmentsLost - reported.fragmentsLost,
                                counters.fragmentsReceived - reported.fragmentsReceived);
                    reported = counters;
                    if (auto* running = livePath.load()) running->setParityLoss(loss.value());
                }
                try {
                    controller->receiveDatagram(datagram);
                } catch (const ZVWireError&) {
                    continue;
                }
                if (datagram.type != ZVPacketType::videoFragment && datagram.type != ZVPacketType::videoParity) continue;
                if (decoder->takeDecodeFailurePending()) {
                    reassembly.frameRefused(codec);
                    requester.keyframeNeeded(KeyframeRequester::Need::decodeFailure);
                }
                auto frame = reassembly.receiveFragment(datagram);
                auto incomplete = reassembly.takeIncompleteFrame();
                requester.afterFragment(reassembly);
                for (auto* next : {&incomplete, &frame}) {
                    if (!*next) continue;
                    requester.frameArrived(**next);
                    if ((*next)->incomplete) ++incompleteFrames;
                    if (decoder->enqueue(std::move(**next), std::nullopt)) {
                        ++refusals;
                        reassembly.discardUntilKeyFrame();
                        requester.keyframeNeeded(KeyframeRequester::Need::decodeBacklog);
                        break;
                    }
                }
            }
            auto counters = reassembly.counters();
            completeFrames = counters.framesComplete;
            fragmentsLost = counters.fragmentsLost;
            recoveredFrames = counters.framesRecovered;
            lostFrames = counters.framesLost;
            const uint64_t frames = counters.framesComplete + counters.framesLost;
            fragmentsPerFrame = frames ? double(counters.fragmentsReceived + counters.fragmentsLost) / double(frames) : 0;
        });
        std::thread hostReceiver = answerKeyframeRequests(*host, livePath, receiving);
        auto path = std::make_unique<RealHostPath>(host, 2.0 * delayMs, codec == ZVVideoCodec::hevc);
        livePath = path.get();
        std::this_thread::sleep_for(kStreamFor);
        path->stop();
        auto stopped = std::chrono::steady_clock::now();
        // What was in flight lands, then both loops end.
        std::this_thread::sleep_for(500ms + std::chrono::milliseconds(2 * delayMs));
        receiving = false;
        receiver.join();
        hostReceiver.join();
        livePath = nullptr;
        decoder->shutdown();
        sent = path->statistics().sent;
        keyFramesSent = path->statistics().keyFrameBytes.size();
        videoBytes = path->statistics().videoBytes;
        parityBytes = path->statistics().parityBytes;
        path.reset();
        auto times = sink->times();
        presented = times.size();
        damaged = decoder->statistics().damagedFrames;
        withheld = decoder->statistics().withheldFrames;
        decodeFailures = decoder->statistics().decodeFailures;
        decoded = decoder->statistics().decodedFrames;
        relayDropped = relay.dropped();
        // The longest wait for a new picture, from the first one until the host stopped.
        longestFreezeMs = 0;
        for (size_t index = 1; index < times.size() && times[index - 1] < stopped; ++index) {
            auto until = std::min(times[index], stopped);
            longestFreezeMs = std::max(longestFreezeMs, std::chrono::duration<double, std::milli>(until - times[index - 1]).count());
        }
        if (!times.empty() && times.back() < stopped) {
            longestFreezeMs =
                std::max(longestFreezeMs, std::chrono::duration<double, std::milli>(stopped - times.back()).count());
        }
    }
    state.counters["sent"] = double(sent);
    state.counters["presented"] = double(presented);
    state.counters["presented_per_sent"] = sent ? double(presented) / double(sent) : 0;
    // What a person sees: pictures shown that were neither damaged nor built on a damaged one.
    const uint64_t correct = presented > damaged ? presented - damaged : 0;
    state.counters["correct"] = double(correct);
    state.counters["correct_per_sent"] = sent ? double(correct) / double(sent) : 0;
    state.counters["longest_freeze_ms"] = longestFreezeMs;
    state.counters["damaged"] = double(damaged);
    state.counters["withheld"] = double(withheld);
    state.counters["recovered"] = double(recoveredFrames);
    state.counters["lost"] = double(lostFrames);
    // Parity bytes sent, and their share of the video's own bytes.
    state.counters["parityBytes"] = double(parityBytes);
    state.counters["parity_overhead"] = videoBytes ? double(parityBytes) / double(videoBytes) : 0;
    state.counters["keyFrameRequests"] = double(keyFrameRequests.load());
    state.counters["relayDropped"] = double(relayDropped);
    // Frames whole on arrival, frames handed up with slices missing, keyframes the host sent, and
    // the mean fragments per frame (a frame arrives whole with probability (1 - loss)^fragments).
    state.counters["complete"] = double(completeFrames);
    state.counters["incomplete"] = double(incompleteFrames);
    state.counters["keyFramesSent"] = double(keyFramesSent);
    state.counters["fragmentsPerFrame"] = fragmentsPerFrame;
    // Fragments the receiver missed, frames the decode queue refused, failed and decoded pictures.
    state.counters["fragmentsLost"] = double(fragmentsLost);
    state.counters["refusals"] = double(refusals);
    state.counters["decodeFailures"] = double(decodeFailures);
    state.counters["decoded"] = double(decoded);
}
BENCHMARK(BM_VideoOverLossyLink)
    ->ArgNames({"loss", "delayMs", "hevc"})
    ->Args({0, 5, 0})
    ->Args({50, 5, 0})
    ->Args({100, 40, 0})
    ->Args({300, 40, 0})
    ->Args({50, 5, 1})
    ->Args({100, 40, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
