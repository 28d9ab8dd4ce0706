#pragma once
// Termination signals as queue work: the signal handler only writes the signal number to a pipe;
// a watcher thread reads it and runs each source's handler on that source's queue.
#include <functional>
#include <memory>

#include "platform/DispatchQueue.h"

namespace corvessa::platform {

class SignalSource {
public:
    // Installs a handler for the signal (its default action no longer applies) and runs handler
    // on the queue each time it arrives, until the source is cancelled or destroyed.
    static std::unique_ptr<SignalSource> make(int signal, std::shared_ptr<DispatchQueue> queue,
                                              std::function<void()> handler);
    ~SignalSource();
    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;

    void cancel();
    int signal() const { return signal_; }

private:
    SignalSource(int signal, uint64_t id) : signal_(signal), id_(id) {}
    int signal_;
    uint64_t id_;
};

}  // namespace corvessa::platform
