#pragma once
// A PulseAudio context on a threaded main loop of its own, as the player and the device watch
// keep one open: connecting without ever spawning a server, waiting for it under the loop's lock,
// and closing it again.
#include <chrono>
#include <functional>

#include <pulse/context.h>
#include <pulse/thread-mainloop.h>

namespace corvessa::platform {

struct PulseAudioThreadedContext {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;

    // Creates the loop and the context, connects to the server and starts the loop; the context's
    // state changes go to onState with userdata. False on failure, with what was made left for
    // close().
    bool connect(const char* clientName, pa_context_notify_cb_t onState, void* userdata);
    // With the loop locked: polls state (ready, -1 for failure, anything else to wait) until it
    // answers ready or the deadline passes.
    bool waitLocked(const std::function<int()>& state, int ready, std::chrono::steady_clock::time_point deadline);
    // With the loop locked: waits until the context is ready.
    bool waitUntilReadyLocked(std::chrono::steady_clock::time_point deadline);
    // Disconnects and frees everything; beforeDisconnect runs first with the loop locked (to let
    // go of streams and callbacks that use the context).
    void close(const std::function<void()>& beforeDisconnect = {});
};

}  // namespace corvessa::platform
