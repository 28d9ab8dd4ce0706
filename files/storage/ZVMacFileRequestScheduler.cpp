#include "files/storage/ZVMacFileRequestScheduler.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace corvessa {

namespace {

uint64_t advanceWrapping(uint64_t value) { return value == UINT64_MAX ? 1 : value + 1; }

std::string keyOf(const ZVBytes& requestID) { return stringFromBytes(requestID); }

}  // namespace

ZVMacFileRequestSchedulerSettings ZVMacFileRequestSchedulerSettings::controllerDispatcher() {
    return ZVMacFileRequestSchedulerSettings{};
}

ZVMacFileRequestSchedulerSettings ZVMacFileRequestSchedulerSettings::hostDispatcher() {
    ZVMacFileRequestSchedulerSettings settings;
    settings.activeAtConstruction = false;
    return settings;
}

ZVMacFileRequestSchedulerSettings ZVMacFileRequestSchedulerSettings::filePanel() {
    ZVMacFileRequestSchedulerSettings settings;
    settings.maximumOutstandingRequests = 64;
    settings.maximumReservedResponseBytes = 67'108'864;
    settings.responseReservationBytes = 1;
    return settings;
}

// --- the work context -------------------------------------------------------------------------

bool ZVMacFileWorkContext::cancelled() const {
    auto scheduler = scheduler_.lock();
    if (!scheduler) return true;
    bool current = false;
    scheduler->stateQueue_->sync([&] { current = scheduler->isCurrent(serial_); });
    return !current;
}

std::optional<bool> ZVMacFileWorkContext::perform(const std::function<bool()>& send) const {
    auto scheduler = scheduler_.lock();
    if (!scheduler) return std::nullopt;
    std::lock_guard<std::mutex> lease(scheduler->deliveryLease_);
    bool current = false;
    scheduler->stateQueue_->sync([&] { current = scheduler->isCurrent(serial_); });
    if (!current) return std::nullopt;
    return send ? send() : false;
}

void ZVMacFileWorkContext::progress() const {
    auto scheduler = scheduler_.lock();
    if (!scheduler) return;
    scheduler->stateQueue_->async([weak = scheduler_, serial = serial_] {
        if (auto scheduler = weak.lock()) scheduler->progressStep(serial);
    });
}

// --- construction and public operations -------------------------------------------------------

ZVMacFileRequestSchedulerCore::ZVMacFileRequestSchedulerCore(const ZVMacFileRequestSchedulerSettings& settings,
                                                             ErasedCost responseCost, ErasedDeliver deliver)
    : settings_(settings), responseCost_(std::move(responseCost)), deliver_(std::move(deliver)),
      active_(settings.activeAtConstruction) {
    if (settings.maxConcurrent < 1 || settings.timeoutMilliseconds < 1 || settings.retryMilliseconds < 1 ||
        settings.maximumOutstandingRequests < 1 || settings.maximumReservedResponseBytes < 1 ||
        settings.responseReservationBytes < 1) {
        throw std::invalid_argument("file request scheduler limits must be at least 1");
    }
    stateQueue_ = platform::DispatchQueue::serial("com.corvessa.file-request-scheduler-state");
    workerQueue_ = platform::DispatchQueue::concurrent("com.corvessa.file-request-scheduler-workers",
                                                       unsigned(settings.maxConcurrent));
    deliveryQueue_ = platform::DispatchQueue::serial("com.corvessa.file-request-scheduler-delivery");
}

ZVMacFileRequestSchedulerCore::~ZVMacFileRequestSchedulerCore() {
    // Works still running may be long; nothing queued is wanted once the scheduler is gone.
    deliveryQueue_->shutdown();
    stateQueue_->shutdown();
    workerQueue_->shutdown();
}

void ZVMacFileRequestSchedulerCore::checkLease(const std::unique_lock<std::mutex>& heldLease) const {
    if (heldLease.mutex() != &deliveryLease_ || !heldLease.owns_lock()) {
        throw std::logic_error("the scheduler's delivery lease is not held");
    }
}

