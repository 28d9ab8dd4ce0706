#pragma once
// A plain IPv4 UDP socket on 127.0.0.1: a stranger, a fake peer, or a probe target for the
// transport's tests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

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
    // The datagrams as one segmentation-offload message (all of one size but the last, which may
    // be shorter), as a batching sender's run leaves: a receiver with UDP_GRO gets it as one.
    void sendSegmented(uint16_t target, const std::vector<ZVBytes>& datagrams) const {
        ZVBytes joined;
        for (const auto& d : datagrams) joined.insert(joined.end(), d.begin(), d.end());
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(target);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        iovec io{joined.data(), joined.size()};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
        msghdr message{};
        message.msg_name = &a;
        message.msg_namelen = sizeof a;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_UDP;
        header->cmsg_type = 103;  // UDP_SEGMENT
        header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t segment = uint16_t(datagrams.front().size());
        std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
        ASSERT_EQ(::sendmsg(fd, &message, 0), ssize_t(joined.size()));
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
