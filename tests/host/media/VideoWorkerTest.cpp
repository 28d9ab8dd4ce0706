// The video worker: fragmenting, pacing on a simulated clock, delivery generations and
// revisions, pause, resume, reset, the full queue and direct mode (also over sealed transports on
// loopback, into a receive buffer of an unprivileged size).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <cmath>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/LittleEndian.h"
#include "host/media/ZVMediaSender.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVMediaReceiver.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "peerlink/ZVVideoFragment.h"
#include "peerlink/ZVWireError.h"
#include "platform/Crypto.h"

using namespace corvessa;
using namespace std::chrono_literals;

namespace {

// A millisecond clock that the worker's pacing waits move forward.
struct SimulatedClock {
    std::mutex lock;
    double now = 1000;
    double read() {
        std::lock_guard<std::mutex> guard(lock);
        return now;
    }
    void advance(double ms) {
        std::lock_guard<std::mutex> guard(lock);
        now += ms;
    }
};

struct Sent {
    double at;
    ZVBytes payload;
};

// A worker whose transmissions are recorded with the simulated time they left at.
struct Harness {
    SimulatedClock clock;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Sent> sent;
    std::vector<ZVMediaVideoSendResult> results;
    std::unique_ptr<ZVMediaSender> sender;

    Harness() {
        ZVMediaSender::Options options;
        options.nowMs = [this] { return clock.read(); };
        options.pacingWait = [this](double ms) { clock.advance(ms); };
        sender = std::make_unique<ZVMediaSender>(
            [this](uint8_t type, ZVByteView payload) {
                EXPECT_EQ(type, kVideoFragmentType);
                std::lock_guard<std::mutex> guard(lock);
                sent.push_back({clock.read(), ZVBytes(payload.begin(), payload.end())});
            },
            32, options);
    }
    ZVMediaSender::VideoWorker& video() { return sender->video(); }
    ZVMediaSender::Completion completion() {
        return [this](const ZVMediaVideoSendResult& result) {
            std::lock_guard<std::mutex> guard(lock);
            results.push_back(result);
            changed.notify_all();
        };
    }
    bool waitForResults(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 20s, [&] { return results.size() >= count; });
    }
};

ZVBytes frameBytes(size_t size, uint8_t seed) {
    ZVBytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i * 13);
    return bytes;
}

bool isCancelled(const ZVMediaVideoSendResult& result) {
    try {
        if (result.error) std::rethrow_exception(result.error);
    } catch (const ZVMediaVideoSendError& error) {
        return error.kind() == ZVMediaVideoSendError::Kind::cancelled;
    } catch (...) {
    }
    return false;
}

}  // namespace

TEST(VideoPacer, RatesAndDeadlines) {
    ZVVideoPacer pacer;
    pacer.configure(20000000, 60);
    EXPECT_DOUBLE_EQ(pacer.bytesPerMs, 6250);
    EXPECT_DOUBLE_EQ(pacer.burstBytes, 6250);
    EXPECT_NEAR(pacer.intervalMs, 16.6667, 1e-3);
    EXPECT_DOUBLE_EQ(pacer.directBytesPerMs, 125000);  // 1 Gbit/s at least
    pacer.configure(800000000, 60);
    EXPECT_DOUBLE_EQ(pacer.directBytesPerMs, 250000);  // the base rate above that
    pacer.configure(1000000, 0);
    EXPECT_DOUBLE_EQ(pacer.bytesPerMs, 312.5);
    EXPECT_DOUBLE_EQ(pacer.burstBytes, 2304);
    EXPECT_NEAR(pacer.intervalMs, 16.6667, 1e-3);
    pacer.configure(0, 30);
    EXPECT_DOUBLE_EQ(pacer.bytesPerMs, 6250);

    struct Case {
        double arrival, front;
        bool key;
        double interval, deadline;
    };
    const double i60 = 1000.0 / 60, i20 = 50;
    for (const auto& c : {Case{100, 0, false, i60, 100 + i60 + 2 * i60}, Case{100, 100, false, i60, 100 + i60 / 2},
                          Case{100, 110, true, i60, 110 + 2 * i60}, Case{100, 110, true, i20, 160},
                          Case{100, 160, true, i20, 100 + 50 + 50}}) {
        EXPECT_NEAR(videoFrameDeadline(c.arrival, c.front, c.key, c.interval), c.deadline, 1e-9);
    }
    // The lowest rate that finishes every frame by its deadline, never below the base.
    EXPECT_EQ(videoPaceRate({{5000, 110}}, 100, 6250), 6250);
    EXPECT_EQ(videoPaceRate({{50000, 104}, {50000, 110}}, 100, 6250), 12500);
    EXPECT_EQ(videoPaceRate({{50000, 100.04}}, 100, 6250), std::nullopt);
}

