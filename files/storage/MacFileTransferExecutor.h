#pragma once
// The file bridge's bounded work pool. Everything the bridge does for an incoming file message,
// a tick, a parent's file-control line or a reconnect runs here as an item: at most
// maximumConcurrent items at once, never two items of one transfer at once (they start in the
// order they were queued) except pipelined deliveries, and a barrier alone. It bounds the
// items and bytes it holds, refuses work while inactive, and tells running work through its
// MacFileTransferContext whether it is still wanted, so nothing of an older generation is sent.
//
// Incoming messages get two-phase delivery: the first offer of a message queues its work and
// answers "not delivered"; an offer of the same bytes after the work finished with success
// answers "delivered". The data channel offers a message again until it is delivered, so a
// message is acknowledged to the peer only once its work has completed.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/Bytes.h"
#include "platform/DispatchQueue.h"

namespace corvessa {

class MacFileTransferExecutor;

// What a running item learns of itself: its generation, whether it is still wanted, and the one
// way to send while it is.
class MacFileTransferContext {
public:
    uint64_t generation() const { return generation_; }
    // True when the executor is gone, inactive, or in another generation than the item.
    bool cancelled() const;
    // Runs send and gives its result, under the executor's delivery lease, only while the
    // executor exists, is active and is in the item's generation; otherwise false without
    // running it. A deactivation waits for a send under way, so after deactivate returns no item
    // of an earlier generation sends anything.
    bool publish(const std::function<bool()>& send) const;
    // Pipelined deliveries of one transfer that run together take the turn one at a time, in the
    // order they reach it: a delivery waits here while another holds it. Any other item returns
    // at once. Whatever a delivery does after the wait is thus never beside the same part of
    // another delivery of its transfer; one held up before its turn (by a busy disk) holds up
    // no other.
    void awaitTurn() const;
    // Gives the turn up; finishing does too.
    void passTurn() const;

    // The turn the pipelined deliveries of one transfer running together share.
    struct Turn {
        std::mutex lock;
        std::condition_variable changed;
        bool taken = false;
        void take();
        void give();
    };

private:
    friend class MacFileTransferExecutor;
    // The item's hold on its transfer's turn. Copies of the context (the work finds one in its
    // thread's dictionary) share it, so the turn one copy took is given up when the item ends.
    struct Hold {
        std::shared_ptr<Turn> turn;
        bool holding = false;  // only the item's own worker reads and writes it
    };
    MacFileTransferContext(std::weak_ptr<MacFileTransferExecutor> executor, uint64_t generation,
                           std::shared_ptr<Turn> turn = {})
        : executor_(std::move(executor)),
          generation_(generation),
          hold_(turn ? std::make_shared<Hold>(Hold{std::move(turn), false}) : nullptr) {}

    std::weak_ptr<MacFileTransferExecutor> executor_;
    uint64_t generation_;
    std::shared_ptr<Hold> hold_;
};

class MacFileTransferExecutor : public std::enable_shared_from_this<MacFileTransferExecutor> {
public:
    using Work = std::function<bool(const MacFileTransferContext&)>;
    using Completion = std::function<void()>;

    // Each limit must be at least 1 (std::invalid_argument otherwise). The bridges use 2, 64 and
    // 8 MiB.
    static std::shared_ptr<MacFileTransferExecutor> create(int maximumConcurrent, int maximumItems,
                                                           int64_t maximumBytes);
    ~MacFileTransferExecutor();
    MacFileTransferExecutor(const MacFileTransferExecutor&) = delete;
    MacFileTransferExecutor& operator=(const MacFileTransferExecutor&) = delete;

    // One incoming message, keyed by its whole encoded bytes and charged their length. True only
    // when these bytes were offered before and their work has since finished with true; a first
    // offer, an offer while the work runs, and any refusal give false. When the work was taken,
    // settled runs on the worker with its result once that is recorded: an offer of the same
    // bytes made from then on is answered from it. (A work that ends has not been recorded yet,
    // so an offer made as soon as its body returns may still find it running.)
    // A pipelined delivery may start while other pipelined deliveries of its transfer run (and
    // nothing else of it): its work does what may overlap first, then awaits its turn.
    using Settled = std::function<void(bool result)>;
    bool submitDelivery(ZVBytes message, ZVByteView transferID, Work work, Settled settled = {},
                        bool pipelined = false);
    // The same with bytes the caller shares with its work, kept rather than copied. noRoom, when
    // given, is set when the message was refused only because the executor was full.
    bool submitDelivery(std::shared_ptr<const ZVBytes> message, ZVByteView transferID, Work work,
                        Settled settled = {}, bool pipelined = false, bool* noRoom = nullptr);
    // The answer an offer of these bytes gets without new work, when there is one: false while
    // inactive or while their work is queued or running, true (and forgotten) when it finished
    // with true. None when they are unknown or their work failed: submitDelivery admits them.
    // Lets a repeated offer of a large message skip building its work.
    std::optional<bool> recordedDelivery(ZVByteView message);
    // With coalesced, a coalesced item of the same transfer already queued or running in this
    // generation absorbs the submission (true, nothing added). False while inactive, for negative
    // bytes, or without room.
    bool submitWork(ZVByteView transferID, int64_t bytes, bool coalesced, Work work);
    // An item that runs alone, after everything queued before it.
    bool submitBarrier(Work work);

