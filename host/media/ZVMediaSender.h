#pragma once
// The host's outlet for media: datagrams go out through the send operation the application
// gives (sealed by the link), and encoded video frames through the video worker, a short queue
// of frames and a pacing thread ("com.corvessa.video-pacer") that cuts each frame into type-32
// fragments and spreads them over the time the frame may take (in direct mode, with no deadline,
// at a rate after a burst); the fragments the pacer releases at one moment leave in one batch (at most
// 48). The worker knows which frames
// are still wanted: a generation (changes when a guest session starts or ends) and a delivery
// revision (changes on every pause and resume); frames of an older one are dropped, and every
// queued frame gets exactly one completion (receipt, send error or cancelled). Completions wait
// in a mailbox that one task on the completion queue drains, in order.
//
// Lock order inside the worker: transitionLock, then sendBarrier, then the condition's mutex.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/Bytes.h"
#include "peerlink/ZVDatagramSender.h"
#include "peerlink/ZVEncodedFrame.h"
#include "platform/DispatchQueue.h"

namespace corvessa {

struct ZVVideoPacer {
    // Direct mode (a short round trip) sends without deadlines: up to kDirectBurstBytes at once,
    // then at directBytesPerMs, the base rate but never below a LAN's 1 Gbit/s. A burst is about
    // half of what a receive buffer of the kernel's default size (net.core.rmem_max 208 KiB,
    // doubled) holds of datagrams that arrive one by one, so a large keyframe does not overflow
    // the socket of a controller that may not raise its buffer.
    static constexpr double kDirectBurstBytes = 96 * 1024;
    static constexpr double kDirectMinimumBytesPerMs = 125000;

    double bytesPerMs = 6250;
    double directBytesPerMs = kDirectMinimumBytesPerMs;
    double burstBytes = 6250;
    double intervalMs = 1000.0 / 60.0;
    double nextSendMs = 0;
    bool direct = false;

    // The base rate is 2.5 times the target bitrate; a bitrate of 0 counts as 20 Mbit/s and a
    // frame rate of 0 as 60. Keeps nextSendMs and direct.
    void configure(uint32_t bitrate, uint32_t fps);
};

struct ZVVideoPaceItem {
    double remainingBytes = 0;
    double deadlineMs = 0;
};

// The time by which a queued frame must be sent: its arrival plus one interval plus
// min(2 intervals, 50 ms); once at the front of the queue, also no later than front + that
// allowance (keyframes) or half an interval.
double videoFrameDeadline(double arrivalMs, double frontMs, bool keyFrame, double intervalMs);
// The rate (bytes/ms) that lets every item finish by its deadline, never below the base rate;
// none when a deadline is due within 0.05 ms (send unpaced).
std::optional<double> videoPaceRate(const std::vector<ZVVideoPaceItem>& items, double nowMs, double baseBytesPerMs);

struct ZVMediaVideoSendStats {
    uint64_t frames = 0;
    uint64_t bytes = 0;
    uint64_t parityDatagrams = 0;  // type-38 parity sent with those frames
    uint64_t parityBytes = 0;      // its parity bytes (headers not counted, as for `bytes`)
    double delayP50Ms = 0;
    double delayMaxMs = 0;
    std::vector<uint64_t> keyFrameSizes;
    uint64_t keyFrames = 0;
    double keyFrameMaxDelayMs = 0;
    uint64_t sendErrors = 0;
    uint64_t cancelledFrames = 0;
    uint64_t waits = 0;
    uint64_t maxQueued = 0;
    bool direct = false;
    bool paused = false;
    uint32_t targetBitsPerSecond = 20000000;
    uint32_t fps = 60;
};

struct ZVMediaVideoSendReceipt {
    uint32_t frameID = 0;
    uint64_t generation = 0;
    uint64_t deliveryRevision = 0;
    double sentAtMilliseconds = 0;
};

class ZVMediaVideoSendError : public std::runtime_error {
public:
    enum class Kind { cancelled, stopped, paused };
    explicit ZVMediaVideoSendError(Kind kind) : std::runtime_error(name(kind)), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    static const char* name(Kind kind) {
        return kind == Kind::cancelled ? "ZVMediaVideoSendError.cancelled"
                                       : (kind == Kind::stopped ? "ZVMediaVideoSendError.stopped" : "ZVMediaVideoSendError.paused");
    }
    Kind kind_;
};

// A frame's completion: a receipt, or the error (a ZVMediaVideoSendError or the send's own).
struct ZVMediaVideoSendResult {
    std::optional<ZVMediaVideoSendReceipt> receipt;
    std::exception_ptr error;
};

struct ZVVideoDeliveryState {
    uint64_t generation = 1;
    uint64_t revision = 1;
    bool paused = false;
    size_t queuedFrames = 0;
    bool keyFrameQueued = false;
    std::optional<double> lastKeyFrameSentMs;
};

class ZVMediaSender {
public:
    using Send = std::function<void(uint8_t type, ZVByteView payload)>;
    // A run of datagrams of one type, in order; the outcome says how many left and why the
    // next did not.
    using SendBatch = std::function<ZVBatchSendOutcome(uint8_t type, std::span<const ZVByteView> payloads)>;
    using Completion = std::function<void(const ZVMediaVideoSendResult&)>;

