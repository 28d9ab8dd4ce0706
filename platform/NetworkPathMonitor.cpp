#include "platform/NetworkPathMonitor.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/DispatchQueue.h"

namespace corvessa::platform {

namespace {

// What the reader thread uses; shared so that a monitor released from inside its own handler
// leaves the thread something valid to finish with.
struct ReaderState {
    std::atomic<bool> stop{false};
    int socket = -1;
    int wake = -1;
    ~ReaderState() {
        if (socket >= 0) ::close(socket);
        if (wake >= 0) ::close(wake);
    }
};

void readChanges(const std::shared_ptr<ReaderState>& state, const std::string& label,
                 const NetworkPathMonitor::Handler& handler) {
    setCurrentThreadName(label);
    if (!state->stop.load()) handler();  // the initial update
    alignas(nlmsghdr) char buffer[16384];
    while (!state->stop.load()) {
        pollfd fds[2] = {{state->socket, POLLIN, 0}, {state->wake, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (state->stop.load() || (fds[1].revents & POLLIN)) return;
        // Everything queued now is one change, seen by the handler once.
        bool changed = false;
        while (true) {
            ssize_t n = ::recv(state->socket, buffer, sizeof buffer, 0);
            if (n < 0) {
                // ENOBUFS: messages were lost, which is itself a change.
                if (errno == ENOBUFS) changed = true;
                if (errno == EINTR || errno == ENOBUFS) continue;
                break;
            }
            int remaining = int(n);
            // NLMSG_OK spelled out: the macro compares the unsigned length with a signed one.
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer);
                 remaining >= int(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
                 header->nlmsg_len <= unsigned(remaining);
                 header = NLMSG_NEXT(header, remaining)) {
                if (header->nlmsg_type != NLMSG_NOOP && header->nlmsg_type != NLMSG_ERROR &&
                    header->nlmsg_type != NLMSG_DONE)
                    changed = true;
            }
        }
        if (changed && !state->stop.load()) handler();
    }
}

class RoutingSocketMonitor final : public NetworkPathMonitor {
public:
    explicit RoutingSocketMonitor(std::string label) : label_(std::move(label)) {}
    ~RoutingSocketMonitor() override { cancel(); }

    void start(Handler handler) override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (started_ || cancelled_) return;
        auto state = std::make_shared<ReaderState>();
        state->socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (state->socket < 0) throw std::system_error(errno, std::generic_category(), "netlink socket");
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (::bind(state->socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw std::system_error(errno, std::generic_category(), "netlink bind");
        state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (state->wake < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        started_ = true;
        state_ = state;
        thread_ = std::thread([state, label = label_, handler = std::move(handler)] { readChanges(state, label, handler); });
    }

    void cancel() override {
        std::thread thread;
        std::shared_ptr<ReaderState> state;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (cancelled_) return;
            cancelled_ = true;
            thread = std::move(thread_);
            state = std::move(state_);
        }
        if (!state) return;
        state->stop.store(true);
        uint64_t one = 1;
        (void)!::write(state->wake, &one, sizeof one);
        if (!thread.joinable()) return;
        if (thread.get_id() == std::this_thread::get_id()) {
            // Cancelled from inside the handler: the thread ends once the handler returns.
            thread.detach();
        } else {
            thread.join();
        }
    }

private:
    const std::string label_;
    std::mutex mutex_;
    std::thread thread_;
    std::shared_ptr<ReaderState> state_;
    bool started_ = false;
    bool cancelled_ = false;
};

}  // namespace

std::shared_ptr<NetworkPathMonitor> NetworkPathMonitor::system(std::string threadLabel) {
    return std::make_shared<RoutingSocketMonitor>(std::move(threadLabel));
}

void ManualNetworkPathMonitor::start(Handler handler) {
    Handler first;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (started_ || cancelled_) return;
        started_ = true;
        handler_ = std::move(handler);
        first = handler_;
    }
    first();
}

void ManualNetworkPathMonitor::cancel() {
    std::lock_guard<std::mutex> guard(mutex_);
    cancelled_ = true;
    handler_ = nullptr;
}

void ManualNetworkPathMonitor::deliverUpdate() {
    Handler handler;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        handler = handler_;
    }
    if (handler) handler();
}

bool ManualNetworkPathMonitor::started() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return started_;
}

}  // namespace corvessa::platform
