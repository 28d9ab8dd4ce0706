#pragma once
// Labelled dispatch queues on std::thread: serial (one worker) or concurrent (several), with
// delayed work and repeating timers. Work queued here must hold its object weakly.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace corvessa::platform {

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
public:
    using Work = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    // label: the queue's name; the worker threads carry its last 15 characters.
    static std::shared_ptr<DispatchQueue> serial(std::string label);
    static std::shared_ptr<DispatchQueue> concurrent(std::string label, unsigned workers = 4);

    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const { return shared_->label; }

    void async(Work work);
    void asyncAfter(std::chrono::nanoseconds delay, Work work);
    // Runs work on the queue and waits for it; runs it inline when called from this queue.
    void sync(const Work& work);
    // True when the calling thread is one of this queue's workers.
    bool isCurrent() const;
    // Stops taking work, drops what is pending and joins the workers (not from a worker).
    void shutdown();

private:
    DispatchQueue(std::string label, unsigned workers);

    struct Item {
        Clock::time_point due;
        uint64_t order;
        Work work;
    };
    struct Later {
        bool operator()(const Item& a, const Item& b) const {
            return a.due != b.due ? a.due > b.due : a.order > b.order;
        }
    };
    // What the workers use lives apart from the queue object, so a worker that drops the last
    // reference to its own queue can still finish safely after the object is gone.
    struct Shared {
        std::string label;
        std::mutex mutex;
        std::condition_variable wake;
        std::priority_queue<Item, std::vector<Item>, Later> items;
        uint64_t nextOrder = 0;
        bool stopping = false;
    };
    static void run(const std::shared_ptr<Shared>& shared, const DispatchQueue* owner);

    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> workers_;
};

// A repeating timer whose handler runs on a queue. Cancelling (or destroying) the timer stops
// further runs; a run already under way finishes.
class DispatchTimer {
public:
    DispatchTimer(std::shared_ptr<DispatchQueue> queue, std::chrono::nanoseconds interval,
                  std::function<void()> handler, std::chrono::nanoseconds initialDelay = std::chrono::nanoseconds(-1));
    ~DispatchTimer();
    DispatchTimer(const DispatchTimer&) = delete;
    DispatchTimer& operator=(const DispatchTimer&) = delete;

    void cancel();
    bool cancelled() const;

private:
    struct State;
    static void schedule(const std::shared_ptr<State>& state, std::chrono::nanoseconds delay);
    std::shared_ptr<State> state_;
};

// Names the calling thread (Linux keeps 15 characters).
void setCurrentThreadName(const std::string& name);
// How late the kernel may end the calling thread's timed waits to group wake-ups (50 us unless
// set); a thread that keeps a schedule of sub-millisecond waits asks for 1 ns.
void setCurrentThreadTimerSlack(std::chrono::nanoseconds slack);

}  // namespace corvessa::platform