TEST(VideoWorker, KeyframeAndDeltaFramesArePacedWithinTheirDeadlines) {
    Harness h;
    h.video().configurePacing(20000000, 60, h.video().deliveryState().generation);
    const size_t keySize = 200000, deltaSize = 20000;
    double start = h.clock.read();
    uint32_t id = h.video().submit(ZVVideoCodec::hevc, 123456789, true, frameBytes(keySize, 1), std::nullopt,
                                   std::nullopt, std::nullopt, h.completion());
    EXPECT_EQ(id, 1u);
    ASSERT_TRUE(h.waitForResults(1));
    ASSERT_TRUE(h.results[0].receipt);
    EXPECT_EQ(h.results[0].receipt->frameID, 1u);
    uint32_t count = videoFragmentCount(keySize);
    ASSERT_EQ(h.sent.size(), count);
    ZVBytes reassembled;
    for (uint32_t i = 0; i < count; ++i) {
        auto header = parseVideoFragmentHeader(ZVByteView(h.sent[i].payload.data(), h.sent[i].payload.size()));
        ASSERT_TRUE(header) << i;
        EXPECT_EQ(header->frameID, 1u);
        EXPECT_EQ(header->frameSize, keySize);
        EXPECT_EQ(header->index, i);
        EXPECT_EQ(header->count, count);
        EXPECT_EQ(header->codec, ZVVideoCodec::hevc);
        EXPECT_TRUE(header->keyFrame);
        EXPECT_EQ(header->timestamp100ns, 123456789u);
        EXPECT_EQ(header->length, i + 1 < count ? 1128u : keySize - (count - 1) * 1128);
        reassembled.insert(reassembled.end(), h.sent[i].payload.begin() + 24, h.sent[i].payload.end());
    }
    EXPECT_EQ(reassembled, frameBytes(keySize, 1));
    // The burst allowance (6250 bytes) leaves at once, the rest at the base rate of
    // 6250 bytes/ms, and the keyframe is done by front + 33.3 ms.
    size_t burst = 0;
    while (burst < h.sent.size() && h.sent[burst].at == start) ++burst;
    EXPECT_EQ(burst, 6u);
    double keyDeadline = start + 2 * 1000.0 / 60;
    EXPECT_LE(h.sent.back().at, keyDeadline);
    EXPECT_NEAR(h.sent.back().at - start, double(keySize - 6250) / 6250, 1.0);

    // A delta frame at the front must finish within half an interval: 20 KB at 6250 bytes/ms.
    h.clock.advance(100);
    double deltaStart = h.clock.read();
    h.video().submit(ZVVideoCodec::hevc, 2, false, frameBytes(deltaSize, 2), std::nullopt, std::nullopt, std::nullopt,
                     h.completion());
    ASSERT_TRUE(h.waitForResults(2));
    EXPECT_EQ(h.results[1].receipt->frameID, 2u);
    EXPECT_LE(h.sent.back().at, deltaStart + 1000.0 / 120);
    EXPECT_EQ(h.sent.size(), count + videoFragmentCount(deltaSize));

    // A frame that arrived long ago is past its deadline: every fragment leaves at once.
    double late = h.clock.read();
    h.video().submit(ZVVideoCodec::hevc, 3, false, frameBytes(deltaSize, 3), std::nullopt, std::nullopt, late - 200,
                     h.completion());
    ASSERT_TRUE(h.waitForResults(3));
    EXPECT_EQ(h.sent.back().at, late);
    auto stats = h.video().takeStatistics(h.video().deliveryState().generation);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->frames, 3u);
    EXPECT_EQ(stats->keyFrames, 1u);
    EXPECT_EQ(stats->keyFrameSizes, std::vector<uint64_t>{keySize});
    EXPECT_NEAR(stats->delayMaxMs, 200, 1e-6);
    EXPECT_EQ(h.video().deliveryState().lastKeyFrameSentMs, h.sent[count - 1].at);
}

