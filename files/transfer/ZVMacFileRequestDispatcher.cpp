#include "files/transfer/ZVMacFileRequestDispatcher.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/EventLine.h"
#include "common/Hex.h"
#include "common/LittleEndian.h"
#include "common/ZVBufferPool.h"
#include "files/transfer/ZVMacFileControllerRefusalLog.h"
#include "platform/Crypto.h"
#include "platform/ThreadDictionary.h"

namespace corvessa {

namespace {

using Type = ZVFileMessageType;

constexpr int32_t kServed = 0;
constexpr int32_t kFailed = 5;
constexpr int32_t kBusy = 16;
constexpr int32_t kTimedOut = 60;
constexpr auto kEarlyDeliveryRetry = std::chrono::milliseconds(10);
constexpr auto kEarlyDeliveryProgressEvery = std::chrono::milliseconds(100);
// How long the channel's delivery waits for the work of a newly admitted message.
constexpr auto kPromptDelivery = std::chrono::milliseconds(20);

struct WorkOutcome {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<bool> result;
};

// The scheduler's delivery of one answer: out as one batch; answers that stand for a failure
// are reported to the parent once they went out.
bool deliverAnswer(const std::weak_ptr<ZVMacFileBridge>& weakBridge, const ZVBytes& requestID,
                   const ZVMacScheduledFileResponse& response) {
    auto bridge = weakBridge.lock();
    if (!bridge || response.batch.messages.empty() || !bridge->canSendBatch()) return false;
    bool sent = bridge->sendBatch(response.batch.messages);
    if (sent && response.code != kServed) {
        emitEventLine(R"({"type":"file-browser-error","requestId":")" + hexStringFromData(requestID) +
                      R"(","error":)" + std::to_string(response.code) + "}");
    }
    return sent;
}

// An early batch of a long answer: sent while the request is still current, retried every
// 10 ms while the channel has no room. Waiting for room is progress too: the time-out is for
// file-system work that stalls, and a slow or busy link would otherwise end a long listing
// with a time-out while its pages still wait to leave.
bool deliverEarly(const ZVMacFileBridge& bridge, const ZVMacFileWorkContext& context,
                  const ZVMacPreparedFileResponseBatch& batch) {
    if (context.cancelled()) return false;
    std::chrono::steady_clock::time_point signalled{};  // the first attempt signals
    for (;;) {
        auto sent = context.perform([&] { return bridge.sendBatch(batch.messages); });
        if (!sent) return false;  // no longer current
        const auto now = std::chrono::steady_clock::now();
        // Each signal re-arms the time-out's timer: now and then is enough while waiting.
        if (*sent || now - signalled >= kEarlyDeliveryProgressEvery) {
            context.progress();
            signalled = now;
        }
        if (*sent) return true;
        std::this_thread::sleep_for(kEarlyDeliveryRetry);
        if (context.cancelled()) return false;
    }
}

// A copy in a reused buffer (a range's data is a few hundred KiB), given back once the executor
// and the work let go of it.
std::shared_ptr<const ZVBytes> keptCopy(ZVByteView bytes) {
    auto copy = std::make_unique<ZVBytes>(ZVBufferPool::shared().take(bytes.size()));
    if (!bytes.empty()) std::memcpy(copy->data(), bytes.data(), bytes.size());
    return std::shared_ptr<ZVBytes>(copy.release(), [](ZVBytes* kept) {
        ZVBufferPool::shared().give(std::move(*kept));
        delete kept;
    });
}

// A manifest entry's place in its transfer, read from its encoded bytes: the transfer ID and
// the entry's index. None for anything else.
std::optional<std::pair<ZVByteView, uint32_t>> manifestPlaceOf(ZVByteView bytes) {
    constexpr size_t typeAt = 6, transferIDAt = 20;
    if (bytes.size() < ZVFileMessage::headerBytes + 4 ||
        fileMessageTypeFromWire(loadLE16(bytes.data() + typeAt)) != Type::manifest)
        return std::nullopt;
    return std::pair{bytes.subspan(transferIDAt, ZVFileMessage::transferIDBytes),
                     loadLE32(bytes.data() + ZVFileMessage::headerBytes)};
}

}  // namespace

std::shared_ptr<ZVMacFileRequestDispatcher> ZVMacFileRequestDispatcher::create(
    std::shared_ptr<ZVMacFileBridge> bridge, const ZVMacFileRequestSchedulerSettings& settings) {
    return std::shared_ptr<ZVMacFileRequestDispatcher>(new ZVMacFileRequestDispatcher(std::move(bridge), settings));
}

