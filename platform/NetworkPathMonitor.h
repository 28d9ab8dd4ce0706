#pragma once
// Network path updates: one update when monitoring starts, then one whenever the kernel reports a
// change of links, addresses or routes. The system monitor reads an rtnetlink socket on a thread
// of its own; the manual monitor is driven by tests.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace corvessa::platform {

class NetworkPathMonitor {
public:
    using Handler = std::function<void()>;

    virtual ~NetworkPathMonitor() = default;
    // Delivers updates to the handler, the first one at once. Calling it twice does nothing.
    virtual void start(Handler handler) = 0;
    // No update is delivered once this returns (except one already running on the caller's thread).
    virtual void cancel() = 0;

    // The kernel's monitor; its socket is opened in the caller's network namespace by start().
    // threadLabel names the reader thread (its last 15 characters). Throws std::system_error
    // when the routing socket cannot be opened.
    static std::shared_ptr<NetworkPathMonitor> system(std::string threadLabel);
};

// In-memory backing: updates happen when the test calls deliverUpdate().
class ManualNetworkPathMonitor final : public NetworkPathMonitor {
public:
    void start(Handler handler) override;
    void cancel() override;
    void deliverUpdate();
    bool started() const;

private:
    mutable std::mutex mutex_;
    Handler handler_;
    bool started_ = false;
    bool cancelled_ = false;
};

}  // namespace corvessa::platform
