#include "support/UdpLinkRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

namespace corvessa::testing {

namespace {

using Clock = std::chrono::steady_clock;

struct Held {
    Clock::time_point due;
    sockaddr_in to;
    std::vector<uint8_t> bytes;
};

bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

UdpLinkRelay::UdpLinkRelay(const std::string& listenAddress, const std::string& targetAddress, uint16_t targetPort,
                           LinkImpairment impairment)
    : targetPort_(targetPort), impairment_(impairment), loss_(impairment.loss) {
    in_addr target{};
    if (inet_pton(AF_INET, targetAddress.c_str(), &target) != 1) throw std::runtime_error("relay target address");
    targetAddress_ = target.s_addr;
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) throw std::runtime_error("relay socket");
    // Room for a keyframe burst and more: the relay must lose only what it is told to.
    int size = 8 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0) {
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    }
    sockaddr_in bindAddress{};
    bindAddress.sin_family = AF_INET;
    if (inet_pton(AF_INET, listenAddress.c_str(), &bindAddress.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&bindAddress), sizeof(bindAddress)) != 0) {
        ::close(fd_);
        throw std::runtime_error("relay bind");
    }
    socklen_t length = sizeof(bindAddress);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&bindAddress), &length);
    port_ = ntohs(bindAddress.sin_port);
    thread_ = std::thread([this] { run(); });
}

UdpLinkRelay::~UdpLinkRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
}

void UdpLinkRelay::run() {
    std::mt19937_64 random(impairment_.seed);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::uniform_int_distribution<uint32_t> jitter(0, impairment_.jitterMs * 1000);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(targetPort_);
    target.sin_addr.s_addr = targetAddress_;
    std::optional<sockaddr_in> client;
    // One queue per direction, each in due order (a later datagram is never due earlier).
    std::deque<Held> toTarget, toClient;
    std::vector<uint8_t> buffer(65536);

    auto sendDue = [&](std::deque<Held>& queue, Clock::time_point now) {
        while (!queue.empty() && queue.front().due <= now) {
            auto& item = queue.front();
            ::sendto(fd_, item.bytes.data(), item.bytes.size(), 0, reinterpret_cast<sockaddr*>(&item.to),
                     sizeof(item.to));
            ++forwarded_;
            queue.pop_front();
        }
    };
    while (!stop_) {
        auto now = Clock::now();
        sendDue(toTarget, now);
        sendDue(toClient, now);
        int waitMs = 20;
        for (auto* queue : {&toTarget, &toClient}) {
            if (queue->empty()) continue;
            auto until = std::chrono::duration_cast<std::chrono::microseconds>(queue->front().due - now).count();
            waitMs = std::min<int>(waitMs, int(std::max<int64_t>(0, (until + 999) / 1000)));
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) continue;
        // Everything waiting now, so that a burst is taken in one go.
        while (true) {
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                   &length);
            if (n < 0) break;
            bool fromTarget = sameEndpoint(from, target);
            if (!fromTarget && !client) client = from;
            if (!fromTarget && !sameEndpoint(from, *client)) continue;
            if (fromTarget && !client) continue;
            if (chance(random) < loss_.load()) {
                ++dropped_;
                continue;
            }
            auto& queue = fromTarget ? toClient : toTarget;
            auto due = Clock::now() + std::chrono::milliseconds(impairment_.delayMs) +
                       std::chrono::microseconds(impairment_.jitterMs ? jitter(random) : 0);
            if (!queue.empty()) due = std::max(due, queue.back().due);
            queue.push_back(Held{due, fromTarget ? *client : target, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
        }
    }
}

}  // namespace corvessa::testing