ZVMacFileRequestDispatcher::ZVMacFileRequestDispatcher(std::shared_ptr<ZVMacFileBridge> bridge,
                                                       const ZVMacFileRequestSchedulerSettings& settings)
    : bridge_(std::move(bridge)) {
    std::weak_ptr<ZVMacFileBridge> weakBridge = bridge_;
    scheduler_ = Scheduler::create(settings, scheduledFileResponseCost,
                                   [weakBridge](const ZVBytes& requestID, const ZVMacScheduledFileResponse& response) {
                                       return deliverAnswer(weakBridge, requestID, response);
                                   });
}

void ZVMacFileRequestDispatcher::setWorkFinishedListener(WorkFinished listener) {
    std::lock_guard<std::mutex> guard(listener_->lock);
    listener_->finished = std::move(listener);
}

void ZVMacFileRequestDispatcher::setBeforeWorkForTesting(std::function<void(ZVByteView message)> hook) {
    std::lock_guard<std::mutex> guard(listener_->lock);
    listener_->beforeWork = std::move(hook);
}

bool ZVMacFileRequestDispatcher::handleFileData(ZVByteView bytes) {
    auto message = ZVFileMessage::decodeForHandling(bytes);
    return message && handleFileData(bytes, *message);
}

bool ZVMacFileRequestDispatcher::handleFileData(ZVByteView bytes, const ZVFileMessage& message) {
    int refusal = refuseOnController(message);
    if (refusal != 2) return refusal == 1;
    switch (message.type) {
        case Type::listCancel:
            if (!message.payload.empty()) return false;
            scheduler_->cancel(message.transferID);
            return true;
        case Type::listRequest:
        case Type::rootsRequest:
        case Type::mkdirRequest:
        case Type::operationRequest:
            return submitRequest(message, bytes);
        case Type::listPage:
        case Type::listError:
        case Type::listEnd:
        case Type::rootsPage:
        case Type::rootsEnd:
            // The answers to this side's browsing requests are read and handed to their owner's
            // queue; nothing waits on a disk or a lock there. Taken at once, each is acknowledged
            // as it arrives: queued for a worker, every page of a long listing would wait for that
            // worker before its acknowledgement lets the host send the next one.
            return bridge_->handleMessage(bytes, std::nullopt);
        default:
            return deliverToBridge(bytes, message);
    }
}

bool ZVMacFileRequestDispatcher::submitRequest(const ZVFileMessage& message, ZVByteView bytes) {
    bool timed = message.type == Type::listRequest || message.type == Type::rootsRequest;
    auto busy = bridge_->schedulerFailureResponse(message, kBusy);
    auto failed = bridge_->schedulerFailureResponse(message, kFailed);
    std::optional<ZVMacPreparedFileResponseBatch> timedOut;
    if (timed) timedOut = bridge_->schedulerFailureResponse(message, kTimedOut);
    if (!busy || !failed || (timed && !timedOut)) return false;

    std::optional<ZVMacScheduledFileResponse> timeoutAnswer;
    if (timed) timeoutAnswer = ZVMacScheduledFileResponse{std::move(*timedOut), kTimedOut};
    std::weak_ptr<ZVMacFileBridge> weakBridge = bridge_;
    ZVMacScheduledFileResponse errorAnswer{std::move(*failed), kFailed};
    auto work = [weakBridge, request = ZVBytes(bytes.begin(), bytes.end()),
                 errorAnswer](const ZVMacFileWorkContext& context) -> ZVMacScheduledFileResponse {
        auto bridge = weakBridge.lock();
        if (!bridge) return errorAnswer;
        auto batch = bridge->prepareRequestResponse(
            request, [&] { return context.cancelled(); },
            [&](const ZVMacPreparedFileResponseBatch& early) { return deliverEarly(*bridge, context, early); });
        if (!batch) return errorAnswer;
        return ZVMacScheduledFileResponse{std::move(*batch), kServed};
    };
    auto result = scheduler_->submit(message.transferID, std::move(work), std::move(timeoutAnswer),
                                     ZVMacScheduledFileResponse{std::move(*busy), kBusy});
    return result == ZVMacFileSubmitResult::admitted || result == ZVMacFileSubmitResult::answeredBusy;
}

