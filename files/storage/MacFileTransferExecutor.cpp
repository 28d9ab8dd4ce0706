#include "files/storage/MacFileTransferExecutor.h"

#include <algorithm>
#include <stdexcept>

namespace corvessa {

namespace {

uint64_t nextGeneration(uint64_t generation) { return generation == UINT64_MAX ? 1 : generation + 1; }

bool runGuarded(const MacFileTransferExecutor::Work& work, const MacFileTransferContext& context) {
    if (!work) return false;
    try {
        return work(context);
    } catch (...) {
        // A work that throws failed; the worker must still account for its item.
        return false;
    }
}

}  // namespace

bool MacFileTransferContext::cancelled() const {
    auto executor = executor_.lock();
    return !executor || executor->generation_.load() != generation_ || !executor->active_.load();
}

bool MacFileTransferContext::publish(const std::function<bool()>& send) const {
    auto executor = executor_.lock();
    if (!executor) return false;
    std::lock_guard<std::recursive_mutex> lease(executor->deliveryLease_);
    {
        // The condition lock covers only the check; holding it across the send would make every
        // submission wait for a slow send.
        std::lock_guard<std::mutex> guard(executor->lock_);
        if (executor->generation_.load() != generation_ || !executor->active_.load()) return false;
    }
    return send ? send() : false;
}

void MacFileTransferContext::Turn::take() {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return !taken; });
    taken = true;
}

void MacFileTransferContext::Turn::give() {
    {
        std::lock_guard<std::mutex> guard(lock);
        taken = false;
    }
    changed.notify_one();
}

void MacFileTransferContext::awaitTurn() const {
    if (!hold_ || hold_->holding) return;
    hold_->turn->take();
    hold_->holding = true;
}

void MacFileTransferContext::passTurn() const {
    if (!hold_ || !hold_->holding) return;
    hold_->holding = false;
    hold_->turn->give();
}

std::shared_ptr<MacFileTransferExecutor> MacFileTransferExecutor::create(int maximumConcurrent, int maximumItems,
                                                                         int64_t maximumBytes) {
    if (maximumConcurrent < 1 || maximumItems < 1 || maximumBytes < 1) {
        throw std::invalid_argument("file transfer executor limits must be at least 1");
    }
    return std::shared_ptr<MacFileTransferExecutor>(
        new MacFileTransferExecutor(maximumConcurrent, maximumItems, maximumBytes));
}

MacFileTransferExecutor::MacFileTransferExecutor(int maximumConcurrent, int maximumItems, int64_t maximumBytes)
    : maximumConcurrent_(maximumConcurrent),
      maximumItems_(maximumItems),
      maximumBytes_(maximumBytes),
      workers_(platform::DispatchQueue::concurrent("com.corvessa.file-transfer", unsigned(maximumConcurrent))) {}

MacFileTransferExecutor::~MacFileTransferExecutor() = default;

int64_t MacFileTransferExecutor::itemCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return itemCount_;
}

bool MacFileTransferExecutor::hasWaitingItem(ZVByteView transferID) const {
    std::lock_guard<std::mutex> guard(lock_);
    const uint64_t generation = generation_.load();
    return std::any_of(pending_.begin(), pending_.end(), [&](const ItemPointer& item) {
        return !item->barrier && item->generation == generation &&
               std::equal(item->transferID.begin(), item->transferID.end(), transferID.begin(), transferID.end());
    });
}

int64_t MacFileTransferExecutor::retainedBytes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return retainedBytes_;
}

void MacFileTransferExecutor::primeGeneration(uint64_t generation) {
    std::lock_guard<std::recursive_mutex> lease(deliveryLease_);
    std::lock_guard<std::mutex> guard(lock_);
    generation_ = generation;
}

bool MacFileTransferExecutor::submitDelivery(ZVBytes message, ZVByteView transferID, Work work, Settled settled,
                                             bool pipelined) {
    return submitDelivery(std::make_shared<const ZVBytes>(std::move(message)), transferID, std::move(work),
                          std::move(settled), pipelined);
}

bool MacFileTransferExecutor::submitDelivery(std::shared_ptr<const ZVBytes> message, ZVByteView transferID, Work work,
                                             Settled settled, bool pipelined, bool* noRoom) {
    ItemPointer forgotten;  // released after the lock
    if (!message) return false;
    std::lock_guard<std::mutex> guard(lock_);
    if (!active_.load()) return false;
    auto found = deliveries_.find(keyView(*message));
    if (found != deliveries_.end()) {
        forgotten = found->second;
        if (!forgotten->result) return false;  // its work is queued or running
        forget(forgotten);
        if (*forgotten->result) return true;
        // It failed: admit it again.
    }
    auto bytes = int64_t(message->size());
    if (!makeRoom(bytes)) {
        if (noRoom) *noRoom = true;
        return false;
    }
    auto item = std::make_shared<Item>();
    item->transferID.assign(transferID.begin(), transferID.end());
    item->generation = generation_.load();
    item->bytes = bytes;
    item->deliveryKey = std::move(message);
    item->delivery = true;
    item->pipelined = pipelined;
    if (pipelined) item->turn = std::make_shared<MacFileTransferContext::Turn>();
    item->work = std::move(work);
    item->settled = std::move(settled);
    item->recorded = true;
    deliveries_.emplace(keyView(*item->deliveryKey), item);
    enqueue(std::move(item));
    // A first offer is never delivered: the channel offers it again once the work is done.
    return false;
}

