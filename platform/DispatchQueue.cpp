#include "platform/DispatchQueue.h"

#include <algorithm>
#include <future>
#include <pthread.h>
#include <sys/prctl.h>

namespace corvessa::platform {

namespace {
thread_local const DispatchQueue* currentQueue = nullptr;
}

void setCurrentThreadName(const std::string& name) {
    std::string shortName = name.size() > 15 ? name.substr(name.size() - 15) : name;
    pthread_setname_np(pthread_self(), shortName.c_str());
}

void setCurrentThreadTimerSlack(std::chrono::nanoseconds slack) {
    (void)::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(std::max<int64_t>(1, slack.count())), 0, 0, 0);
}

std::shared_ptr<DispatchQueue> DispatchQueue::serial(std::string label) {
    return std::shared_ptr<DispatchQueue>(new DispatchQueue(std::move(label), 1));
}

std::shared_ptr<DispatchQueue> DispatchQueue::concurrent(std::string label, unsigned workers) {
    return std::shared_ptr<DispatchQueue>(new DispatchQueue(std::move(label), workers == 0 ? 1 : workers));
}

DispatchQueue::DispatchQueue(std::string label, unsigned workers) : shared_(std::make_shared<Shared>()) {
    shared_->label = std::move(label);
    for (unsigned i = 0; i < workers; ++i) {
        workers_.emplace_back([shared = shared_, owner = this] { run(shared, owner); });
    }
}

DispatchQueue::~DispatchQueue() { shutdown(); }

void DispatchQueue::shutdown() {
    {
        std::lock_guard<std::mutex> guard(shared_->mutex);
        if (shared_->stopping && workers_.empty()) return;
        shared_->stopping = true;
        shared_->items = {};
    }
    shared_->wake.notify_all();
    for (auto& worker : workers_) {
        if (worker.get_id() == std::this_thread::get_id()) {
            // The last reference went away on our own worker: it finishes the work under way,
            // sees the stop and ends by itself, holding only the shared state.
            worker.detach();
        } else if (worker.joinable()) {
            worker.join();
        }
    }
    workers_.clear();
}

void DispatchQueue::async(Work work) { asyncAfter(std::chrono::nanoseconds(0), std::move(work)); }

void DispatchQueue::asyncAfter(std::chrono::nanoseconds delay, Work work) {
    {
        std::lock_guard<std::mutex> guard(shared_->mutex);
        if (shared_->stopping) return;
        shared_->items.push(Item{Clock::now() + delay, shared_->nextOrder++, std::move(work)});
    }
    shared_->wake.notify_one();
}

void DispatchQueue::sync(const Work& work) {
    if (isCurrent()) {
        work();
        return;
    }
    std::promise<void> done;
    auto future = done.get_future();
    async([&] {
        work();
        done.set_value();
    });
    future.wait();
}

bool DispatchQueue::isCurrent() const { return currentQueue == this; }

void DispatchQueue::run(const std::shared_ptr<Shared>& shared, const DispatchQueue* owner) {
    setCurrentThreadName(shared->label);
    currentQueue = owner;
    std::unique_lock<std::mutex> lock(shared->mutex);
    while (!shared->stopping) {
        if (shared->items.empty()) {
            shared->wake.wait(lock);
            continue;
        }
        auto due = shared->items.top().due;
        if (due > Clock::now()) {
            shared->wake.wait_until(lock, due);
            continue;
        }
        Work work = std::move(const_cast<Item&>(shared->items.top()).work);
        shared->items.pop();
        lock.unlock();
        work();
        work = nullptr;  // Release what the work captured before looking at the queue again.
        lock.lock();
    }
    currentQueue = nullptr;
}

struct DispatchTimer::State {
    std::weak_ptr<DispatchQueue> queue;
    std::chrono::nanoseconds interval;
    std::function<void()> handler;
    std::atomic<bool> cancelled{false};
    DispatchQueue::Clock::time_point due;  // when the next run is due; touched only by the runs
};

DispatchTimer::DispatchTimer(std::shared_ptr<DispatchQueue> queue, std::chrono::nanoseconds interval,
                             std::function<void()> handler, std::chrono::nanoseconds initialDelay)
    : state_(std::make_shared<State>()) {
    state_->queue = queue;
    state_->interval = interval;
    state_->handler = std::move(handler);
    const auto delay = initialDelay.count() < 0 ? interval : initialDelay;
    state_->due = DispatchQueue::Clock::now() + delay;
    schedule(state_, delay);
}

DispatchTimer::~DispatchTimer() { cancel(); }

void DispatchTimer::cancel() { state_->cancelled = true; }

bool DispatchTimer::cancelled() const { return state_->cancelled; }

void DispatchTimer::schedule(const std::shared_ptr<State>& state, std::chrono::nanoseconds delay) {
    auto queue = state->queue.lock();
    if (!queue) return;
    queue->asyncAfter(delay, [state] {
        if (state->cancelled) return;
        state->handler();
        if (state->cancelled) return;
        // Keep the cadence: the next run is due one interval after this one was due, so a run
        // that started late does not push back the ones after it. More than a whole interval
        // behind, the schedule starts again from now rather than catching up in a burst.
        const auto now = DispatchQueue::Clock::now();
        state->due += state->interval;
        if (state->due + state->interval < now) state->due = now;
        schedule(state, std::max(std::chrono::nanoseconds(0),
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(state->due - now)));
    });
}

}  // namespace corvessa::platform
