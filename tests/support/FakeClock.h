#pragma once
// A clock that tests move by hand; pass `fn()` where a component takes a clock function.
#include <atomic>
#include <cstdint>
#include <functional>

namespace corvessa::testing {

class FakeClock {
public:
    explicit FakeClock(uint64_t start = 1000) : now_(start) {}
    uint64_t now() const { return now_; }
    void advance(uint64_t delta) { now_ += delta; }
    void set(uint64_t value) { now_ = value; }
    std::function<uint64_t()> fn() const { return [this] { return now_.load(); }; }

private:
    std::atomic<uint64_t> now_;
};

}  // namespace corvessa::testing
