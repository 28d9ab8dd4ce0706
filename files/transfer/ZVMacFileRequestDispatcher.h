#pragma once
// Where every incoming file message enters the file services, in both programs. It refuses on
// the controller what only a host serves, runs the browsing requests (list, roots, folder
// creation, file operation) through its request scheduler with their busy, timeout and error
// answers prepared in advance, cancels listings, hands the answers to this side's own browsing
// requests (list and roots pages and ends) straight to the bridge's handler, and passes every
// other message through the bridge's executor to the bridge's handler. Its answer tells the data channel whether the
// message is delivered; the channel offers a message again until it is. When the work of a
// message it answered "not delivered" finishes with success, it tells its listener, so that the
// channel delivers the message at once instead of when the peer repeats it.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "files/storage/ZVMacFileRequestScheduler.h"
#include "files/storage/ZVMacPreparedFileResponse.h"
#include "files/transfer/ZVMacFileBridge.h"

namespace corvessa {

class ZVMacFileRequestDispatcher {
public:
    using Scheduler = ZVMacFileRequestScheduler<ZVMacScheduledFileResponse>;

    // settings: the program's preset (the host's starts inactive, the controller's active).
    static std::shared_ptr<ZVMacFileRequestDispatcher> create(std::shared_ptr<ZVMacFileBridge> bridge,
                                                              const ZVMacFileRequestSchedulerSettings& settings);

    const std::shared_ptr<ZVMacFileBridge>& bridge() const { return bridge_; }
    const std::shared_ptr<Scheduler>& scheduler() const { return scheduler_; }

    // Told on the executor's worker with the message's whole bytes once its work finished with
    // success and the outcome is recorded: an offer of those bytes from then on is delivered.
    using WorkFinished = std::function<void(ZVByteView message)>;
    void setWorkFinishedListener(WorkFinished listener);
    // For tests and benchmarks: runs on the worker before the file work of each message the
    // executor takes (given the message's bytes), to hold it up as a busy disk would.
    void setBeforeWorkForTesting(std::function<void(ZVByteView message)> hook);

    // One encoded file message from the peer: whether it is delivered.
    bool handleFileData(ZVByteView message);
    // The same for a message already decoded: a large message is not decoded again.
    bool handleFileData(ZVByteView message, const ZVFileMessage& decoded);
    // 2 not refused; 1 refused and every refusal sent (or none due); 0 a refusal was not sent.
    int refuseOnController(const ZVFileMessage& message);
    // Two-phase delivery through the bridge's executor: no on the first offer and while the
    // work runs, yes once it has finished with yes.
    bool deliverToBridge(ZVByteView message, const ZVFileMessage& decoded);

private:
    ZVMacFileRequestDispatcher(std::shared_ptr<ZVMacFileBridge> bridge, const ZVMacFileRequestSchedulerSettings& settings);
    bool submitRequest(const ZVFileMessage& message, ZVByteView bytes);

    struct Listener {
        std::mutex lock;
        WorkFinished finished;
        std::function<void(ZVByteView message)> beforeWork;
        // Messages refused because the executor was full, oldest first: as a work ends and
        // frees its room, the oldest is offered again through the listener (the channel holds
        // it), rather than when the peer repeats it, a whole retry time-out later.
        std::deque<std::shared_ptr<const ZVBytes>> waiting;
        int64_t waitingBytes = 0;
        std::vector<std::shared_ptr<const ZVBytes>> reoffered;  // those being offered again now
    };
    // After an offer: a message the full executor refused (refused) waits, once and within
    // bounds, for a work to end; any other no longer waits.
    void keepWaiting(const std::shared_ptr<const ZVBytes>& message, bool refused);
    void keepWaitingLocked(const std::shared_ptr<const ZVBytes>& message, bool refused);  // lock held
    // Whether the message is a manifest entry of a transfer whose earlier entry waits for room
    // or is being offered again. The listener's lock is held.
    static bool behindEarlierEntry(const Listener& listener, ZVByteView message);

    std::shared_ptr<ZVMacFileBridge> bridge_;
    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
};

// The programs' consumer of one completely received message of the file tag: a message that
// does not decode counts as delivered and is dropped; any other goes to the dispatcher.
bool deliverFileMessage(ZVMacFileRequestDispatcher& dispatcher, ZVByteView message);

}  // namespace corvessa
