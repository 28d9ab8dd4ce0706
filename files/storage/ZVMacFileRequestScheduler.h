#pragma once
// Runs browsing requests (listings, roots, folder creation, file operations) on a small pool of
// workers and answers each admitted request at most once: with its work's result, with its
// timeout answer when the work makes no progress for timeoutMilliseconds, or with its busy answer
// when no worker is free. It bounds the outstanding requests and the bytes reserved for their
// answers, retries a refused delivery every retryMilliseconds, cancels by request ID, and forgets
// everything on reset. Results that come after an answer, a cancel or a reset are dropped.
//
// The state lives on a serial state queue. The delivery lease is taken by every public operation,
// every delivery and every early send (perform), always before a step on the state queue; it is
// not recursive, so deliver and the sends given to perform must not call back into the scheduler.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "common/Bytes.h"
#include "platform/DispatchQueue.h"

namespace corvessa {

struct ZVMacFileRequestSchedulerSettings {
    int maxConcurrent = 4;
    int64_t timeoutMilliseconds = 2000;
    int64_t retryMilliseconds = 10;
    int maximumOutstandingRequests = 16;
    int64_t maximumReservedResponseBytes = 33'554'432;
    int64_t responseReservationBytes = 8'388'608;  // least reservation of a request that starts running
    bool activeAtConstruction = true;

    // The controller's file request dispatcher: active from the start.
    static ZVMacFileRequestSchedulerSettings controllerDispatcher();
    // The host's file request dispatcher: inactive until a guest session runs.
    static ZVMacFileRequestSchedulerSettings hostDispatcher();
    // The controller's file panel, for its own local requests (each response costs 1).
    static ZVMacFileRequestSchedulerSettings filePanel();
};

enum class ZVMacFileSubmitResult {
    admitted = 0,      // started; its answer follows
    answeredBusy = 1,  // every worker was busy: answered at once with the overflow response
    inactive = 2,      // not accepting requests (inactive or shut down)
    refused = 3,       // too many outstanding requests or no reservation left; no answer
};

class ZVMacFileRequestSchedulerCore;

// Given to the work of one request.
class ZVMacFileWorkContext {
public:
    // True once the request is no longer current (answered, cancelled, reset) or the scheduler
    // is gone.
    bool cancelled() const;
    // Runs send under the delivery lease, but only while the request is current; nothing when
    // it is not or the scheduler is gone.
    std::optional<bool> perform(const std::function<bool()>& send) const;
    // The work delivered something: its timeout starts again.
    void progress() const;

private:
    friend class ZVMacFileRequestSchedulerCore;
    ZVMacFileWorkContext(std::weak_ptr<ZVMacFileRequestSchedulerCore> scheduler, uint64_t serial)
        : scheduler_(std::move(scheduler)), serial_(serial) {}

    std::weak_ptr<ZVMacFileRequestSchedulerCore> scheduler_;
    uint64_t serial_;
};

// The scheduler without its response type; ZVMacFileRequestScheduler<Response> adds the typed
// submission.
class ZVMacFileRequestSchedulerCore : public std::enable_shared_from_this<ZVMacFileRequestSchedulerCore> {
public:
    virtual ~ZVMacFileRequestSchedulerCore();
    ZVMacFileRequestSchedulerCore(const ZVMacFileRequestSchedulerCore&) = delete;
    ZVMacFileRequestSchedulerCore& operator=(const ZVMacFileRequestSchedulerCore&) = delete;

    const ZVMacFileRequestSchedulerSettings& settings() const { return settings_; }
    std::mutex& deliveryLease() { return deliveryLease_; }
    const std::shared_ptr<platform::DispatchQueue>& stateQueue() const { return stateQueue_; }
    const std::shared_ptr<platform::DispatchQueue>& workerQueue() const { return workerQueue_; }
    const std::shared_ptr<platform::DispatchQueue>& deliveryQueue() const { return deliveryQueue_; }

    // No answer is ever sent for the request afterwards; its work learns it through its context.
    void cancel(const ZVBytes& requestID);
    // Starts a new generation when inactive; an active scheduler is left unchanged.
    void activate();
    // Cancels every request and starts a new generation; with markInactive no request is taken
    // until the next activate.
    void reset(bool markInactive);
    // The same for callers that already hold deliveryLease() (and must keep it across more work).
    void activate(const std::unique_lock<std::mutex>& heldLease);
    void reset(bool markInactive, const std::unique_lock<std::mutex>& heldLease);
    // Resets without marking inactive, takes no request any more, and returns once every
    // delivery queued before has run.
    void shutdown();

    // State read on the state queue.
    bool active() const;
    uint64_t generation() const;
    uint64_t nextSerial() const;
    // Admitted requests not yet answered and delivered.
    size_t outstandingRequests() const;
    // Works started and not yet returned, also those whose request was answered or cancelled.
    size_t runningWorks() const;
    int64_t reservedResponseBytes() const;

    // For tests: counters to start from, to reach their largest values.
    void primeCounters(uint64_t generation, uint64_t nextSerial);

protected:
    using ErasedResponse = std::shared_ptr<const void>;
    using ErasedWork = std::function<ErasedResponse(const ZVMacFileWorkContext&)>;
    using ErasedCost = std::function<int64_t(const void*)>;
    using ErasedDeliver = std::function<bool(const ZVBytes&, const void*)>;

