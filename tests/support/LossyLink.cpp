#include "LossyLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

namespace corvessa::testing {

LossyLink::LossyLink(LossOptions options) : options_(options), random_(options.seed) {}

void LossyLink::setReceiverA(Receiver receiver) {
    std::lock_guard<std::mutex> guard(mutex_);
    receiverA_ = std::move(receiver);
}

void LossyLink::setReceiverB(Receiver receiver) {
    std::lock_guard<std::mutex> guard(mutex_);
    receiverB_ = std::move(receiver);
}

void LossyLink::enqueue(bool toB, uint8_t type, ZVByteView payload) {
    if (broken_) throw ZVWireError::socketFailure("lossy link broken");
    std::lock_guard<std::mutex> guard(mutex_);
    ++counters_.sent;
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    if (chance(random_) < options_.loss) {
        ++counters_.dropped;
        return;
    }
    Item item{toB, type, ZVBytes(payload.begin(), payload.end())};
    int copies = chance(random_) < options_.duplicate ? 2 : 1;
    if (copies == 2) ++counters_.duplicated;
    for (int i = 0; i < copies; ++i) {
        if (!queue_.empty() && chance(random_) < options_.reorder) {
            // Put it somewhere before the newest items: it overtakes them.
            std::uniform_int_distribution<size_t> at(0, queue_.size() - 1);
            queue_.insert(queue_.begin() + std::ptrdiff_t(at(random_)), item);
        } else {
            queue_.push_back(item);
        }
    }
}

size_t LossyLink::deliverQueued() {
    std::deque<Item> batch;
    Receiver toA, toB;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        batch.swap(queue_);
        toA = receiverA_;
        toB = receiverB_;
        counters_.delivered += batch.size();
    }
    for (auto& item : batch) {
        auto& receiver = item.toB ? toB : toA;
        if (receiver) receiver(item.type, std::move(item.payload));
    }
    return batch.size();
}

size_t LossyLink::deliverUntilQuiet(int maxRounds) {
    size_t total = 0;
    for (int i = 0; i < maxRounds; ++i) {
        size_t n = deliverQueued();
        total += n;
        if (n == 0) break;
    }
    return total;
}

size_t LossyLink::queued() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return queue_.size();
}

LossyLink::Counters LossyLink::counters() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return counters_;
}

LossyUdpRelay::LossyUdpRelay(uint16_t targetPort, LossOptions options)
    : targetPort_(targetPort), options_(options), loss_(options.loss) {
    fd_ = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd_ < 0) throw std::runtime_error("relay socket");
    int off = 0;
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    // Room for a keyframe burst and more while a loaded machine keeps the relay's thread waiting:
    // the relay must lose only what it is told to.
    int size = 8 << 20;
    for (int option : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
        if (setsockopt(fd_, SOL_SOCKET, option, &size, sizeof(size)) != 0) {
            setsockopt(fd_, SOL_SOCKET, option == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF, &size, sizeof(size));
        }
    }
    sockaddr_in6 bindAddress{};
    bindAddress.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &bindAddress.sin6_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&bindAddress), sizeof(bindAddress)) != 0) {
        ::close(fd_);
        throw std::runtime_error("relay bind");
    }
    socklen_t length = sizeof(bindAddress);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&bindAddress), &length);
    port_ = ntohs(bindAddress.sin6_port);
    thread_ = std::thread([this] { run(); });
}

LossyUdpRelay::~LossyUdpRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
}

void LossyUdpRelay::run() {
    std::mt19937_64 random(options_.seed);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(targetPort_);
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &target.sin6_addr);
    std::optional<sockaddr_in6> client;
    struct Held { std::vector<uint8_t> bytes; sockaddr_in6 to; };
    std::optional<Held> held;
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_in6 from{};
        socklen_t length = sizeof(from);
        ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) continue;
        bool fromTarget = from.sin6_port == target.sin6_port &&
                          memcmp(&from.sin6_addr, &target.sin6_addr, 16) == 0;
        if (!fromTarget && !client) client = from;
        if (!fromTarget && (from.sin6_port != client->sin6_port)) continue;
        if (fromTarget && !client) continue;
        sockaddr_in6 to = fromTarget ? *client : target;
        if (chance(random) < loss_.load()) {
            ++dropped_;
            continue;
        }
        std::vector<uint8_t> bytes(buffer.begin(), buffer.begin() + n);
        if (!held && chance(random) < options_.reorder) {
            held = Held{std::move(bytes), to};
            continue;
        }
        int copies = chance(random) < options_.duplicate ? 2 : 1;
        for (int i = 0; i < copies; ++i)
            ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        ++forwarded_;
        if (held) {
            ::sendto(fd_, held->bytes.data(), held->bytes.size(), 0, reinterpret_cast<sockaddr*>(&held->to), sizeof(held->to));
            ++forwarded_;
            held.reset();
        }
    }
}

}  // namespace corvessa::testing