TEST(VideoWorker, SubmissionsThatNoInputCanTurnIntoAFault) {
    Harness h;
    struct Case {
        size_t size;
        double arrival;
        bool accepted;
        uint32_t fragments;
    };
    const Case cases[] = {{0, 0, false, 0},          {1, 0, true, 1},         {1128, 0, true, 1},
                          {1129, 0, true, 2},        {8388608, 0, true, 7437}, {8388609, 0, false, 0},
                          {10, -1, false, 0},        {10, NAN, false, 0},      {10, INFINITY, false, 0}};
    size_t expected = 0, completions = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::optional<double> arrival = c.arrival == 0 ? std::nullopt : std::optional<double>(c.arrival);
        if (!c.accepted) {
            EXPECT_THROW(h.video().submit(ZVVideoCodec::h264, 0, false, ZVBytes(c.size, 1), std::nullopt, std::nullopt,
                                          arrival, h.completion()),
                         ZVWireError);
            continue;
        }
        h.video().submit(ZVVideoCodec::h264, 0, false, ZVBytes(c.size, 1), std::nullopt, std::nullopt, arrival,
                         h.completion());
        expected += c.fragments;
        ASSERT_TRUE(h.waitForResults(++completions));
        EXPECT_EQ(h.sent.size(), expected);
    }
}

