#include "host/media/ZVMediaSender.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <cmath>

#include "common/LittleEndian.h"
#include "peerlink/ZVVideoFragment.h"
#include "peerlink/ZVVideoParity.h"
#include "peerlink/ZVWireError.h"
#include "platform/Clock.h"

namespace corvessa {

namespace {

uint64_t nextNonZero(uint64_t value) { return value + 1 == 0 ? 1 : value + 1; }

}  // namespace

void ZVVideoPacer::configure(uint32_t bitrate, uint32_t fps) {
    double bits = bitrate == 0 ? 20000000.0 : double(bitrate);
    double rate = fps == 0 ? 60.0 : double(fps);
    bytesPerMs = bits * 2.5 / 8000.0;
    burstBytes = std::max(bytesPerMs, 2304.0);
    directBytesPerMs = std::max(bytesPerMs, kDirectMinimumBytesPerMs);
    intervalMs = 1000.0 / rate;
}

double videoFrameDeadline(double arrival, double front, bool keyFrame, double interval) {
    double allowance = std::min(2 * interval, 50.0);
    double deadline = arrival + interval + allowance;
    if (front > 0) deadline = std::min(deadline, front + (keyFrame ? allowance : interval / 2));
    return deadline;
}

std::optional<double> videoPaceRate(const std::vector<ZVVideoPaceItem>& items, double now, double base) {
    double rate = base;
    double sum = 0;
    for (const auto& item : items) {
        double slack = item.deadlineMs - now;
        if (slack <= 0.05) return std::nullopt;
        sum += item.remainingBytes;
        rate = std::max(rate, sum / slack);
    }
    return rate;
}

// --- the worker ------------------------------------------------------------------------------

ZVMediaSender::VideoWorker::VideoWorker(Transmit transmit, size_t capacity, Options options)
    : transmit_(std::move(transmit)), capacity_(capacity), options_(std::move(options)) {
    completionQueue_ = platform::DispatchQueue::serial("com.corvessa.video-pacer-completion");
    pacer_.configure(bitrate_, fps_);
}

double ZVMediaSender::VideoWorker::now() const {
    if (options_.nowMs) return options_.nowMs();
    return double(platform::uptimeNanoseconds()) / 1e6;
}

bool ZVMediaSender::VideoWorker::raiseWakeLocked() {
    if (wakePending_) return false;
    wakePending_ = true;
    std::lock_guard<std::mutex> guard(wakeMutex_);
    ++wakeCount_;
    return true;
}

void ZVMediaSender::VideoWorker::wakeLocked() {
    if (raiseWakeLocked()) wakeSignal_.notify_one();
}

void ZVMediaSender::VideoWorker::waitForWake() {
    std::unique_lock<std::mutex> guard(wakeMutex_);
    wakeSignal_.wait(guard, [this] { return wakeCount_ > 0; });
    --wakeCount_;
}

bool ZVMediaSender::VideoWorker::waitForPacing(double untilMs, double nowMs) {
    double ms = std::min(untilMs - nowMs, 100.0);
    if (options_.pacingWait) {
        options_.pacingWait(ms);
        return false;
    }
    std::unique_lock<std::mutex> guard(wakeMutex_);
    bool signalled;
    if (options_.nowMs) {
        auto duration = std::chrono::nanoseconds(std::max<int64_t>(1, int64_t(ms * 1e6)));
        signalled = wakeSignal_.wait_for(guard, duration, [this] { return wakeCount_ > 0; });
    } else {
        // The uptime clock is the steady clock's: wait for the scheduled moment itself, so the
        // time spent since `nowMs` was read does not push the send later.
        auto until = std::chrono::steady_clock::time_point(
            std::chrono::nanoseconds(int64_t((nowMs + std::max(ms, 1e-6)) * 1e6)));
        signalled = wakeSignal_.wait_until(guard, until, [this] { return wakeCount_ > 0; });
    }
    if (signalled) --wakeCount_;
    return signalled;
}

void ZVMediaSender::VideoWorker::deliverCompletion(Completion completion, ZVMediaVideoSendResult result, bool gather) {
    // One drain task takes every completion waiting when it runs, so a busy worker does not
    // post (and wake the queue) once per frame. While more frames follow without a wait, up to
    // kGatheredCompletions gather first; the worker posts them before it waits for anything.
    std::shared_ptr<CompletionMailbox> mailbox = completions_;
    {
        std::lock_guard<std::mutex> guard(mailbox->lock);
        if (completion) mailbox->waiting.emplace_back(std::move(completion), std::move(result));
        if (mailbox->drainPosted || mailbox->waiting.empty()) return;
        if (gather && mailbox->waiting.size() < kGatheredCompletions) return;
        mailbox->drainPosted = true;
    }
    completionQueue_->async([mailbox] {
        std::vector<std::pair<Completion, ZVMediaVideoSendResult>> batch;
        {
            std::lock_guard<std::mutex> guard(mailbox->lock);
            batch.swap(mailbox->waiting);
            mailbox->drainPosted = false;
        }
        for (auto& [completion, result] : batch) completion(result);
    });
}

ZVVideoDeliveryState ZVMediaSender::VideoWorker::deliveryState() const {
    std::lock_guard<std::mutex> guard(lock_);
    ZVVideoDeliveryState state;
    state.generation = generation_;
    state.revision = deliveryRevision_;
    state.paused = paused_;
    state.queuedFrames = frames_.size();
    state.keyFrameQueued = std::any_of(frames_.begin(), frames_.end(), [](const auto& f) { return f.frame.keyFrame; });
    state.lastKeyFrameSentMs = lastKeyFrameSent_;
    return state;
}

uint32_t ZVMediaSender::VideoWorker::submit(ZVVideoCodec codec, uint64_t timestamp100ns, bool keyFrame, ZVBytes bytes,
                                            std::optional<uint64_t> generation, std::optional<uint64_t> revision,
                                            std::optional<double> arrivalMs, Completion completion) {
    if (bytes.empty() || bytes.size() > kMaximumFrameBytes) throw ZVWireError::invalidArgument();
    if (arrivalMs && (!std::isfinite(*arrivalMs) || *arrivalMs < 0)) throw ZVWireError::invalidArgument();
    double current = now();
    double arrival = std::min(arrivalMs ? *arrivalMs : current, current);

    // The parity is written here, on the submitting thread, and numbered with the frame below.
    ZVEncodedFrame frame{0, codec, timestamp100ns, keyFrame, std::move(bytes)};
    const uint32_t fragmentCount = videoFragmentCount(frame.bytes.size());
    std::vector<ZVBytes> parity;
    const uint32_t groups = videoParityGroupCount(fragmentCount);
    if (uint32_t perGroup = videoParityPerGroup(videoParityGroupSize(fragmentCount, groups, 0), parityLoss_.load())) {
        writeVideoParity(frame, perGroup, parity);
    }

    std::unique_lock<std::mutex> guard(lock_);
    uint64_t frameGeneration = generation ? *generation : generation_;
    uint64_t frameRevision = revision ? *revision : deliveryRevision_;
    using Kind = ZVMediaVideoSendError::Kind;
    if (stopped_) throw ZVMediaVideoSendError(Kind::stopped);
    if (transitions_ > 0 || frameGeneration != generation_ || frameRevision != deliveryRevision_) {
        throw ZVMediaVideoSendError(Kind::cancelled);
    }
    if (paused_) throw ZVMediaVideoSendError(Kind::paused);
    if (frames_.size() >= capacity_) {
        ++statistics_.waits;
        while (frames_.size() >= capacity_) {
            ++blockedSubmitters_;
            condition_.wait(guard);
            --blockedSubmitters_;
            if (transitions_ > 0 || frameGeneration != generation_ || frameRevision != deliveryRevision_) {
                throw ZVMediaVideoSendError(Kind::cancelled);
            }
            if (paused_) throw ZVMediaVideoSendError(Kind::paused);
            if (stopped_) throw ZVMediaVideoSendError(Kind::stopped);
        }
    }
    uint32_t id = nextID_;
    nextID_ = id + 1 == 0 ? 1 : id + 1;
    QueuedFrame& queued = frames_.emplace_back();
    frame.id = id;
    queued.frame = std::move(frame);
    for (ZVBytes& payload : parity) storeLE32(payload.data(), id);
    queued.parity = std::move(parity);
    queued.generation = frameGeneration;
    queued.revision = frameRevision;
    queued.fragmentCount = fragmentCount;
    queued.arrival = arrival;
    queued.completion = std::move(completion);
    queued.front = frames_.size() == 1 ? current : 0;
    statistics_.maxQueued = std::max<uint64_t>(statistics_.maxQueued, frames_.size());
    bool signal = raiseWakeLocked();
    guard.unlock();
    // Signalled after the lock is let go, so the woken loop does not find it still held.
    if (signal) wakeSignal_.notify_one();
    return id;
}

void ZVMediaSender::VideoWorker::run() {
    platform::setCurrentThreadName("com.corvessa.video-pacer");
    // Timer slack: the kernel's usual 50 us lets it group the many short waits inside a frame (a
    // late one only lets more fragments go at once), but the wait before a frame's last fragment
    // ends that frame's delay, so that one asks for 1 ns.
    using std::chrono::nanoseconds;
    const nanoseconds looseSlack = std::chrono::microseconds(50), tightSlack = nanoseconds(1);
    nanoseconds slack = looseSlack;
    platform::setCurrentThreadTimerSlack(slack);
    std::array<ZVBytes, kFragmentsPerBatch> datagrams;
    std::array<ZVByteView, kFragmentsPerBatch> views;
    std::unique_lock<std::mutex> barrier(sendBarrier_);
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopped_) {
        if (transitions_ > 0 || paused_ || frames_.empty()) {
            guard.unlock();
            barrier.unlock();
            deliverCompletion(nullptr, {}, false);  // what gathered goes before the wait
            waitForWake();
            barrier.lock();
            guard.lock();
            wakePending_ = false;
            continue;
        }
        double current = now();
        std::optional<double> rate;
        double burst = pacer_.burstBytes;
        if (pacer_.direct) {
            rate = pacer_.directBytesPerMs;
            burst = ZVVideoPacer::kDirectBurstBytes;
        } else {
            auto& items = paceItems_;
            items.clear();
            for (const auto& frame : frames_) {
                double size = double(frame.frame.bytes.size());
                const uint32_t dataSent = std::min(frame.nextFragment, frame.fragmentCount);
                double remaining = std::max(size - double(dataSent) * kFragmentBytes, 0.0);
                if (!frame.parity.empty()) {
                    const uint32_t paritySent = frame.nextFragment - dataSent;
                    remaining += double(frame.parity.size() - paritySent) * double(frame.parity[0].size());
                }
                items.push_back({remaining, videoFrameDeadline(frame.arrival, frame.front, frame.frame.keyFrame,
                                                               pacer_.intervalMs)});
            }
            rate = videoPaceRate(items, current, pacer_.bytesPerMs);
        }
        if (rate) {
            const double base = pacer_.direct ? pacer_.directBytesPerMs : pacer_.bytesPerMs;
            pacer_.nextSendMs = std::max(pacer_.nextSendMs, current - burst / base);
            if (pacer_.nextSendMs - current > 0) {
                double until = pacer_.nextSendMs;
                const QueuedFrame& front = frames_.front();
                nanoseconds wanted = front.nextFragment + 1 >= front.datagramCount() ? tightSlack : looseSlack;
                if (wanted != slack) {
                    slack = wanted;
                    platform::setCurrentThreadTimerSlack(slack);
                }
                guard.unlock();
                barrier.unlock();
                deliverCompletion(nullptr, {}, false);  // what gathered goes before the wait
                bool signalled = waitForPacing(until, current);
                barrier.lock();
                guard.lock();
                if (signalled) wakePending_ = false;
                continue;
            }
        }
        // Every fragment the pacer releases now, up to a batch, from the front frame; its parity
        // follows its fragments in batches of their own.
        QueuedFrame& frame = frames_.front();
        const bool parityPhase = frame.nextFragment >= frame.fragmentCount;
        const uint32_t phaseEnd = parityPhase ? frame.datagramCount() : frame.fragmentCount;
        size_t count = 0;
        do {
            uint32_t index = frame.nextFragment;
            assert(index < phaseEnd);
            size_t bytes;
            if (parityPhase) {
                const ZVBytes& parity = frame.parity[index - frame.fragmentCount];
                views[count] = ZVByteView(parity.data(), parity.size());
                bytes = parity.size() - kVideoParityHeaderBytes;
            } else {
                ZVBytes& datagram = datagrams[count];
                writeVideoFragment(frame.frame, uint16_t(index), datagram);
                views[count] = ZVByteView(datagram.data(), datagram.size());
                bytes = datagram.size() - kVideoFragmentHeaderBytes;
            }
            ++count;
            frame.nextFragment += 1;
            if (rate && *rate > 0) pacer_.nextSendMs += double(bytes) / *rate;
        } while (count < kFragmentsPerBatch && frame.nextFragment < phaseEnd &&
                 (!rate || pacer_.nextSendMs <= current));
        bool last = frame.nextFragment >= frame.datagramCount();
        guard.unlock();
        std::exception_ptr sendError;
        size_t sent = 0;
        try {
            sent = transmit_(parityPhase ? kVideoParityType : kVideoFragmentType,
                             std::span<const ZVByteView>(views.data(), count), sendError);
        } catch (...) {
            sendError = std::current_exception();
        }
        // A batch that did not leave whole fails its frame, as one failed fragment does.
        if (sent < count && !sendError) {
            sendError = std::make_exception_ptr(ZVWireError::socketFailure("video batch"));
        }
        // The time is only needed when the frame ends here.
        double sentAt = sendError || last ? now() : 0;
        guard.lock();
        // No transition can have emptied the queue meanwhile: they wait for sendBarrier.
        if (transitions_ > 0 || stopped_ || paused_ || frame.generation != generation_ ||
            frame.revision != deliveryRevision_) {
            continue;  // the transition completes the frame
        }
        ZVMediaVideoSendResult result;
        if (sendError) {
            statistics_.sendErrors += 1;
            result.error = sendError;
        } else if (!last) {
            continue;
        } else {
            double delay = std::max(sentAt - frame.arrival, 0.0);
            size_t size = frame.frame.bytes.size();
            statistics_.frames += 1;
            statistics_.bytes += size;
            statistics_.parityDatagrams += frame.parity.size();
            for (const ZVBytes& parity : frame.parity) statistics_.parityBytes += parity.size() - kVideoParityHeaderBytes;
            if (delays_.size() < kMaximumDelays) delays_.push_back(delay);
            statistics_.delayMaxMs = std::max(statistics_.delayMaxMs, delay);
            if (frame.frame.keyFrame) {
                statistics_.keyFrames += 1;
                if (statistics_.keyFrameSizes.size() < 4) statistics_.keyFrameSizes.push_back(size);
                statistics_.keyFrameMaxDelayMs = std::max(statistics_.keyFrameMaxDelayMs, delay);
                lastKeyFrameSent_ = sentAt;
            }
            result.receipt = ZVMediaVideoSendReceipt{frame.frame.id, frame.generation, frame.revision, sentAt};
        }
        Completion completion = std::move(frame.completion);
        frames_.pop_front();
        if (!frames_.empty()) frames_.front().front = sentAt;
        // A blocked submitter is woken once the queue is down to half, not at every frame that
        // leaves, so a producer that keeps the queue full is not woken (and blocked again) once
        // per frame. Woken after the lock is let go, so it does not find the lock still held.
        const bool wakeSubmitter = blockedSubmitters_ > 0 && frames_.size() <= capacity_ / 2;
        const bool more = !frames_.empty();
        guard.unlock();
        if (wakeSubmitter) condition_.notify_one();
        barrier.unlock();
        deliverCompletion(std::move(completion), std::move(result), more);
        barrier.lock();
        guard.lock();
    }
    guard.unlock();
    barrier.unlock();
    deliverCompletion(nullptr, {}, false);
}