    // Test seams: the monotonic clock in ms, and the pacing wait (it gets the ms to wait).
    struct Options {
        std::function<double()> nowMs;
        std::function<void(double)> pacingWait;
    };

    class VideoWorker {
    public:
        static constexpr size_t kFragmentBytes = 1128;
        static constexpr size_t kMaximumFrameBytes = 8388608;
        static constexpr size_t kMaximumDelays = 512;
        static constexpr size_t kFragmentsPerBatch = 48;

        ZVVideoDeliveryState deliveryState() const;
        // Queues a frame and returns its ID (1...0xFFFFFFFF, never 0). Generation, revision and
        // arrival default to the current ones and now. Throws ZVWireError::invalidArgument for
        // an empty or oversized frame or a bad arrival, ZVMediaVideoSendError otherwise; blocks
        // while the queue is full. A submission that throws never calls its completion.
        uint32_t submit(ZVVideoCodec codec, uint64_t timestamp100ns, bool keyFrame, ZVBytes bytes,
                        std::optional<uint64_t> generation, std::optional<uint64_t> revision,
                        std::optional<double> arrivalMs, Completion completion);
        void configurePacing(uint32_t bitrate, uint32_t fps, uint64_t generation);
        // The share of datagrams the controller reports lost, for sizing each frame's type-38
        // parity; 0 (the start) sends none. Only for a controller that announced it understands
        // parity: any other must see type-32 fragments alone.
        void setParityLoss(double lossFraction) { parityLoss_ = lossFraction > 0 ? lossFraction : 0.0; }
        void updateDirectPacing(double roundTripMs);
        void setPaused(bool paused);
        void reset(bool stopping);
        // The statistics window with the live pacer values, then a fresh window; none when the
        // generation is not the worker's.
        std::optional<ZVMediaVideoSendStats> takeStatistics(uint64_t generation);
        ZVVideoPacer pacer() const;

    private:
        friend class ZVMediaSender;
        struct QueuedFrame {
            ZVEncodedFrame frame;
            uint64_t generation = 0;
            uint64_t revision = 0;
            uint32_t fragmentCount = 0;
            std::vector<ZVBytes> parity;  // its parity datagrams' payloads, sent after its fragments
            double arrival = 0;
            Completion completion;
            uint32_t nextFragment = 0;  // fragments, then parity
            double front = 0;
            uint32_t datagramCount() const { return fragmentCount + uint32_t(parity.size()); }
        };