TEST(VideoWorker, PauseResumeAndResetDropQueuedFrames) {
    // A transmit that holds the first fragment until released keeps frames queued.
    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool open = false, entered = false;
    std::atomic<int> transmitted{0};
    std::mutex resultLock;
    std::vector<ZVMediaVideoSendResult> results;
    auto completion = [&](const ZVMediaVideoSendResult& result) {
        std::lock_guard<std::mutex> guard(resultLock);
        results.push_back(result);
    };
    ZVMediaSender sender(
        [&](uint8_t, ZVByteView) {
            std::unique_lock<std::mutex> guard(gateLock);
            entered = true;
            gateChanged.notify_all();
            gateChanged.wait(guard, [&] { return open; });
            ++transmitted;
        },
        32);
    auto& video = sender.video();
    auto initial = video.deliveryState();
    for (int i = 0; i < 32; ++i) {
        video.submit(ZVVideoCodec::h264, 0, i == 5, ZVBytes(2000, 1), std::nullopt, std::nullopt, std::nullopt, completion);
    }
    {
        std::unique_lock<std::mutex> guard(gateLock);
        ASSERT_TRUE(gateChanged.wait_for(guard, 20s, [&] { return entered; }));
    }
    auto full = video.deliveryState();
    EXPECT_EQ(full.queuedFrames, 32u);
    EXPECT_TRUE(full.keyFrameQueued);
    // The 33rd submission blocks; the pause (a new revision) makes it throw cancelled.
    auto blocked = std::async(std::launch::async, [&] {
        try {
            video.submit(ZVVideoCodec::h264, 0, false, ZVBytes(10, 1), std::nullopt, std::nullopt, std::nullopt,
                         completion);
        } catch (const ZVMediaVideoSendError& error) {
            return int(error.kind());
        }
        return -1;
    });
    uint64_t waited = 0;
    for (int i = 0; i < 1000000 && waited == 0; ++i) {
        waited = video.takeStatistics(initial.generation)->waits;
        if (waited == 0) std::this_thread::yield();
    }
    EXPECT_EQ(waited, 1u);
    auto pausing = std::async(std::launch::async, [&] { video.setPaused(true); });
    EXPECT_EQ(blocked.get(), int(ZVMediaVideoSendError::Kind::cancelled));
    {
        std::lock_guard<std::mutex> guard(gateLock);
        open = true;
    }
    gateChanged.notify_all();
    pausing.get();
    auto paused = video.deliveryState();
    EXPECT_TRUE(paused.paused);
    EXPECT_EQ(paused.queuedFrames, 0u);
    EXPECT_EQ(paused.revision, initial.revision + 1);
    // Pausing again is nothing; a submission while paused throws paused.
    video.setPaused(true);
    EXPECT_EQ(video.deliveryState().revision, initial.revision + 1);
    try {
        video.submit(ZVVideoCodec::h264, 0, false, ZVBytes(10, 1), std::nullopt, std::nullopt, std::nullopt, completion);
        FAIL();
    } catch (const ZVMediaVideoSendError& error) {
        EXPECT_EQ(error.kind(), ZVMediaVideoSendError::Kind::paused);
    }
    video.setPaused(false);
    EXPECT_EQ(video.deliveryState().revision, initial.revision + 2);
    // A submission for the old revision is cancelled even with room in the queue.
    EXPECT_THROW(video.submit(ZVVideoCodec::h264, 0, false, ZVBytes(10, 1), std::nullopt, paused.revision, std::nullopt,
                              completion),
                 ZVMediaVideoSendError);
    // Every queued frame got exactly one completion: cancelled, including the one in flight.
    for (int i = 0; i < 1000000; ++i) {
        {
            std::lock_guard<std::mutex> guard(resultLock);
            if (results.size() >= 32) break;
        }
        std::this_thread::yield();
    }
    {
        std::lock_guard<std::mutex> guard(resultLock);
        ASSERT_EQ(results.size(), 32u);
        for (const auto& result : results) EXPECT_TRUE(isCancelled(result));
    }
    auto stats = video.takeStatistics(initial.generation);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->cancelledFrames, 32u);
    EXPECT_EQ(stats->maxQueued, 32u);

    // Reset keeps the pause state and starts a new generation; a stopping reset is final.
    video.setPaused(true);
    video.reset(false);
    auto reset = video.deliveryState();
    EXPECT_TRUE(reset.paused);
    EXPECT_EQ(reset.generation, initial.generation + 1);
    EXPECT_FALSE(video.takeStatistics(initial.generation));
    video.reset(true);
    try {
        video.submit(ZVVideoCodec::h264, 0, false, ZVBytes(10, 1), std::nullopt, std::nullopt, std::nullopt, completion);
        FAIL();
    } catch (const ZVMediaVideoSendError& error) {
        EXPECT_EQ(error.kind(), ZVMediaVideoSendError::Kind::stopped);
    }
}

TEST(VideoWorker, DirectModeFollowsTheRoundTrip) {
    Harness h;
    struct Step {
        double rtt;
        bool direct;
    };
    for (const auto& step : {Step{12, false}, Step{9, true}, Step{14, true}, Step{16, false}, Step{9, true}, Step{0, false},
                             Step{9, true}, Step{-3, false}, Step{9, true}, Step{NAN, false}}) {
        h.video().updateDirectPacing(step.rtt);
        EXPECT_EQ(h.video().pacer().direct, step.direct) << step.rtt;
    }
    // Direct sends are unpaced up to the burst: a frame within it leaves without any pacing wait,
    // the rest of a larger one at the direct rate.
    h.video().updateDirectPacing(5);
    double start = h.clock.read();
    const size_t burst = size_t(ZVVideoPacer::kDirectBurstBytes);
    h.video().submit(ZVVideoCodec::h264, 0, true, ZVBytes(burst - 2000, 1), std::nullopt, std::nullopt, std::nullopt,
                     h.completion());
    ASSERT_TRUE(h.waitForResults(1));
    EXPECT_EQ(h.sent.back().at, start);
    h.clock.advance(100);  // the burst credit is back
    start = h.clock.read();
    h.video().submit(ZVVideoCodec::h264, 0, true, ZVBytes(burst + 500000, 2), std::nullopt, std::nullopt, std::nullopt,
                     h.completion());
    ASSERT_TRUE(h.waitForResults(2));
    // At 20 Mbit/s the base rate is far below the direct floor of 1 Gbit/s.
    EXPECT_NEAR(h.sent.back().at - start, 500000 / ZVVideoPacer::kDirectMinimumBytesPerMs, 0.05);
}

