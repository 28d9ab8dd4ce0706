#pragma once
// Small synchronisation helpers for driving the file work pools from tests: gates that hold work
// until released, and a log whose entries can be waited for.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvessa::testing {

inline constexpr std::chrono::seconds kPatience{30};

// Holds every waiter until opened.
class Gate {
public:
    void open() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> guard(mutex_);
        changed_.wait(guard, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Entries in the order they were written, from any thread.
class EventLog {
public:
    void add(std::string entry) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            entries_.push_back(std::move(entry));
        }
        changed_.notify_all();
    }
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return entries_;
    }
    bool contains(const std::string& entry) const {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
    }
    size_t count(const std::string& entry) const {
        std::lock_guard<std::mutex> guard(mutex_);
        return size_t(std::count(entries_.begin(), entries_.end(), entry));
    }
    // Waits until the entry was written (at least `times` times).
    bool waitFor(const std::string& entry, size_t times = 1) {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, kPatience, [&] {
            return size_t(std::count(entries_.begin(), entries_.end(), entry)) >= times;
        });
    }
    // Position of the first such entry, or -1.
    long indexOf(const std::string& entry) const {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = std::find(entries_.begin(), entries_.end(), entry);
        return found == entries_.end() ? -1 : long(found - entries_.begin());
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

// For state that nothing signals (counters inside a pool): checks it again until it holds.
inline bool eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace corvessa::testing