ZVMacFileSubmitResult ZVMacFileRequestSchedulerCore::submitErased(const ZVBytes& requestID, ErasedWork work,
                                                                  ErasedResponse timeoutResponse,
                                                                  ErasedResponse overflowResponse) {
    auto result = ZVMacFileSubmitResult::refused;
    uint64_t serial = 0;
    bool timed = bool(timeoutResponse);
    {
        std::lock_guard<std::mutex> lease(deliveryLease_);
        stateQueue_->sync([&] {
            if (shutDown_ || !active_) {
                result = ZVMacFileSubmitResult::inactive;
                return;
            }
            // A request ID has one live admission: a repeat replaces the earlier one.
            if (currentByRequestID_.count(keyOf(requestID))) cancelStep(requestID);
            if (currentByRequestID_.size() >= size_t(settings_.maximumOutstandingRequests)) return;
            int64_t overflowCost = cost(overflowResponse);
            int64_t timeoutCost = timeoutResponse ? cost(timeoutResponse) : 0;
            bool full = running_.size() >= size_t(settings_.maxConcurrent);
            int64_t reservation =
                full ? overflowCost : std::max({overflowCost, timeoutCost, settings_.responseReservationBytes});
            if (reservation > settings_.maximumReservedResponseBytes ||
                settings_.maximumReservedResponseBytes - reservation < reservedResponseBytes_) {
                return;
            }
            serial = nextSerial_;
            nextSerial_ = advanceWrapping(nextSerial_);
            currentByRequestID_[keyOf(requestID)] = serial;
            reservations_[serial] = reservation;
            reservedResponseBytes_ += reservation;
            if (full) {
                pendingDeliveries_[serial] = PendingDelivery{requestID, generation_, overflowResponse};
                scheduleDelivery(serial, 0);
                result = ZVMacFileSubmitResult::answeredBusy;
                return;
            }
            running_[serial] = Ticket{requestID, generation_, std::move(overflowResponse), std::move(timeoutResponse)};
            result = ZVMacFileSubmitResult::admitted;
        });
    }
    if (result == ZVMacFileSubmitResult::admitted) {
        if (timed) armTimeout(serial, 0);
        startWorker(serial, std::move(work));
    }
    return result;
}

void ZVMacFileRequestSchedulerCore::cancel(const ZVBytes& requestID) {
    std::lock_guard<std::mutex> lease(deliveryLease_);
    stateQueue_->sync([&] { cancelStep(requestID); });
}

void ZVMacFileRequestSchedulerCore::activate() {
    std::lock_guard<std::mutex> lease(deliveryLease_);
    stateQueue_->sync([&] { activateStep(); });
}

void ZVMacFileRequestSchedulerCore::activate(const std::unique_lock<std::mutex>& heldLease) {
    checkLease(heldLease);
    stateQueue_->sync([&] { activateStep(); });
}

void ZVMacFileRequestSchedulerCore::reset(bool markInactive) {
    std::lock_guard<std::mutex> lease(deliveryLease_);
    stateQueue_->sync([&] { resetStep(markInactive); });
}

void ZVMacFileRequestSchedulerCore::reset(bool markInactive, const std::unique_lock<std::mutex>& heldLease) {
    checkLease(heldLease);
    stateQueue_->sync([&] { resetStep(markInactive); });
}

void ZVMacFileRequestSchedulerCore::shutdown() {
    {
        std::lock_guard<std::mutex> lease(deliveryLease_);
        stateQueue_->sync([&] {
            resetStep(false);
            shutDown_ = true;
        });
    }
    deliveryQueue_->sync([] {});
}

bool ZVMacFileRequestSchedulerCore::active() const {
    bool value = false;
    stateQueue_->sync([&] { value = active_ && !shutDown_; });
    return value;
}

uint64_t ZVMacFileRequestSchedulerCore::generation() const {
    uint64_t value = 0;
    stateQueue_->sync([&] { value = generation_; });
    return value;
}

uint64_t ZVMacFileRequestSchedulerCore::nextSerial() const {
    uint64_t value = 0;
    stateQueue_->sync([&] { value = nextSerial_; });
    return value;
}