TEST(VideoWorker, ASendErrorAbandonsOnlyThatFrame) {
    std::atomic<int> calls{0};
    std::mutex lock;
    std::condition_variable changed;
    std::vector<ZVMediaVideoSendResult> results;
    ZVMediaSender sender(
        [&](uint8_t, ZVByteView) {
            if (calls++ == 1) throw ZVWireError::socketFailure("gone");
        },
        32);
    auto completion = [&](const ZVMediaVideoSendResult& result) {
        std::lock_guard<std::mutex> guard(lock);
        results.push_back(result);
        changed.notify_all();
    };
    sender.video().updateDirectPacing(1);
    sender.video().submit(ZVVideoCodec::h264, 0, false, ZVBytes(5000, 1), std::nullopt, std::nullopt, std::nullopt, completion);
    sender.video().submit(ZVVideoCodec::h264, 0, false, ZVBytes(100, 1), std::nullopt, std::nullopt, std::nullopt, completion);
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return results.size() == 2; }));
    EXPECT_TRUE(results[0].error);
    EXPECT_FALSE(isCancelled(results[0]));
    ASSERT_TRUE(results[1].receipt);
    EXPECT_EQ(results[1].receipt->frameID, 2u);
    EXPECT_EQ(calls.load(), 3);  // two fragments of the first frame, one of the second
    guard.unlock();
    auto stats = sender.video().takeStatistics(sender.video().deliveryState().generation);
    EXPECT_EQ(stats->sendErrors, 1u);
    EXPECT_EQ(stats->frames, 1u);
}

// Completions of frames sent back to back gather before they go to the completion queue; each
// frame still completes exactly once, whether the queue runs dry or the worker is stopped with
// frames left.
TEST(VideoWorker, EveryFrameCompletesOnceWhenFramesFollowBackToBack) {
    constexpr uint32_t frames = 21;  // not a multiple of what gathers
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped with frames queued" : "sent until the queue runs dry");
        std::mutex lock;
        std::condition_variable changed;
        std::vector<ZVMediaVideoSendResult> results;
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        std::atomic<int> batches{0};
        ZVMediaSender sender([](uint8_t, ZVByteView) { ADD_FAILURE() << "a batch send exists"; },
                             [&](uint8_t, std::span<const ZVByteView> payloads) {
                                 // Stopping: the first batch waits until the stop has begun.
                                 if (stop && batches++ == 0) opened.wait();
                                 return ZVBatchSendOutcome{payloads.size(), std::nullopt};
                             },
                             32);
        auto completion = [&](const ZVMediaVideoSendResult& result) {
            std::lock_guard<std::mutex> guard(lock);
            results.push_back(result);
            changed.notify_all();
        };
        sender.video().updateDirectPacing(1);
        for (uint32_t i = 0; i < frames; ++i) {
            sender.video().submit(ZVVideoCodec::h264, 0, false, ZVBytes(3000, uint8_t(i)), std::nullopt, std::nullopt,
                                  std::nullopt, completion);
        }
        std::future<void> stopping;
        if (stop) {
            stopping = std::async(std::launch::async, [&] { sender.stopVideoWorker(true); });
            gate.set_value();
        }
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return results.size() >= frames; }));
        guard.unlock();
        if (stopping.valid()) stopping.get();
        guard.lock();
        ASSERT_EQ(results.size(), size_t(frames));
        size_t sent = 0;
        for (const auto& result : results) {
            if (result.receipt) {
                ++sent;
                EXPECT_EQ(result.receipt->frameID, sent);  // in order, each once
            } else {
                EXPECT_TRUE(stop);
                EXPECT_TRUE(isCancelled(result));
            }
        }
        if (!stop) {
            EXPECT_EQ(sent, size_t(frames));
        }
    }
}