    ZVMacFileRequestSchedulerCore(const ZVMacFileRequestSchedulerSettings& settings, ErasedCost responseCost,
                                  ErasedDeliver deliver);
    // timeoutResponse null: no timeout is armed.
    ZVMacFileSubmitResult submitErased(const ZVBytes& requestID, ErasedWork work, ErasedResponse timeoutResponse,
                                       ErasedResponse overflowResponse);

private:
    friend class ZVMacFileWorkContext;
    struct Ticket {
        ZVBytes requestID;
        uint64_t generation = 0;
        ErasedResponse overflowResponse;
        ErasedResponse timeoutResponse;
        bool responded = false;
        uint64_t timeoutRevision = 0;
    };
    struct PendingDelivery {
        ZVBytes requestID;
        uint64_t generation = 0;
        ErasedResponse response;
    };

    void checkLease(const std::unique_lock<std::mutex>& heldLease) const;
    // Steps on the state queue.
    int64_t cost(const ErasedResponse& response) const;
    bool isCurrent(uint64_t serial) const;
    bool mapsTo(const ZVBytes& requestID, uint64_t serial) const;
    void cancelStep(const ZVBytes& requestID);
    void resetStep(bool markInactive);
    void activateStep();
    void releaseReservation(uint64_t serial);
    ErasedResponse fit(uint64_t serial, const ErasedResponse& response, const ErasedResponse& overflowResponse);
    void answer(uint64_t serial, const ZVBytes& requestID, ErasedResponse response);
    void timeoutStep(uint64_t serial, uint64_t revision);
    void progressStep(uint64_t serial);
    void completionStep(uint64_t serial, ErasedResponse response);

    void armTimeout(uint64_t serial, uint64_t revision);
    void scheduleDelivery(uint64_t serial, int64_t delayMilliseconds);
    void runDelivery(uint64_t serial);
    void startWorker(uint64_t serial, ErasedWork work);

    const ZVMacFileRequestSchedulerSettings settings_;
    const ErasedCost responseCost_;
    const ErasedDeliver deliver_;
    std::shared_ptr<platform::DispatchQueue> stateQueue_;
    std::shared_ptr<platform::DispatchQueue> workerQueue_;
    std::shared_ptr<platform::DispatchQueue> deliveryQueue_;
    std::mutex deliveryLease_;

    // Only on stateQueue_.
    bool active_;
    bool shutDown_ = false;
    uint64_t generation_ = 1;
    uint64_t nextSerial_ = 1;
    std::unordered_map<uint64_t, Ticket> running_;
    std::unordered_map<std::string, uint64_t> currentByRequestID_;  // request ID bytes → serial
    std::unordered_map<uint64_t, PendingDelivery> pendingDeliveries_;
    std::unordered_map<uint64_t, int64_t> reservations_;
    int64_t reservedResponseBytes_ = 0;
};

template <class Response>
class ZVMacFileRequestScheduler : public ZVMacFileRequestSchedulerCore {
public:
    using Work = std::function<Response(const ZVMacFileWorkContext&)>;
    using ResponseCost = std::function<int64_t(const Response&)>;
    // Hands an answer to its destination; true when it was accepted. Runs on the delivery queue
    // under the delivery lease.
    using Deliver = std::function<bool(const ZVBytes& requestID, const Response& response)>;

    // Every limit of the settings must be at least 1 (std::invalid_argument otherwise).
    static std::shared_ptr<ZVMacFileRequestScheduler> create(const ZVMacFileRequestSchedulerSettings& settings,
                                                             ResponseCost responseCost, Deliver deliver) {
        if (!responseCost || !deliver) throw std::invalid_argument("a file request scheduler needs a cost and a deliver");
        return std::shared_ptr<ZVMacFileRequestScheduler>(
            new ZVMacFileRequestScheduler(settings, std::move(responseCost), std::move(deliver)));
    }

    // The request's work runs on a worker; a work that throws is answered with the overflow
    // response. Without a timeout response the request never times out.
    ZVMacFileSubmitResult submit(const ZVBytes& requestID, Work work, std::optional<Response> timeoutResponse,
                                 Response overflowResponse) {
        ErasedWork erased;
        if (work) {
            erased = [work = std::move(work)](const ZVMacFileWorkContext& context) -> ErasedResponse {
                return std::make_shared<const Response>(work(context));
            };
        }
        ErasedResponse timeout;
        if (timeoutResponse) timeout = std::make_shared<const Response>(std::move(*timeoutResponse));
        return submitErased(requestID, std::move(erased), std::move(timeout),
                            std::make_shared<const Response>(std::move(overflowResponse)));
    }

private:
    ZVMacFileRequestScheduler(const ZVMacFileRequestSchedulerSettings& settings, ResponseCost responseCost,
                              Deliver deliver)
        : ZVMacFileRequestSchedulerCore(
              settings,
              [cost = std::move(responseCost)](const void* response) {
                  return cost(*static_cast<const Response*>(response));
              },
              [deliver = std::move(deliver)](const ZVBytes& requestID, const void* response) {
                  return deliver(requestID, *static_cast<const Response*>(response));
              }) {}
};

}  // namespace corvessa
