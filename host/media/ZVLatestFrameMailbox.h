#pragma once
// Hands captured samples from the capture queue to the encode queue so that only the newest one
// waits: a slow encoder drops frames instead of building a queue. Exactly one drain runs at a
// time: the offer that finds no drain running starts one, and only a take that finds the
// mailbox empty ends it.
#include <mutex>
#include <optional>

namespace corvessa {

template <typename Element>
class ZVLatestFrameMailbox {
public:
    struct Offer {
        bool accepted = false;
        bool replaced = false;
        bool drainStarted = false;
    };

    Offer offer(Element element) {
        Offer result;
        std::optional<Element> old;  // released outside the lock
        std::lock_guard<std::mutex> guard(lock_);
        if (closed_) return result;
        result.accepted = true;
        if (pending_) {
            old = std::move(pending_);
            result.replaced = true;
        }
        pending_ = std::move(element);
        if (!draining_) {
            draining_ = true;
            result.drainStarted = true;
        }
        return result;
    }

    std::optional<Element> take() {
        std::optional<Element> taken;
        std::lock_guard<std::mutex> guard(lock_);
        if (closed_) {
            taken = std::move(pending_);
            pending_.reset();
            draining_ = false;
            return std::nullopt;
        }
        if (pending_) {
            taken = std::move(pending_);
            pending_.reset();
            return taken;
        }
        draining_ = false;
        return std::nullopt;
    }

    void close() {
        std::optional<Element> dropped;
        std::lock_guard<std::mutex> guard(lock_);
        closed_ = true;
        draining_ = false;
        dropped = std::move(pending_);
        pending_.reset();
    }

    bool hasPending() const {
        std::lock_guard<std::mutex> guard(lock_);
        return pending_.has_value();
    }

    bool isClosed() const {
        std::lock_guard<std::mutex> guard(lock_);
        return closed_;
    }

private:
    mutable std::mutex lock_;
    std::optional<Element> pending_;
    bool draining_ = false;
    bool closed_ = false;
};

}  // namespace corvessa
