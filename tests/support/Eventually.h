#pragma once
// Waits for an outcome rather than for a length of time: the condition is polled until it holds
// or the (generous) patience runs out, so a loaded machine only makes the test slower.
#include <chrono>
#include <thread>

namespace corvessa::testing {

template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds within = std::chrono::seconds(30),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace corvessa::testing