    // Stops accepting work and starts a new generation: queued items are dropped, running items
    // are told they are cancelled and can no longer publish, and the work runs as a barrier once
    // they have finished. Waits for a publish under way.
    void deactivate(Work barrierWork);
    // Accepts work again; the work runs as a barrier, chained after the deactivation's barrier
    // when that has not run yet. An already active executor is left as it is (the work is not
    // run). False once shut down.
    bool activate(Work work);
    // Deactivates for good with the barrier work; once nothing is queued or running any more the
    // worker that finished the last item posts the completion to the work queue. Nothing waits
    // in the meantime: an item stuck for ever delays the completion for ever, so callers keep
    // their own bounded wait.
    void shutdown(Work barrierWork, Completion completion);

    int maximumConcurrent() const { return maximumConcurrent_; }
    int maximumItems() const { return maximumItems_; }
    int64_t maximumBytes() const { return maximumBytes_; }
    uint64_t generation() const { return generation_.load(); }
    bool active() const { return active_.load(); }
    // Items held: queued, running, and finished deliveries not yet offered again.
    int64_t itemCount() const;
    // Whether an item of the transfer waits to start in the current generation: a long-running
    // item of the same transfer gives way to it.
    bool hasWaitingItem(ZVByteView transferID) const;
    int64_t retainedBytes() const;

    // For tests: the next generation to start from, to reach the largest value.
    void primeGeneration(uint64_t generation);

private:
    friend class MacFileTransferContext;
    struct Item {
        ZVBytes transferID;
        uint64_t generation = 0;
        int64_t bytes = 0;
        std::shared_ptr<const ZVBytes> deliveryKey;
        bool delivery = false;
        bool coalesced = false;
        bool barrier = false;
        bool pipelined = false;
        // Pipelined deliveries: shared with those of the transfer it started beside.
        std::shared_ptr<MacFileTransferContext::Turn> turn;
        Work work;
        Settled settled;  // deliveries: told once the result is recorded
        std::vector<Work> chained;  // barrier works added by activate, run after work
        std::optional<bool> result;
        bool recorded = false;  // in deliveries_
        bool finished = false;  // in finished_, charged until forgotten
        std::list<std::shared_ptr<Item>>::iterator finishedPosition;
    };
    using ItemPointer = std::shared_ptr<Item>;

    MacFileTransferExecutor(int maximumConcurrent, int maximumItems, int64_t maximumBytes);

    static std::string_view keyView(ZVByteView bytes) {
        return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // The rest hold lock_.
    bool makeRoom(int64_t bytes);
    void forget(ItemPointer item);
    void enqueue(ItemPointer item);
    // Starts what may start; the first item taken is handed back to a worker that asks for one
    // instead of being posted to the queue.
    void startWorkers(ItemPointer* next);
    void deactivateLocked(Work barrierWork, std::vector<ItemPointer>& dropped);

    void post(ItemPointer item);
    static void runItems(const std::weak_ptr<MacFileTransferExecutor>& weak, ItemPointer item);
    // Bookkeeping after an item; gives the next item for the same worker, or null.
    ItemPointer finish(const ItemPointer& item, bool result);

    const int maximumConcurrent_;
    const int maximumItems_;
    const int64_t maximumBytes_;

    // The condition's lock: guards every field below.
    mutable std::mutex lock_;
    // Orders sends against deactivation; taken before lock_.
    std::recursive_mutex deliveryLease_;
    std::shared_ptr<platform::DispatchQueue> workers_;

    // Written under lock_ (and, for changes of generation or activity, the lease); read freely.
    std::atomic<uint64_t> generation_{1};
    std::atomic<bool> active_{true};
    bool shuttingDown_ = false;
    std::deque<ItemPointer> pending_;
    std::vector<ItemPointer> running_;
    bool barrierRunning_ = false;
    // A delivery key is a whole message of up to 1 MiB, hashed on every offer by the receive
    // loop: its head (type, transfer, sequence and the payload's own head), its tail and its
    // length tell messages apart well enough, and equal hashes are still compared whole.
    struct DeliveryKeyHash {
        size_t operator()(std::string_view key) const noexcept {
            constexpr size_t sample = 128;
            std::hash<std::string_view> hash;
            if (key.size() <= 2 * sample) return hash(key);
            size_t head = hash(key.substr(0, sample));
            size_t tail = hash(key.substr(key.size() - sample));
            return head ^ (tail * 0x9E3779B97F4A7C15ull) ^ (key.size() << 1);
        }
    };
    std::unordered_map<std::string_view, ItemPointer, DeliveryKeyHash> deliveries_;  // keys view into the items
    std::list<ItemPointer> finished_;  // finished deliveries still charged, oldest first
    int64_t finishedBytes_ = 0;
    int64_t itemCount_ = 0;
    int64_t retainedBytes_ = 0;
    std::vector<Completion> completions_;
};

}  // namespace corvessa