std::optional<bool> MacFileTransferExecutor::recordedDelivery(ZVByteView message) {
    ItemPointer forgotten;  // released after the lock
    std::lock_guard<std::mutex> guard(lock_);
    if (!active_.load()) return false;
    auto found = deliveries_.find(keyView(message));
    if (found == deliveries_.end()) return std::nullopt;
    if (!found->second->result) return false;  // its work is queued or running
    if (!*found->second->result) return std::nullopt;
    forgotten = found->second;
    forget(forgotten);
    return true;
}

bool MacFileTransferExecutor::submitWork(ZVByteView transferID, int64_t bytes, bool coalesced, Work work) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!active_.load()) return false;
    uint64_t generation = generation_.load();
    if (coalesced) {
        auto absorbs = [&](const ItemPointer& item) {
            return item->coalesced && item->generation == generation &&
                   std::equal(item->transferID.begin(), item->transferID.end(), transferID.begin(), transferID.end());
        };
        if (std::any_of(pending_.begin(), pending_.end(), absorbs) ||
            std::any_of(running_.begin(), running_.end(), absorbs)) {
            return true;
        }
    }
    if (bytes < 0 || !makeRoom(bytes)) return false;
    auto item = std::make_shared<Item>();
    item->transferID.assign(transferID.begin(), transferID.end());
    item->generation = generation;
    item->bytes = bytes;
    item->coalesced = coalesced;
    item->work = std::move(work);
    enqueue(std::move(item));
    return true;
}

bool MacFileTransferExecutor::submitBarrier(Work work) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!active_.load() || !makeRoom(0)) return false;
    auto item = std::make_shared<Item>();
    item->generation = generation_.load();
    item->barrier = true;
    item->work = std::move(work);
    enqueue(std::move(item));
    return true;
}

void MacFileTransferExecutor::deactivate(Work barrierWork) {
    std::vector<ItemPointer> dropped;  // their works are released after the locks
    std::lock_guard<std::recursive_mutex> lease(deliveryLease_);
    std::lock_guard<std::mutex> guard(lock_);
    deactivateLocked(std::move(barrierWork), dropped);
}

bool MacFileTransferExecutor::activate(Work work) {
    std::lock_guard<std::recursive_mutex> lease(deliveryLease_);
    std::lock_guard<std::mutex> guard(lock_);
    if (shuttingDown_) return false;
    if (active_.load()) return true;
    active_ = true;
    if (!pending_.empty() && pending_.back()->barrier) {
        // The deactivation's barrier has not run yet: one barrier runs both works, in order.
        pending_.back()->chained.push_back(std::move(work));
    } else {
        auto item = std::make_shared<Item>();
        item->generation = generation_.load();
        item->barrier = true;
        item->work = std::move(work);
        enqueue(std::move(item));
    }
    return true;
}

void MacFileTransferExecutor::shutdown(Work barrierWork, Completion completion) {
    std::vector<ItemPointer> dropped;
    std::lock_guard<std::recursive_mutex> lease(deliveryLease_);
    std::lock_guard<std::mutex> guard(lock_);
    shuttingDown_ = true;
    completions_.push_back(std::move(completion));
    // The barrier queued here finishes last, and its worker posts the completion.
    deactivateLocked(std::move(barrierWork), dropped);
}

void MacFileTransferExecutor::deactivateLocked(Work barrierWork, std::vector<ItemPointer>& dropped) {
    active_ = false;
    generation_ = nextGeneration(generation_.load());
    for (auto& item : pending_) dropped.push_back(std::move(item));
    pending_.clear();
    for (auto& item : finished_) item->finished = false;
    finished_.clear();
    finishedBytes_ = 0;
    for (auto& entry : deliveries_) {
        entry.second->recorded = false;
        dropped.push_back(entry.second);
    }
    deliveries_.clear();
    itemCount_ = int64_t(running_.size());
    retainedBytes_ = 0;
    for (auto& item : running_) retainedBytes_ += item->bytes;
    auto barrier = std::make_shared<Item>();
    barrier->generation = generation_.load();
    barrier->barrier = true;
    barrier->work = std::move(barrierWork);
    enqueue(std::move(barrier));
}

bool MacFileTransferExecutor::makeRoom(int64_t bytes) {
    if (bytes < 0 || bytes > maximumBytes_) return false;
    auto fits = [&](int64_t count, int64_t retained) {
        return count < maximumItems_ && retained <= maximumBytes_ - bytes;
    };
    if (fits(itemCount_, retainedBytes_)) return true;
    // Finished deliveries whose messages were never offered again would otherwise hold their
    // room until the next deactivation. Forgetting one costs at most a repeat of its work when
    // the message comes again, and every file handler accepts repeats.
    if (!fits(itemCount_ - int64_t(finished_.size()), retainedBytes_ - finishedBytes_)) return false;
    while (!fits(itemCount_, retainedBytes_)) forget(finished_.front());
    return true;
}

