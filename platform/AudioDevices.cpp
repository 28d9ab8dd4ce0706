#include "platform/AudioDevices.h"

#include <chrono>
#include <memory>
#include <mutex>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include "platform/AudioDeviceWatch.h"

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

std::weak_ptr<MemoryAudioSystem>& memorySystem() {
    static std::weak_ptr<MemoryAudioSystem> installed;
    return installed;
}

AudioSampleFormat sampleFormatOf(pa_sample_format_t format) {
    switch (format) {
        case PA_SAMPLE_U8: return AudioSampleFormat::unsigned8;
        case PA_SAMPLE_S16LE: return AudioSampleFormat::signed16;
        case PA_SAMPLE_S32LE: return AudioSampleFormat::signed32;
        case PA_SAMPLE_FLOAT32LE: return AudioSampleFormat::float32;
        default: return AudioSampleFormat::other;
    }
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

// What sinks and sources have alike; none at the end of the list, which the query counts.
template <typename Info>
std::optional<AudioDevice> listedDevice(Query& query, const Info* info, int eol) {
    if (eol != 0) {
        if (eol < 0) query.failed = true;
        --query.pending;
        return std::nullopt;
    }
    if (!info) return std::nullopt;
    AudioDevice device;
    device.index = info->index;
    device.uid = info->name ? info->name : "";
    device.name = info->description ? info->description : "";
    device.sampleRate = info->sample_spec.rate;
    device.sampleFormat = sampleFormatOf(info->sample_spec.format);
    return device;
}

void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* query = static_cast<Query*>(userdata);
    auto device = listedDevice(*query, info, eol);
    if (!device) return;
    device->outputChannels = info->channel_map.channels;
    query->list.devices.push_back(std::move(*device));
}

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<Query*>(userdata);
    auto device = listedDevice(*query, info, eol);
    if (!device) return;
    device->inputChannels = info->channel_map.channels;
    device->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    query->sources.push_back(std::move(*device));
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

// One short conversation with the sound server on a main loop of its own. A server that hangs
// must not hang the caller: the whole conversation has one deadline.
class ServerSession {
public:
    ServerSession() : deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(3)) {}

    bool connect(const char* clientName) {
        loop_.reset(pa_mainloop_new());
        if (!loop_) return false;
        context_.reset(pa_context_new(pa_mainloop_get_api(loop_.get()), clientName));
        if (!context_) return false;
        if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        bool ready = iterateUntil([&] {
            pa_context_state_t state = pa_context_get_state(context_.get());
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        return ready && pa_context_get_state(context_.get()) == PA_CONTEXT_READY;
    }

    // Runs the loop until done() holds or the connection breaks; false at the deadline.
    template <typename Done>
    bool iterateUntil(Done done) {
        using namespace std::chrono;
        while (!done()) {
            if (context_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) return false;
            auto remaining = duration_cast<microseconds>(deadline_ - steady_clock::now()).count();
            if (remaining <= 0) return false;
            if (pa_mainloop_prepare(loop_.get(), int(remaining)) < 0) return false;
            if (pa_mainloop_poll(loop_.get()) < 0) return false;
            if (pa_mainloop_dispatch(loop_.get()) < 0) return false;
        }
        return true;
    }

    pa_context* context() const { return context_.get(); }

private:
    std::chrono::steady_clock::time_point deadline_;
    std::unique_ptr<pa_mainloop, MainloopDeleter> loop_;
    std::unique_ptr<pa_context, ContextDeleter> context_;
};

// Operations still running when the deadline passed must not call back into the caller's state.
void finishOperation(pa_operation* operation) {
    if (!operation) return;
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
}

std::optional<AudioDeviceList> listFromSoundServer() {
    ServerSession session;
    if (!session.connect("corvessa-device-list")) return std::nullopt;
    Query query;
    pa_operation* operations[3] = {
        pa_context_get_server_info(session.context(), onServerInfo, &query),
        pa_context_get_sink_info_list(session.context(), onSinkInfo, &query),
        pa_context_get_source_info_list(session.context(), onSourceInfo, &query),
    };
    for (pa_operation* operation : operations) {
        if (operation) {
            ++query.pending;
        } else {
            query.failed = true;
        }
    }
    bool finished = session.iterateUntil([&] { return query.pending == 0; });
    for (pa_operation* operation : operations) finishOperation(operation);
    if (!finished || query.pending != 0 || query.failed) return std::nullopt;
    for (auto& source : query.sources) query.list.devices.push_back(std::move(source));
    return std::move(query.list);
}

struct Confirmation {
    bool answered = false;
    bool succeeded = false;
};

void onSuccess(pa_context*, int success, void* userdata) {
    auto* confirmation = static_cast<Confirmation*>(userdata);
    confirmation->answered = true;
    confirmation->succeeded = success != 0;
}

bool setDefaultSourceOnSoundServer(const std::string& uid) {
    ServerSession session;
    if (!session.connect("corvessa-default-input")) return false;
    Confirmation confirmation;
    pa_operation* operation = pa_context_set_default_source(session.context(), uid.c_str(), onSuccess, &confirmation);
    if (!operation) return false;
    bool finished = session.iterateUntil([&] { return confirmation.answered; });
    finishOperation(operation);
    return finished && confirmation.succeeded;
}

}  // namespace

