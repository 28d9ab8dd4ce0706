#include "platform/PulseAudioThreadedContext.h"

#include <thread>

namespace corvessa::platform {

bool PulseAudioThreadedContext::connect(const char* clientName, pa_context_notify_cb_t onState, void* userdata) {
    loop = pa_threaded_mainloop_new();
    if (!loop) return false;
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), clientName);
    if (!context) return false;
    pa_context_set_state_callback(context, onState, userdata);
    return pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
           pa_threaded_mainloop_start(loop) >= 0;
}

bool PulseAudioThreadedContext::waitLocked(const std::function<int()>& state, int ready,
                                           std::chrono::steady_clock::time_point deadline) {
    while (true) {
        int now = state();
        if (now == ready) return true;
        if (now < 0 || std::chrono::steady_clock::now() >= deadline) return false;
        pa_threaded_mainloop_unlock(loop);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pa_threaded_mainloop_lock(loop);
    }
}

bool PulseAudioThreadedContext::waitUntilReadyLocked(std::chrono::steady_clock::time_point deadline) {
    return waitLocked(
        [this] {
            auto state = pa_context_get_state(context);
            return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED ? -1 : int(state);
        },
        int(PA_CONTEXT_READY), deadline);
}

void PulseAudioThreadedContext::close(const std::function<void()>& beforeDisconnect) {
    if (!loop) return;
    pa_threaded_mainloop_lock(loop);
    if (beforeDisconnect) beforeDisconnect();
    if (context) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
    loop = nullptr;
}

}  // namespace corvessa::platform