std::vector<ZVMediaSender::Completion> ZVMediaSender::VideoWorker::takeQueueLocked() {
    std::vector<Completion> completions;
    for (auto& frame : frames_) completions.push_back(std::move(frame.completion));
    frames_.clear();
    return completions;
}

void ZVMediaSender::VideoWorker::configurePacing(uint32_t bitrate, uint32_t fps, uint64_t generation) {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_ || transitions_ > 0 || generation != generation_) return;
    bitrate_ = bitrate == 0 ? 20000000 : bitrate;
    fps_ = fps == 0 ? 60 : fps;
    pacer_.configure(bitrate_, fps_);
    wakeLocked();
}

void ZVMediaSender::VideoWorker::updateDirectPacing(double r) {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_ || transitions_ > 0) return;
    bool direct = pacer_.direct;
    if (!(r > 0)) {
        direct = false;
    } else if (!pacer_.direct) {
        direct = r < 10;
    } else {
        direct = r <= 15;
    }
    if (direct != pacer_.direct) {
        pacer_.direct = direct;
        wakeLocked();
    }
}

void ZVMediaSender::VideoWorker::setPaused(bool paused) {
    std::lock_guard<std::mutex> transition(transitionLock_);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopped_ || paused_ == paused) return;
        paused_ = paused;
        deliveryRevision_ = nextNonZero(deliveryRevision_);
        transitions_ += 1;
        condition_.notify_all();
        wakeLocked();
    }
    std::vector<Completion> completions;
    {
        std::lock_guard<std::mutex> barrier(sendBarrier_);
        std::lock_guard<std::mutex> guard(lock_);
        statistics_.cancelledFrames += frames_.size();
        completions = takeQueueLocked();
        lastKeyFrameSent_.reset();
        transitions_ -= 1;
        condition_.notify_all();
        wakeLocked();
    }
    for (auto& completion : completions) {
        ZVMediaVideoSendResult result;
        result.error = std::make_exception_ptr(ZVMediaVideoSendError(ZVMediaVideoSendError::Kind::cancelled));
        deliverCompletion(std::move(completion), result);
    }
}