TEST(VideoWorker, APartlySentBatchFailsItsFrameWithTheSendError) {
    for (size_t taken : {size_t(0), size_t(3), size_t(15)}) {
        SCOPED_TRACE(taken);
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::vector<std::pair<uint32_t, uint16_t>>> batches;  // (frame ID, fragment index)
        std::vector<ZVMediaVideoSendResult> results;
        ZVMediaSender sender([](uint8_t, ZVByteView) { ADD_FAILURE() << "a batch send exists"; },
                             [&](uint8_t type, std::span<const ZVByteView> payloads) {
                                 EXPECT_EQ(type, kVideoFragmentType);
                                 std::lock_guard<std::mutex> guard(lock);
                                 auto& batch = batches.emplace_back();
                                 for (ZVByteView payload : payloads) {
                                     auto header = parseVideoFragmentHeader(payload);
                                     batch.emplace_back(header->frameID, header->index);
                                 }
                                 ZVBatchSendOutcome outcome{payloads.size(), std::nullopt};
                                 if (batches.size() == 1) {
                                     outcome.sent = taken;
                                     outcome.error = ZVWireError::socketFailure("sendto:105:No buffer space available");
                                 }
                                 return outcome;
                             },
                             32);
        auto completion = [&](const ZVMediaVideoSendResult& result) {
            std::lock_guard<std::mutex> guard(lock);
            results.push_back(result);
            changed.notify_all();
        };
        sender.video().updateDirectPacing(1);  // unpaced: a whole batch leaves at once
        // A frame longer than one batch.
        constexpr size_t batch = ZVMediaSender::VideoWorker::kFragmentsPerBatch;
        sender.video().submit(ZVVideoCodec::h264, 0, false, ZVBytes((batch + 11) * kVideoFragmentCapacity, 1),
                              std::nullopt, std::nullopt, std::nullopt, completion);
        sender.video().submit(ZVVideoCodec::h264, 0, false, ZVBytes(100, 2), std::nullopt, std::nullopt, std::nullopt,
                              completion);
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return results.size() == 2; }));
        ASSERT_TRUE(results[0].error);
        try {
            std::rethrow_exception(results[0].error);
        } catch (const ZVWireError& error) {
            EXPECT_EQ(error.text(), "sendto:105:No buffer space available");
        } catch (...) {
            ADD_FAILURE() << "not the send's error";
        }
        ASSERT_TRUE(results[1].receipt);
        EXPECT_EQ(results[1].receipt->frameID, 2u);
        // The failed frame's first batch of fragments went in one call; nothing more of it followed.
        ASSERT_EQ(batches.size(), 2u);
        ASSERT_EQ(batches[0].size(), batch);
        for (size_t i = 0; i < batch; ++i) EXPECT_EQ(batches[0][i], std::make_pair(1u, uint16_t(i)));
        EXPECT_EQ(batches[1], (std::vector<std::pair<uint32_t, uint16_t>>{{2u, 0}}));
        guard.unlock();
        auto stats = sender.video().takeStatistics(sender.video().deliveryState().generation);
        EXPECT_EQ(stats->sendErrors, 1u);
        EXPECT_EQ(stats->frames, 1u);
    }
}

namespace {

// The calling thread's timer slack in ns, as the kernel keeps it.
uint64_t currentTimerSlack() { return uint64_t(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)); }

}  // namespace

