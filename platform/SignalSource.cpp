#include "platform/SignalSource.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <atomic>
#include <map>
#include <vector>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace corvessa::platform {

namespace {

struct Registration {
    int signal;
    std::weak_ptr<DispatchQueue> queue;
    std::function<void()> handler;
};

struct Registry {
    std::mutex mutex;
    std::map<uint64_t, Registration> sources;
    uint64_t nextID = 1;
    int pipeRead = -1;
    int pipeWrite = -1;
};

Registry& registry() {
    static Registry* instance = new Registry();  // lives for the process: the watcher uses it
    return *instance;
}

std::atomic<int> pipeWriteFd{-1};

void onSignal(int signal) {
    int saved = errno;
    int fd = pipeWriteFd.load();
    if (fd >= 0) {
        unsigned char byte = static_cast<unsigned char>(signal);
        ssize_t written = write(fd, &byte, 1);
        (void)written;
    }
    errno = saved;
}

void watch(int readFd) {
    setCurrentThreadName("signal-watcher");
    while (true) {
        unsigned char byte;
        ssize_t count = read(readFd, &byte, 1);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::function<void()>>> due;
        {
            auto& r = registry();
            std::lock_guard<std::mutex> guard(r.mutex);
            for (auto& [id, registration] : r.sources) {
                if (registration.signal != byte) continue;
                if (auto queue = registration.queue.lock()) due.emplace_back(queue, registration.handler);
            }
        }
        for (auto& [queue, handler] : due) queue->async(handler);
    }
}

bool ensureWatcher() {
    auto& r = registry();
    if (r.pipeRead >= 0) return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    r.pipeRead = fds[0];
    r.pipeWrite = fds[1];
    // A full pipe drops further signals rather than blocking inside the handler.
    fcntl(r.pipeWrite, F_SETFL, O_NONBLOCK);
    pipeWriteFd.store(r.pipeWrite);
    std::thread(watch, r.pipeRead).detach();
    return true;
}

}  // namespace

std::unique_ptr<SignalSource> SignalSource::make(int signal, std::shared_ptr<DispatchQueue> queue,
                                                 std::function<void()> handler) {
    auto& r = registry();
    uint64_t id;
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        if (!ensureWatcher()) return nullptr;
        id = r.nextID++;
        r.sources[id] = Registration{signal, queue, std::move(handler)};
    }
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
    return std::unique_ptr<SignalSource>(new SignalSource(signal, id));
}

SignalSource::~SignalSource() { cancel(); }

void SignalSource::cancel() {
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    // The handler stays installed: a late signal finds no source and is dropped, rather than
    // killing a process that is already shutting down in order.
    r.sources.erase(id_);
}

}  // namespace corvessa::platform
