#include "platform/AudioDeviceWatch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <pulse/context.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include "platform/AudioDevices.h"
#include "platform/PulseAudioThreadedContext.h"

namespace corvessa::platform {

struct AudioDeviceWatch::State : std::enable_shared_from_this<AudioDeviceWatch::State> {
    std::shared_ptr<DispatchQueue> queue;
    std::function<void()> onChange;
    std::atomic<bool> alive{true};
    PulseAudioThreadedContext pulse;

    // Any thread: hands one notice to the owner's queue.
    static void post(const std::shared_ptr<State>& state) {
        std::weak_ptr<State> weak = state;
        state->queue->async([weak] {
            auto self = weak.lock();
            if (self && self->alive) self->onChange();
        });
    }

    void close() {
        alive = false;
        pulse.close([this] {
            if (pulse.context) pa_context_set_subscribe_callback(pulse.context, nullptr, nullptr);
        });
    }
};

namespace {

std::mutex& memoryWatchLock() {
    static std::mutex lock;
    return lock;
}

std::vector<std::weak_ptr<AudioDeviceWatch::State>>& memoryWatches() {
    static std::vector<std::weak_ptr<AudioDeviceWatch::State>> watches;
    return watches;
}

void onContextState(pa_context*, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<AudioDeviceWatch::State*>(userdata)->pulse.loop, 0);
}

void onSubscription(pa_context*, pa_subscription_event_type_t type, uint32_t, void* userdata) {
    auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
    if (kind != PA_SUBSCRIPTION_EVENT_NEW && kind != PA_SUBSCRIPTION_EVENT_REMOVE) return;
    // The owner holds the state until close(), which takes the loop's lock: no callback runs
    // after it, and none can run while the state is going.
    auto* state = static_cast<AudioDeviceWatch::State*>(userdata);
    AudioDeviceWatch::State::post(state->shared_from_this());
}

void onSubscribed(pa_context*, int success, void* userdata) {
    auto* answer = static_cast<std::atomic<int>*>(userdata);
    *answer = success ? 1 : -1;
}

}  // namespace

std::unique_ptr<AudioDeviceWatch> AudioDeviceWatch::start(std::shared_ptr<DispatchQueue> queue,
                                                          std::function<void()> onChange) {
    if (!queue || !onChange) return nullptr;
    auto state = std::make_shared<State>();
    state->queue = std::move(queue);
    state->onChange = std::move(onChange);
    std::unique_ptr<AudioDeviceWatch> watch(new AudioDeviceWatch());
    watch->state_ = state;

    if (auto memory = installedMemoryAudioSystem()) {
        if (!memory->answers) return nullptr;
        std::lock_guard<std::mutex> guard(memoryWatchLock());
        memoryWatches().push_back(state);
        return watch;
    }

    if (!state->pulse.connect("corvessa-device-watch", onContextState, state.get())) {
        state->close();
        return nullptr;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::atomic<int> subscribed{0};
    pa_threaded_mainloop_lock(state->pulse.loop);
    bool ready = state->pulse.waitUntilReadyLocked(deadline);
    pa_operation* operation = nullptr;
    if (ready) {
        pa_context_set_subscribe_callback(state->pulse.context, onSubscription, state.get());
        operation = pa_context_subscribe(
            state->pulse.context, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE),
            onSubscribed, &subscribed);
    }
    if (operation) {
        state->pulse.waitLocked(
            [&] { return PA_CONTEXT_IS_GOOD(pa_context_get_state(state->pulse.context)) ? subscribed.load() : -1; }, 1,
            deadline);
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
        pa_operation_unref(operation);
    }
    pa_threaded_mainloop_unlock(state->pulse.loop);
    if (subscribed != 1) {
        state->close();
        return nullptr;
    }
    return watch;
}

AudioDeviceWatch::~AudioDeviceWatch() {
    if (state_) state_->close();
}

void notifyMemoryAudioDeviceWatches() {
    std::vector<std::shared_ptr<AudioDeviceWatch::State>> alive;
    {
        std::lock_guard<std::mutex> guard(memoryWatchLock());
        auto& watches = memoryWatches();
        watches.erase(std::remove_if(watches.begin(), watches.end(),
                                     [](const auto& weak) {
                                         auto state = weak.lock();
                                         return !state || !state->alive;
                                     }),
                      watches.end());
        for (const auto& weak : watches) {
            if (auto state = weak.lock()) alive.push_back(state);
        }
    }
    for (const auto& state : alive) AudioDeviceWatch::State::post(state);
}

}  // namespace corvessa::platform