// On the real clock a frame larger than the burst credit waits for its schedule several times.
// The kernel may stretch the waits inside the frame by its usual 50 us (a late one only lets more
// fragments go at once), not the wait before the last fragment, which ends the frame's delay. A
// pacing thread held off past the frame's whole schedule sends it in one batch, and one held off
// past the frame's deadline sends the rest at once without waiting; neither shows anything, so
// then the next frame is tried.
TEST(VideoWorker, OnTheRealClockOnlyTheLastFragmentIsWaitedForWithoutSlack) {
    struct Batch {
        uint16_t firstIndex;
        size_t count;
        uint64_t slack;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint16_t> indexes;
    std::vector<Batch> batches;
    std::vector<ZVMediaVideoSendResult> results;
    ZVMediaSender sender([](uint8_t, ZVByteView) { ADD_FAILURE() << "a batch send exists"; },
                         [&](uint8_t, std::span<const ZVByteView> payloads) {
                             uint64_t slack = currentTimerSlack();  // on the pacing thread
                             std::lock_guard<std::mutex> guard(lock);
                             for (ZVByteView payload : payloads) indexes.push_back(parseVideoFragmentHeader(payload)->index);
                             batches.push_back({parseVideoFragmentHeader(payloads[0])->index, payloads.size(), slack,
                                                std::chrono::steady_clock::now()});
                             return ZVBatchSendOutcome{payloads.size(), std::nullopt};
                         },
                         32);
    // 1 Mbit/s at 5 frames/s: 312.5 bytes/ms after a burst of 2304 bytes, so the 11 fragments of
    // 12000 bytes take about 31 ms, some 3.7 ms apart, well before the deadline of a frame that is
    // not a keyframe (half an interval once it is at the front: 100 ms).
    sender.video().configurePacing(1000000, 5, sender.video().deliveryState().generation);
    constexpr auto kDeadline = std::chrono::milliseconds(100);
    constexpr size_t kAttempts = 8;
    for (size_t attempt = 1; attempt <= kAttempts; ++attempt) {
        std::unique_lock<std::mutex> guard(lock);
        indexes.clear();
        batches.clear();
        results.clear();
        guard.unlock();
        const auto submitted = std::chrono::steady_clock::now();
        sender.video().submit(ZVVideoCodec::h264, 0, false, ZVBytes(12000, 3), std::nullopt, std::nullopt, std::nullopt,
                              [&](const ZVMediaVideoSendResult& result) {
                                  std::lock_guard<std::mutex> guard(lock);
                                  results.push_back(result);
                                  changed.notify_all();
                              });
        guard.lock();
        ASSERT_TRUE(changed.wait_for(guard, 60s, [&] { return results.size() == 1; }));
        ASSERT_TRUE(results[0].receipt);
        EXPECT_EQ(indexes, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
        EXPECT_EQ(batches.front().firstIndex, 0);
        const bool pastDeadline = batches.back().at - submitted >= kDeadline - std::chrono::milliseconds(5);
        if ((batches.size() < 2 || pastDeadline) && attempt < kAttempts) continue;
        ASSERT_GE(batches.size(), 2u) << "every frame left in one batch";
        ASSERT_FALSE(pastDeadline) << "the pacing thread was held off past every frame's deadline";
        for (const Batch& batch : batches) {
            SCOPED_TRACE(batch.firstIndex);
            // A batch that starts at the last fragment was waited for with the tight slack.
            EXPECT_EQ(batch.slack, batch.firstIndex == 10 ? 1u : 50000u);
        }
        break;
    }
}

namespace {

// The datagram socket of this process bound to `port`, or -1.
int datagramSocketBoundTo(uint16_t port) {
    for (int descriptor = 0; descriptor < 4096; ++descriptor) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int type = 0;
        socklen_t typeLength = sizeof type;
        if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
        if (::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM) continue;
        uint16_t bound = address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
                         : address.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port)
                                                        : 0;
        if (bound == port) return descriptor;
    }
    return -1;
}

}  // namespace