std::optional<AudioDeviceList> listAudioDevices() {
    AudioDeviceBacking installed;
    std::shared_ptr<MemoryAudioSystem> memory;
    {
        std::lock_guard<std::mutex> guard(backingLock());
        installed = backing();
        memory = memorySystem().lock();
    }
    if (memory) return memory->listForProgram();
    if (installed) return installed();
    return listFromSoundServer();
}

bool setDefaultInputDevice(const std::string& uid) {
    if (auto memory = installedMemoryAudioSystem()) return memory->setDefaultForProgram(uid);
    // The server takes any name and only later finds it missing: ask for a listed source only.
    auto list = listFromSoundServer();
    if (!list) return false;
    bool listed = false;
    for (const auto& device : list->devices) listed = listed || (device.isSource() && device.uid == uid);
    return listed && setDefaultSourceOnSoundServer(uid);
}

void setAudioDeviceBackingForTesting(AudioDeviceBacking replacement) {
    std::lock_guard<std::mutex> guard(backingLock());
    backing() = std::move(replacement);
}

std::shared_ptr<MemoryAudioSystem> installedMemoryAudioSystem() {
    std::lock_guard<std::mutex> guard(backingLock());
    return memorySystem().lock();
}

// --- in-memory sound system ----------------------------------------------------------------

std::shared_ptr<MemoryAudioSystem> MemoryAudioSystem::install(AudioDeviceList list) {
    std::shared_ptr<MemoryAudioSystem> system(new MemoryAudioSystem());
    system->list_ = std::move(list);
    std::lock_guard<std::mutex> guard(backingLock());
    memorySystem() = system;
    return system;
}

MemoryAudioSystem::~MemoryAudioSystem() {
    std::lock_guard<std::mutex> guard(backingLock());
    // The weak reference is already expired; a later system may have replaced it.
    if (memorySystem().expired()) memorySystem().reset();
}

AudioDeviceList MemoryAudioSystem::list() const {
    std::lock_guard<std::mutex> guard(lock_);
    return list_;
}

void MemoryAudioSystem::setList(AudioDeviceList list) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        list_ = std::move(list);
    }
    notifyMemoryAudioDeviceWatches();
}

void MemoryAudioSystem::setDefaultInput(const std::string& uid) {
    std::lock_guard<std::mutex> guard(lock_);
    list_.defaultInputUID = uid;
}

std::string MemoryAudioSystem::defaultInput() const {
    std::lock_guard<std::mutex> guard(lock_);
    return list_.defaultInputUID;
}

std::optional<AudioDeviceList> MemoryAudioSystem::listForProgram() const {
    if (!answers) return std::nullopt;
    return list();
}

bool MemoryAudioSystem::setDefaultForProgram(const std::string& uid) {
    ++defaultChangeRequests;
    if (!answers || refusesDefaultChanges) return false;
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& device : list_.devices) {
        if (device.isSource() && device.uid == uid) {
            list_.defaultInputUID = uid;
            return true;
        }
    }
    return false;
}

}  // namespace corvessa::platform
