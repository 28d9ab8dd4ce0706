#pragma once
// A question another thread (an X drop target's) puts to the main queue: it waits for the answer,
// but gives up once `closing` is set, since teardown stops that thread from the main queue.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include "platform/DispatchQueue.h"

namespace corvessa {

template <class Answer, class Question>
Answer askMainQueue(platform::DispatchQueue& queue, const std::atomic<bool>& closing, Question question) {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto result = answer->get_future();
    queue.async([answer, question = std::move(question)] { answer->set_value(question()); });
    while (!closing.load()) {
        if (result.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) return result.get();
    }
    return Answer();
}

}  // namespace corvessa