// A keyframe many times larger than the receive buffer an unprivileged controller gets (the
// kernel's default net.core.rmem_max, 208 KiB, doubled) goes in direct mode over two sealed
// transports on loopback and arrives whole: the worker never releases more at once than such a
// buffer holds. The controller's loop catches up in the worker's pacing waits (on a simulated
// clock): each wait first reads every datagram sent so far, so only one release at a time is ever
// queued at the controller's socket.
TEST(VideoWorker, ADirectKeyframeFitsAnUnprivilegedReceiveBuffer) {
    auto key = platform::secureRandomBytes(32);
    auto host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "127.0.0.1");
    auto controller = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "127.0.0.1");
    controller->configure("127.0.0.1", host->boundPort(), key, 11);
    host->configure("-", 0, key, 12);
    // The hello makes the host's transport learn the controller's address.
    controller->sendApplicationDatagram(ZVPacketType::hello, ZVBytes(kHelloPayloadBytes, 0));
    ZVReceivedDatagram hello;
    for (int attempt = 0; attempt < 1000 && hello.type != ZVPacketType::hello; ++attempt) {
        try {
            host->receiveDatagram(hello);
        } catch (const ZVWireError&) {
        }
    }
    ASSERT_EQ(hello.type, ZVPacketType::hello);
    int descriptor = datagramSocketBoundTo(controller->boundPort());
    ASSERT_GE(descriptor, 0);
    const int unprivileged = 212992;  // what an unprivileged request is capped at by default
    ASSERT_EQ(::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &unprivileged, sizeof unprivileged), 0);

    std::atomic<size_t> sent{0};
    size_t received = 0;
    ZVMediaReceiver reassembly;
    std::optional<ZVEncodedFrame> arrived;
    ZVReceivedDatagram datagram;
    // Reads until everything sent so far has arrived; a datagram the kernel dropped never does.
    auto catchUp = [&] {
        int idle = 0;
        while (received < sent.load() && idle < 100) {
            try {
                controller->receiveDatagram(datagram);
            } catch (const ZVWireError&) {
                ++idle;  // a receive time-out: nothing queued
                continue;
            }
            idle = 0;
            if (datagram.type != kVideoFragmentType) continue;
            ++received;
            if (auto frame = reassembly.receiveFragment(datagram)) arrived = std::move(frame);
        }
    };
    SimulatedClock clock;
    ZVMediaSender::Options options;
    options.nowMs = [&] { return clock.read(); };
    options.pacingWait = [&](double ms) {
        catchUp();
        clock.advance(ms);
    };
    std::mutex lock;
    std::condition_variable changed;
    std::optional<ZVMediaVideoSendResult> result;
    {
        ZVMediaSender sender([](uint8_t, ZVByteView) { ADD_FAILURE() << "a batch send exists"; },
                             [&](uint8_t type, std::span<const ZVByteView> payloads) {
                                 auto outcome = host->sendApplicationDatagrams(type, payloads);
                                 sent += outcome.sent;
                                 return outcome;
                             },
                             32, options);
        sender.video().updateDirectPacing(0.2);
        ASSERT_TRUE(sender.video().pacer().direct);
        ZVBytes keyframe = frameBytes(1600 * 1024, 7);
        sender.video().submit(ZVVideoCodec::h264, 5000, true, keyframe, std::nullopt, std::nullopt, std::nullopt,
                              [&](const ZVMediaVideoSendResult& outcome) {
                                  std::lock_guard<std::mutex> guard(lock);
                                  result = outcome;
                                  changed.notify_all();
                              });
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 60s, [&] { return result.has_value(); }));
        ASSERT_TRUE(result->receipt);
        guard.unlock();
        catchUp();
        ASSERT_TRUE(arrived) << received << " of " << sent.load() << " fragments arrived";
        EXPECT_TRUE(arrived->keyFrame);
        EXPECT_EQ(arrived->bytes, keyframe);
    }
}