        // Sends the datagrams in order; gives how many left, and the error of the first that did not.
        using Transmit = std::function<size_t(uint8_t type, std::span<const ZVByteView> payloads, std::exception_ptr& error)>;
        // Finished frames' completions, run by one drain task at a time on the completion queue.
        struct CompletionMailbox {
            std::mutex lock;
            std::vector<std::pair<Completion, ZVMediaVideoSendResult>> waiting;
            bool drainPosted = false;
        };

        VideoWorker(Transmit transmit, size_t capacity, Options options);
        void run();
        // Waits until `untilMs` (at most 100 ms past `nowMs`) or a wake; true when woken.
        bool waitForPacing(double untilMs, double nowMs);
        // Marks a wake pending; true when the caller must signal wakeSignal_ (after letting
        // lock_ go, where it can).
        bool raiseWakeLocked();
        void wakeLocked();
        // The caller clears wakePending_ once it holds lock_ again.
        void waitForWake();
        // Hands a completion (none: only what gathered) to the completion queue; `gather` lets it
        // wait for a few more while the worker goes on without waiting.
        void deliverCompletion(Completion completion, ZVMediaVideoSendResult result, bool gather = false);
        static constexpr size_t kGatheredCompletions = 8;
        double now() const;
        std::vector<Completion> takeQueueLocked();
        void resetStatisticsLocked();

        const Transmit transmit_;
        const size_t capacity_;
        const Options options_;
        std::shared_ptr<platform::DispatchQueue> completionQueue_;
        std::shared_ptr<CompletionMailbox> completions_ = std::make_shared<CompletionMailbox>();

        std::mutex transitionLock_;
        std::mutex sendBarrier_;
        mutable std::mutex lock_;
        std::condition_variable condition_;
        // The wake-up semaphore (its own mutex, taken last).
        std::mutex wakeMutex_;
        std::condition_variable wakeSignal_;
        int wakeCount_ = 0;

        // Guarded by lock_.
        bool wakePending_ = false;
        // By value: the sending loop reads every queued frame for each fragment it plans. The
        // front frame stays in place while its fragment is sent (transitions wait for sendBarrier).
        std::deque<QueuedFrame> frames_;
        uint64_t generation_ = 1;
        uint64_t deliveryRevision_ = 1;
        uint32_t nextID_ = 1;
        bool stopped_ = false;
        bool paused_ = false;
        int transitions_ = 0;
        int blockedSubmitters_ = 0;  // submissions waiting for room
        ZVVideoPacer pacer_;
        uint32_t bitrate_ = 20000000;
        uint32_t fps_ = 60;
        std::optional<double> lastKeyFrameSent_;
        ZVMediaVideoSendStats statistics_;
        std::vector<double> delays_;
        std::vector<ZVVideoPaceItem> paceItems_;  // the sending loop's, reused for every fragment
        std::atomic<double> parityLoss_{0.0};
    };

    // capacity: 1...32 frames (the host passes 32; anything else is a programming error).
    ZVMediaSender(Send send, size_t capacity, Options options = {});
    // With a batch send, the worker's batches go to the link in one call each.
    ZVMediaSender(Send send, SendBatch sendBatch, size_t capacity, Options options = {});
    ~ZVMediaSender();
    ZVMediaSender(const ZVMediaSender&) = delete;
    ZVMediaSender& operator=(const ZVMediaSender&) = delete;

    VideoWorker& video() { return *video_; }
    // One datagram straight to the link, past the worker; throws the send's error.
    void sendDatagram(uint8_t type, ZVByteView payload) { send_(type, payload); }
    // Same, false instead of an error.
    bool sendPacket(uint8_t type, ZVByteView payload);
    // Drops the queue and starts a new generation; permanently also ends the pacing thread.
    void stopVideoWorker(bool permanently) { video_->reset(permanently); }
    size_t frameCapacity() const { return video_->capacity_; }

private:
    const Send send_;
    std::shared_ptr<VideoWorker> video_;
    std::thread thread_;
};

}  // namespace corvessa
