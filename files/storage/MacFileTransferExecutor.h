#pragma once
// Runs a file bridge's transfer work items on the concurrent "com.corvessa.file-transfer" queue
// and ends them in order on shutdown: no new items, a barrier once the running ones finished,
// then a completion. Only the lifecycle is here; the transfer steps arrive with the file
// transfer engine.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/DispatchQueue.h"

namespace corvessa {

class MacFileTransferExecutor : public std::enable_shared_from_this<MacFileTransferExecutor> {
public:
    using Work = std::function<void()>;

    static std::shared_ptr<MacFileTransferExecutor> create(unsigned workers = 2, size_t itemLimit = 64);

    // False when the executor is inactive or full.
    bool submit(Work work);
    bool active() const;
    void activate();
    void deactivate();
    size_t pendingCount() const;

    // Deactivates; once nothing submitted earlier is pending or running, runs barrier and then,
    // on a utility queue, completion. Only the first call acts.
    void shutdown(Work barrier, Work completion);

private:
    MacFileTransferExecutor(unsigned workers, size_t itemLimit);
    void finishOne();
    void maybeFinishShutdown(std::unique_lock<std::mutex>& lock);

    const size_t itemLimit_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::shared_ptr<platform::DispatchQueue> completionQueue_;
    mutable std::mutex lock_;
    bool active_ = true;
    bool shuttingDown_ = false;
    bool shutdownFinished_ = false;
    size_t pending_ = 0;
    Work barrier_;
    Work completion_;
};

}  // namespace corvessa