int ZVMacFileRequestDispatcher::refuseOnController(const ZVFileMessage& message) {
    auto replies = bridge_->controllerRefusalReplies(message);
    if (!replies) return 2;
    ZVMacFileControllerRefusalLog::shared().report(message.type);
    for (auto& [type, payload] : *replies) {
        ZVFileMessage reply;
        reply.type = type;
        reply.transferID = message.transferID;
        reply.payload = std::move(payload);
        if (!bridge_->sendMessage(reply, ZVReliablePriority::control)) return 0;
    }
    return 1;
}

bool ZVMacFileRequestDispatcher::deliverToBridge(ZVByteView bytes, const ZVFileMessage& message) {
    std::optional<ZVMacClipboardAdmission> admission;
    if (message.type == Type::clipboardFiles) {
        const ZVBytes& payload = message.payload;
        // Never admissible: consumed, or it would hold the control lane for good.
        if (payload.size() < 24 || loadLE64(payload.data() + 16) == 0) return true;
        admission = admitClipboardAnnouncement(bridge_->clipboardFilesState(),
                                               ZVBytes(payload.begin(), payload.begin() + 16),
                                               loadLE64(payload.data() + 16), platform::sha256(bytes));
        if (!admission) return true;  // consumed without further work
    }
    const auto& executor = bridge_->transferExecutor();
    // An offer after the work finished, or while it runs, is answered from its record.
    if (auto recorded = executor->recordedDelivery(bytes)) return *recorded;
    // A manifest is taken in entry by entry, in order. An entry that arrives while an earlier
    // one of its transfer waits for room (or is being offered again) waits behind it: taken
    // first, it would run ahead of its turn, fail, and wait for the peer to repeat it, a whole
    // retry time-out later. The look, the admission and the wait are one step, so that no
    // earlier entry is between them (refused, not yet waiting) when a later one looks.
    std::unique_lock<std::mutex> ordered(listener_->lock, std::defer_lock);
    if (manifestPlaceOf(bytes)) {
        ordered.lock();
        if (listener_->finished && behindEarlierEntry(*listener_, bytes)) {
            keepWaitingLocked(keptCopy(bytes), true);
            return false;
        }
    }
    std::weak_ptr<ZVMacFileBridge> weakBridge = bridge_;
    // One copy of the bytes, kept by the executor as the delivery's key and read by its work.
    auto request = keptCopy(bytes);
    auto finished = std::make_shared<WorkOutcome>();
    // Shared rather than copied with the work: GCC 12 cannot follow the nested optionals through
    // the copies of the closure and warns of an uninitialized read.
    auto admitted = std::make_shared<const std::optional<ZVMacClipboardAdmission>>(std::move(admission));
    auto work = [weakBridge, request, admitted, listener = listener_](const MacFileTransferContext& context) {
        std::function<void(ZVByteView message)> beforeWork;
        {
            std::lock_guard<std::mutex> guard(listener->lock);
            beforeWork = listener->beforeWork;
        }
        if (beforeWork) beforeWork(*request);
        auto bridge = weakBridge.lock();
        if (!bridge) return false;
        platform::ThreadDictionary::Scoped scoped(bridge->contextKey(), context);
        return bridge->handleMessage(*request, *admitted);
    };
    // Told once the executor recorded the outcome, so that the offers that follow find it: told
    // when the work's body returned, an offer could come first and be refused. The listener
    // then has the channel offer the message again (a message being offered right now is
    // offered once more), so it is acknowledged without waiting for the peer's repeat.
    auto settled = [finished, request, listener = listener_](bool result) {
        {
            std::lock_guard<std::mutex> guard(finished->lock);
            finished->result = result;
        }
        finished->changed.notify_all();
        WorkFinished told;
        std::shared_ptr<const ZVBytes> next;
        {
            std::lock_guard<std::mutex> guard(listener->lock);
            told = listener->finished;
            // The oldest that may go now: a manifest entry waits behind an earlier one, and the
            // work that ends with that one offers it again.
            auto& waiting = listener->waiting;
            auto chosen = !told ? waiting.end() : std::find_if(waiting.begin(), waiting.end(), [&](const auto& kept) {
                return !behindEarlierEntry(*listener, *kept);
            });
            if (chosen != waiting.end()) {
                next = std::move(*chosen);
                waiting.erase(chosen);
                listener->waitingBytes -= int64_t(next->size());
                listener->reoffered.push_back(next);
            }
        }
        // Failed work is tried again when the peer repeats the message.
        if (told && result) told(*request);
        // The room this work held is free: the oldest message the full executor refused is
        // offered again now (refused once more, it stays the oldest).
        if (next) {
            told(*next);
            std::lock_guard<std::mutex> guard(listener->lock);
            std::erase(listener->reoffered, next);
        }
    };
    // A chunk's data is written while the chunk before it still writes its record.
    const bool pipelined = message.type == Type::chunk;
    bool noRoom = false;
    if (executor->submitDelivery(request, message.transferID, std::move(work), std::move(settled), pipelined, &noRoom))
        return true;
    if (ordered.owns_lock()) {
        keepWaitingLocked(request, noRoom);
        ordered.unlock();
    } else {
        keepWaiting(request, noRoom);
    }
    // A chunk's work ends with flushes that take milliseconds; waiting for them here would hold
    // the receive loop, and with it the next chunk's fragments. Its work stays queued; once it
    // finished, the listener has the channel offer it again.
    if (message.type == Type::chunk) return false;
    // With a listener the same holds for every message: it is delivered as soon as its work is
    // recorded, and the receive loop goes on meanwhile.
    {
        std::lock_guard<std::mutex> listening(listener_->lock);
        if (listener_->finished) return false;
    }

    // Without one, a first offer is never delivered at once and the channel waits for the peer
    // to repeat the message, a whole retry time-out. Work that finishes within a moment is
    // reported delivered now instead: the executor keeps the work (and this outcome) only when it
    // admitted the message, so a message that was refused or is already in flight is not waited
    // for.
    std::unique_lock<std::mutex> guard(finished->lock);
    if (!finished->result && finished.use_count() == 1) return false;
    if (!finished->changed.wait_for(guard, kPromptDelivery, [&] { return finished->result.has_value(); }))
        return false;
    if (!*finished->result) return false;
    guard.unlock();
    return executor->submitDelivery(std::move(request), message.transferID,
                                    [](const MacFileTransferContext&) { return false; });
}