void MacFileTransferExecutor::forget(ItemPointer item) {
    if (item->recorded) {
        deliveries_.erase(keyView(*item->deliveryKey));
        item->recorded = false;
    }
    if (item->finished) {
        finished_.erase(item->finishedPosition);
        finishedBytes_ -= item->bytes;
        item->finished = false;
    }
    itemCount_ -= 1;
    retainedBytes_ -= item->bytes;
}

void MacFileTransferExecutor::enqueue(ItemPointer item) {
    itemCount_ += 1;
    retainedBytes_ += item->bytes;
    pending_.push_back(std::move(item));
    startWorkers(nullptr);
}

void MacFileTransferExecutor::startWorkers(ItemPointer* next) {
    while (!barrierRunning_ && running_.size() < size_t(maximumConcurrent_)) {
        size_t chosen = pending_.size();
        std::shared_ptr<MacFileTransferContext::Turn> sharedTurn;
        // Transfers with an item passed over: nothing later of theirs starts before it.
        std::vector<const ZVBytes*> waiting;
        for (size_t i = 0; i < pending_.size(); ++i) {
            const Item& candidate = *pending_[i];
            if (candidate.barrier) {
                // Nothing queued behind a barrier starts before it, and it starts alone.
                if (i == 0 && running_.empty()) chosen = 0;
                break;
            }
            auto passedOver = [&](const ZVBytes* id) { return *id == candidate.transferID; };
            if (std::any_of(waiting.begin(), waiting.end(), passedOver)) continue;
            const Item* running = nullptr;
            bool allPipelined = true;
            for (const auto& item : running_) {
                if (item->transferID != candidate.transferID) continue;
                running = item.get();
                allPipelined = allPipelined && item->pipelined && item->generation == candidate.generation;
            }
            if (!running) {
                chosen = i;
                break;
            }
            // A pipelined delivery starts beside others of its transfer when they are all pipelined
            // deliveries of the same generation, and shares their turn.
            if (candidate.pipelined && allPipelined) {
                sharedTurn = running->turn;
                chosen = i;
                break;
            }
            waiting.push_back(&candidate.transferID);
        }
        if (chosen == pending_.size()) return;
        ItemPointer item = std::move(pending_[chosen]);
        pending_.erase(pending_.begin() + std::ptrdiff_t(chosen));
        if (sharedTurn) item->turn = std::move(sharedTurn);
        running_.push_back(item);
        bool barrier = item->barrier;
        if (barrier) barrierRunning_ = true;
        if (next && !*next) {
            *next = std::move(item);
        } else {
            post(std::move(item));
        }
        if (barrier) return;
    }
}

void MacFileTransferExecutor::post(ItemPointer item) {
    workers_->async([weak = weak_from_this(), item = std::move(item)]() mutable { runItems(weak, std::move(item)); });
}

void MacFileTransferExecutor::runItems(const std::weak_ptr<MacFileTransferExecutor>& weak, ItemPointer item) {
    // A worker keeps going with the next item it may start rather than queueing it anew.
    while (item) {
        MacFileTransferContext context(weak, item->generation, item->turn);
        Work work = std::move(item->work);
        std::vector<Work> chained = std::move(item->chained);
        bool result = false;
        if (item->barrier || !context.cancelled()) {
            result = runGuarded(work, context);
            for (const auto& more : chained) runGuarded(more, context);
        }
        // What the work captured is released before any lock is taken.
        work = nullptr;
        chained.clear();
        context.passTurn();
        auto self = weak.lock();
        if (!self) return;
        item = self->finish(item, result);
    }
}

MacFileTransferExecutor::ItemPointer MacFileTransferExecutor::finish(const ItemPointer& item, bool result) {
    ItemPointer next;
    std::vector<Completion> completions;
    Settled settled;
    {
        std::lock_guard<std::mutex> guard(lock_);
        settled = std::move(item->settled);
        auto position = std::find(running_.begin(), running_.end(), item);
        if (position != running_.end()) running_.erase(position);
        if (item->barrier) barrierRunning_ = false;
        if (item->delivery && item->recorded && item->generation == generation_.load() && active_.load()) {
            // Stays charged until its message is offered again (or forgotten for room).
            item->result = result;
            item->finished = true;
            finished_.push_back(item);
            item->finishedPosition = std::prev(finished_.end());
            finishedBytes_ += item->bytes;
        } else {
            itemCount_ -= 1;
            retainedBytes_ -= item->bytes;
        }
        startWorkers(&next);
        if (shuttingDown_ && pending_.empty() && running_.empty()) completions.swap(completions_);
    }
    if (settled) settled(result);
    for (auto& completion : completions) {
        if (completion) workers_->async(std::move(completion));
    }
    return next;
}

}  // namespace corvessa