void ZVMediaSender::VideoWorker::resetStatisticsLocked() {
    statistics_ = ZVMediaVideoSendStats{};
    delays_.clear();
}

void ZVMediaSender::VideoWorker::reset(bool stopping) {
    std::lock_guard<std::mutex> transition(transitionLock_);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopped_) return;
        if (stopping) stopped_ = true;
        transitions_ += 1;
        condition_.notify_all();
        wakeLocked();
    }
    std::vector<Completion> completions;
    {
        std::lock_guard<std::mutex> barrier(sendBarrier_);
        std::lock_guard<std::mutex> guard(lock_);
        size_t dropped = frames_.size();
        completions = takeQueueLocked();
        generation_ = nextNonZero(generation_);
        deliveryRevision_ = nextNonZero(deliveryRevision_);
        pacer_.configure(bitrate_, fps_);
        pacer_.nextSendMs = 0;
        pacer_.direct = false;
        lastKeyFrameSent_.reset();
        resetStatisticsLocked();
        statistics_.cancelledFrames = dropped;
        transitions_ -= 1;
        condition_.notify_all();
        wakeLocked();
    }
    for (auto& completion : completions) {
        ZVMediaVideoSendResult result;
        result.error = std::make_exception_ptr(ZVMediaVideoSendError(ZVMediaVideoSendError::Kind::cancelled));
        deliverCompletion(std::move(completion), result);
    }
    deliverCompletion(nullptr, {}, false);  // anything the worker gathered
}