bool ZVMacFileRequestDispatcher::behindEarlierEntry(const Listener& listener, ZVByteView message) {
    auto place = manifestPlaceOf(message);
    if (!place) return false;
    auto earlier = [&](const std::shared_ptr<const ZVBytes>& kept) {
        auto waiting = kept ? manifestPlaceOf(*kept) : std::nullopt;
        return waiting && waiting->second < place->second && std::ranges::equal(waiting->first, place->first);
    };
    // Those being offered again because room was freed wait until that offer ends.
    return std::any_of(listener.reoffered.begin(), listener.reoffered.end(), earlier) ||
           std::any_of(listener.waiting.begin(), listener.waiting.end(), earlier);
}

void ZVMacFileRequestDispatcher::keepWaiting(const std::shared_ptr<const ZVBytes>& message, bool refused) {
    std::lock_guard<std::mutex> guard(listener_->lock);
    keepWaitingLocked(message, refused);
}

void ZVMacFileRequestDispatcher::keepWaitingLocked(const std::shared_ptr<const ZVBytes>& message, bool refused) {
    // At most this many messages and bytes wait; past them a message waits for the peer's repeat.
    constexpr size_t kWaitingMessages = 512;
    constexpr int64_t kWaitingBytes = 8'388'608;
    auto& waiting = listener_->waiting;
    auto same = [&](const std::shared_ptr<const ZVBytes>& kept) { return *kept == *message; };
    auto found = std::find_if(waiting.begin(), waiting.end(), same);
    if (!refused) {
        // Taken (or refused for another reason): it waits for room no longer.
        if (found != waiting.end()) {
            listener_->waitingBytes -= int64_t((*found)->size());
            waiting.erase(found);
        }
        return;
    }
    if (!listener_->finished || found != waiting.end() || waiting.size() >= kWaitingMessages ||
        listener_->waitingBytes + int64_t(message->size()) > kWaitingBytes)
        return;
    // A message offered again because room was freed keeps its place at the front.
    if (std::any_of(listener_->reoffered.begin(), listener_->reoffered.end(), same))
        waiting.push_front(message);
    else
        waiting.push_back(message);
    listener_->waitingBytes += int64_t(message->size());
}

bool deliverFileMessage(ZVMacFileRequestDispatcher& dispatcher, ZVByteView message) {
    auto decoded = ZVFileMessage::decodeForHandling(message);
    if (!decoded) return true;  // cannot be answered: dropped
    return dispatcher.handleFileData(message, *decoded);
}

}  // namespace corvessa