size_t ZVMacFileRequestSchedulerCore::runningWorks() const {
    size_t value = 0;
    stateQueue_->sync([&] { value = running_.size(); });
    return value;
}

size_t ZVMacFileRequestSchedulerCore::outstandingRequests() const {
    size_t value = 0;
    stateQueue_->sync([&] { value = currentByRequestID_.size(); });
    return value;
}

int64_t ZVMacFileRequestSchedulerCore::reservedResponseBytes() const {
    int64_t value = 0;
    stateQueue_->sync([&] { value = reservedResponseBytes_; });
    return value;
}

void ZVMacFileRequestSchedulerCore::primeCounters(uint64_t generation, uint64_t nextSerial) {
    std::lock_guard<std::mutex> lease(deliveryLease_);
    stateQueue_->sync([&] {
        generation_ = generation;
        nextSerial_ = nextSerial;
    });
}

// --- state steps (on the state queue) ---------------------------------------------------------

int64_t ZVMacFileRequestSchedulerCore::cost(const ErasedResponse& response) const {
    return std::max<int64_t>(1, responseCost_(response.get()));
}

bool ZVMacFileRequestSchedulerCore::mapsTo(const ZVBytes& requestID, uint64_t serial) const {
    auto found = currentByRequestID_.find(keyOf(requestID));
    return found != currentByRequestID_.end() && found->second == serial;
}

bool ZVMacFileRequestSchedulerCore::isCurrent(uint64_t serial) const {
    if (!active_) return false;
    auto ticket = running_.find(serial);
    return ticket != running_.end() && !ticket->second.responded && ticket->second.generation == generation_ &&
           mapsTo(ticket->second.requestID, serial);
}

void ZVMacFileRequestSchedulerCore::cancelStep(const ZVBytes& requestID) {
    auto found = currentByRequestID_.find(keyOf(requestID));
    if (found == currentByRequestID_.end()) return;
    uint64_t serial = found->second;
    currentByRequestID_.erase(found);
    if (auto ticket = running_.find(serial); ticket != running_.end()) ticket->second.responded = true;
    pendingDeliveries_.erase(serial);
    releaseReservation(serial);
}

void ZVMacFileRequestSchedulerCore::resetStep(bool markInactive) {
    if (markInactive) active_ = false;
    generation_ = advanceWrapping(generation_);
    for (auto& entry : running_) entry.second.responded = true;
    currentByRequestID_.clear();
    pendingDeliveries_.clear();
    reservations_.clear();
    reservedResponseBytes_ = 0;
}

void ZVMacFileRequestSchedulerCore::activateStep() {
    if (active_) return;
    generation_ = advanceWrapping(generation_);
    active_ = true;
}

void ZVMacFileRequestSchedulerCore::releaseReservation(uint64_t serial) {
    auto found = reservations_.find(serial);
    if (found == reservations_.end()) return;
    reservedResponseBytes_ -= std::min(reservedResponseBytes_, found->second);
    reservations_.erase(found);
}

ZVMacFileRequestSchedulerCore::ErasedResponse ZVMacFileRequestSchedulerCore::fit(
    uint64_t serial, const ErasedResponse& response, const ErasedResponse& overflowResponse) {
    auto found = reservations_.find(serial);
    int64_t reserved = found == reservations_.end() ? 0 : found->second;
    ErasedResponse chosen = response;
    if (!chosen) {
        chosen = overflowResponse;  // the work threw
    } else {
        int64_t wanted = responseCost_(chosen.get());
        if (wanted > reserved || (wanted <= 0 && reserved <= 0)) chosen = overflowResponse;
    }
    int64_t charged = cost(chosen);
    if (found != reservations_.end() && reserved >= charged) {
        reservedResponseBytes_ -= std::min(reservedResponseBytes_, reserved - charged);
        found->second = charged;
    }
    return chosen;
}

void ZVMacFileRequestSchedulerCore::answer(uint64_t serial, const ZVBytes& requestID, ErasedResponse response) {
    pendingDeliveries_[serial] = PendingDelivery{requestID, generation_, std::move(response)};
    scheduleDelivery(serial, 0);
}

