#pragma once
// One expensive object built in the background, used from any thread without a lock held during
// the use, and disposed of exactly once after every running use has finished (the controller's
// audio player lives in one so that building the audio engine never holds up the main thread).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/DispatchQueue.h"

namespace corvessa {

template <typename V>
class ZVDeferredResource : public std::enable_shared_from_this<ZVDeferredResource<V>> {
public:
    using Value = std::shared_ptr<V>;
    using Create = std::function<Value()>;
    using Dispose = std::function<void(const Value&)>;
    using Ready = std::function<void(const Value&)>;

    static std::shared_ptr<ZVDeferredResource> make(std::string label) {
        return std::shared_ptr<ZVDeferredResource>(new ZVDeferredResource(std::move(label)));
    }

    // Schedules the creation on the resource's queue; ignored while starting or ready and after
    // a stop. Returns at once.
    void start(Create create, Dispose dispose, Ready ready) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (stopped_ || starting_ || value_) return;
            starting_ = true;
            disposer_ = dispose;
        }
        std::weak_ptr<ZVDeferredResource> weak = this->shared_from_this();
        queue_->async([weak, create = std::move(create), dispose = std::move(dispose), ready = std::move(ready)] {
            Value created = create();
            auto self = weak.lock();
            if (!self) {
                if (created && dispose) dispose(created);
                return;
            }
            self->finishCreation(std::move(created), dispose, ready);
        });
    }

    // Runs body with the value when there is one; counted as a use, so a stop waits for it.
    // Returns whether the body ran.
    bool withValue(const std::function<void(V&)>& body) {
        Value value;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!value_) return false;
            value = value_;
            ++activeUses_;
        }
        body(*value);
        endUse();
        return true;
    }

    // Takes the value out, waits for running uses, then disposes of it outside the lock. A second
    // stop does nothing; the resource never holds a value again.
    void stop() {
        Value value;
        Dispose disposer;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (stopped_) return;
            stopped_ = true;
            value = std::move(value_);
            value_.reset();
            finished_.wait(lock, [this] { return activeUses_ <= 0; });
            disposer = std::move(disposer_);
            disposer_ = nullptr;
        }
        if (value && disposer) disposer(value);
    }

    bool hasValue() {
        std::lock_guard<std::mutex> guard(mutex_);
        return value_ != nullptr;
    }

    ~ZVDeferredResource() {
        if (queue_->isCurrent()) {
            // The last reference went away inside our own creation step: the queue cannot join
            // its own worker, so another thread lets it go once that step has returned.
            std::thread([queue = std::move(queue_)]() mutable { queue.reset(); }).detach();
        } else {
            queue_->shutdown();
        }
    }

private:
    explicit ZVDeferredResource(std::string label) : queue_(platform::DispatchQueue::serial(std::move(label))) {}

    void finishCreation(Value created, const Dispose& dispose, const Ready& ready) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            starting_ = false;
            if (stopped_) {
                lock.unlock();
                if (created && dispose) dispose(created);
                return;
            }
            if (!created) return;
            value_ = created;
            ++activeUses_;
        }
        if (ready) ready(created);
        endUse();
    }

    void endUse() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            --activeUses_;
        }
        finished_.notify_all();
    }

    std::shared_ptr<platform::DispatchQueue> queue_;
    std::mutex mutex_;
    std::condition_variable finished_;
    Value value_;
    bool starting_ = false;
    bool stopped_ = false;
    int64_t activeUses_ = 0;
    Dispose disposer_;
};

}  // namespace corvessa
