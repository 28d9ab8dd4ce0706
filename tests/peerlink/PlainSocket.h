#pragma once
// A plain IPv4 UDP socket on 127.0.0.1: a stranger, a fake peer, or a probe target for the
// transport's tests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "common/Bytes.h"

namespace corvessa::testing {

struct PlainSocket {
    int fd = -1;
    uint16_t port = 0;
    PlainSocket() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~PlainSocket() { ::close(fd); }
    PlainSocket(const PlainSocket&) = delete;
    PlainSocket& operator=(const PlainSocket&) = delete;
    void sendTo(uint16_t target, ZVByteView bytes) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(target);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
                  ssize_t(bytes.size()));
    }
    // Every caller expects a datagram: the wait only bounds a failing test.
    std::optional<ZVBytes> receive(int timeoutMs = 5000) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
        ZVBytes buffer(4096);
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) return std::nullopt;
        buffer.resize(size_t(n));
        return buffer;
    }
};

}  // namespace corvessa::testing