void ZVMacFileRequestSchedulerCore::timeoutStep(uint64_t serial, uint64_t revision) {
    auto found = running_.find(serial);
    if (found == running_.end()) return;
    Ticket& ticket = found->second;
    if (ticket.responded || ticket.generation != generation_ || ticket.timeoutRevision != revision ||
        !ticket.timeoutResponse || !mapsTo(ticket.requestID, serial)) {
        return;
    }
    // The work keeps running, but can no longer send or answer.
    ticket.responded = true;
    answer(serial, ticket.requestID, fit(serial, ticket.timeoutResponse, ticket.overflowResponse));
}

void ZVMacFileRequestSchedulerCore::progressStep(uint64_t serial) {
    if (!isCurrent(serial)) return;
    Ticket& ticket = running_.at(serial);
    if (!ticket.timeoutResponse) return;
    ticket.timeoutRevision += 1;
    armTimeout(serial, ticket.timeoutRevision);
}

void ZVMacFileRequestSchedulerCore::completionStep(uint64_t serial, ErasedResponse response) {
    auto found = running_.find(serial);
    if (found == running_.end()) return;
    Ticket ticket = std::move(found->second);
    running_.erase(found);
    if (ticket.responded || ticket.generation != generation_ || !mapsTo(ticket.requestID, serial)) return;
    answer(serial, ticket.requestID, fit(serial, response, ticket.overflowResponse));
}

// --- timers, workers and deliveries -----------------------------------------------------------

void ZVMacFileRequestSchedulerCore::armTimeout(uint64_t serial, uint64_t revision) {
    stateQueue_->asyncAfter(std::chrono::milliseconds(settings_.timeoutMilliseconds),
                            [weak = weak_from_this(), serial, revision] {
                                if (auto self = weak.lock()) self->timeoutStep(serial, revision);
                            });
}

void ZVMacFileRequestSchedulerCore::scheduleDelivery(uint64_t serial, int64_t delayMilliseconds) {
    deliveryQueue_->asyncAfter(std::chrono::milliseconds(delayMilliseconds), [weak = weak_from_this(), serial] {
        if (auto self = weak.lock()) self->runDelivery(serial);
    });
}

void ZVMacFileRequestSchedulerCore::runDelivery(uint64_t serial) {
    std::lock_guard<std::mutex> lease(deliveryLease_);
    std::optional<PendingDelivery> delivery;
    stateQueue_->sync([&] {
        auto found = pendingDeliveries_.find(serial);
        if (active_ && found != pendingDeliveries_.end() && found->second.generation == generation_ &&
            mapsTo(found->second.requestID, serial)) {
            delivery = found->second;
        }
    });
    if (!delivery) return;
    bool delivered = deliver_(delivery->requestID, delivery->response.get());
    stateQueue_->sync([&] {
        auto found = pendingDeliveries_.find(serial);
        if (!active_ || found == pendingDeliveries_.end() || found->second.generation != generation_ ||
            !mapsTo(found->second.requestID, serial)) {
            return;
        }
        if (delivered) {
            currentByRequestID_.erase(keyOf(found->second.requestID));
            pendingDeliveries_.erase(found);
            releaseReservation(serial);
        } else {
            scheduleDelivery(serial, settings_.retryMilliseconds);
        }
    });
}

void ZVMacFileRequestSchedulerCore::startWorker(uint64_t serial, ErasedWork work) {
    workerQueue_->async([weak = weak_from_this(), serial, work = std::move(work)] {
        {
            auto self = weak.lock();
            if (!self) return;
            bool current = false;
            self->stateQueue_->sync([&] {
                current = self->isCurrent(serial);
                if (!current) self->running_.erase(serial);
            });
            if (!current) return;
        }
        ErasedResponse response;
        if (work) {
            try {
                response = work(ZVMacFileWorkContext(weak, serial));
            } catch (...) {
                response = nullptr;  // answered with the overflow response
            }
        }
        auto self = weak.lock();
        if (!self) return;
        self->stateQueue_->async([weak, serial, response = std::move(response)]() mutable {
            if (auto self = weak.lock()) self->completionStep(serial, std::move(response));
        });
    });
}

}  // namespace corvessa