std::optional<ZVMediaVideoSendStats> ZVMediaSender::VideoWorker::takeStatistics(uint64_t generation) {
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != generation_) return std::nullopt;
    ZVMediaVideoSendStats window = statistics_;
    window.direct = pacer_.direct;
    window.paused = paused_;
    window.targetBitsPerSecond = bitrate_;
    window.fps = fps_;
    if (!delays_.empty()) {
        std::vector<double> sorted = delays_;
        std::sort(sorted.begin(), sorted.end());
        window.delayP50Ms = sorted[sorted.size() / 2];
    }
    resetStatisticsLocked();
    statistics_.maxQueued = frames_.size();
    return window;
}

ZVVideoPacer ZVMediaSender::VideoWorker::pacer() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pacer_;
}

// --- the sender ------------------------------------------------------------------------------

ZVMediaSender::ZVMediaSender(Send send, size_t capacity, Options options)
    : ZVMediaSender(std::move(send), SendBatch(), capacity, std::move(options)) {}

ZVMediaSender::ZVMediaSender(Send send, SendBatch sendBatch, size_t capacity, Options options) : send_(std::move(send)) {
    assert(capacity >= 1 && capacity <= 32);
    capacity = std::clamp<size_t>(capacity, 1, 32);
    VideoWorker::Transmit transmit;
    if (sendBatch) {
        transmit = [sendBatch = std::move(sendBatch)](uint8_t type, std::span<const ZVByteView> payloads,
                                                      std::exception_ptr& error) {
            ZVBatchSendOutcome outcome = sendBatch(type, payloads);
            if (outcome.error) error = std::make_exception_ptr(*outcome.error);
            return std::min(outcome.sent, payloads.size());
        };
    } else {
        // One datagram at a time, stopping at the first that throws.
        transmit = [send = send_](uint8_t type, std::span<const ZVByteView> payloads, std::exception_ptr& error) {
            size_t sent = 0;
            for (ZVByteView payload : payloads) {
                try {
                    send(type, payload);
                } catch (...) {
                    error = std::current_exception();
                    break;
                }
                ++sent;
            }
            return sent;
        };
    }
    video_ = std::shared_ptr<VideoWorker>(new VideoWorker(std::move(transmit), capacity, std::move(options)));
    thread_ = std::thread([worker = video_] { worker->run(); });
}

ZVMediaSender::~ZVMediaSender() {
    video_->reset(true);
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

bool ZVMediaSender::sendPacket(uint8_t type, ZVByteView payload) {
    try {
        send_(type, payload);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace corvessa
