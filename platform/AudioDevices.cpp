#include "platform/AudioDevices.h"

#include <chrono>
#include <memory>
#include <mutex>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

namespace corvessa::platform {

namespace {

std::mutex& backingLock() {
    static std::mutex lock;
    return lock;
}

AudioDeviceBacking& backing() {
    static AudioDeviceBacking installed;
    return installed;
}

// One listing pass: what the callbacks fill in and how many answers are still due.
struct Query {
    AudioDeviceList list;
    std::vector<AudioDevice> sources;
    int pending = 0;
    bool failed = false;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* query = static_cast<Query*>(userdata);
    if (info) {
        if (info->default_sink_name) query->list.defaultOutputUID = info->default_sink_name;
        if (info->default_source_name) query->list.defaultInputUID = info->default_source_name;
    } else {
        query->failed = true;
    }
    --query->pending;
}

void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* query = static_cast<Query*>(userdata);
    if (eol != 0) {
        if (eol < 0) query->failed = true;
        --query->pending;
        return;
    }
    if (!info) return;
    AudioDevice device;
    device.index = info->index;
    device.uid = info->name ? info->name : "";
    device.name = info->description ? info->description : "";
    device.outputChannels = info->channel_map.channels;
    query->list.devices.push_back(std::move(device));
}

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<Query*>(userdata);
    if (eol != 0) {
        if (eol < 0) query->failed = true;
        --query->pending;
        return;
    }
    if (!info) return;
    AudioDevice device;
    device.index = info->index;
    device.uid = info->name ? info->name : "";
    device.name = info->description ? info->description : "";
    device.inputChannels = info->channel_map.channels;
    device.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    query->sources.push_back(std::move(device));
}

struct MainloopDeleter {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
struct ContextDeleter {
    void operator()(pa_context* context) const {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};

std::optional<AudioDeviceList> listFromSoundServer() {
    using namespace std::chrono;
    // A server that hangs must not hang the caller: the whole pass has one deadline.
    const auto deadline = steady_clock::now() + seconds(3);
    std::unique_ptr<pa_mainloop, MainloopDeleter> loop(pa_mainloop_new());
    if (!loop) return std::nullopt;
    std::unique_ptr<pa_context, ContextDeleter> context(
        pa_context_new(pa_mainloop_get_api(loop.get()), "corvessa-device-list"));
    if (!context) return std::nullopt;
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return std::nullopt;

    auto iterateUntil = [&](auto done) {
        while (!done()) {
            auto remaining = duration_cast<microseconds>(deadline - steady_clock::now()).count();
            if (remaining <= 0) return false;
            if (pa_mainloop_prepare(loop.get(), int(remaining)) < 0) return false;
            if (pa_mainloop_poll(loop.get()) < 0) return false;
            if (pa_mainloop_dispatch(loop.get()) < 0) return false;
        }
        return true;
    };

    bool ready = iterateUntil([&] {
        pa_context_state_t state = pa_context_get_state(context.get());
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!ready || pa_context_get_state(context.get()) != PA_CONTEXT_READY) return std::nullopt;

    Query query;
    pa_operation* operations[3] = {
        pa_context_get_server_info(context.get(), onServerInfo, &query),
        pa_context_get_sink_info_list(context.get(), onSinkInfo, &query),
        pa_context_get_source_info_list(context.get(), onSourceInfo, &query),
    };
    for (pa_operation* operation : operations) {
        if (operation) {
            ++query.pending;
        } else {
            query.failed = true;
        }
    }
    bool finished = iterateUntil([&] {
        return query.pending == 0 || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context.get()));
    });
    for (pa_operation* operation : operations) {
        if (!operation) continue;
        // Operations still running when the deadline passed must not call back into query.
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
        pa_operation_unref(operation);
    }
    if (!finished || query.pending != 0 || query.failed) return std::nullopt;
    for (auto& source : query.sources) query.list.devices.push_back(std::move(source));
    return std::move(query.list);
}

}  // namespace

std::optional<AudioDeviceList> listAudioDevices() {
    AudioDeviceBacking installed;
    {
        std::lock_guard<std::mutex> guard(backingLock());
        installed = backing();
    }
    if (installed) return installed();
    return listFromSoundServer();
}

void setAudioDeviceBackingForTesting(AudioDeviceBacking replacement) {
    std::lock_guard<std::mutex> guard(backingLock());
    backing() = std::move(replacement);
}

}  // namespace corvessa::platform
