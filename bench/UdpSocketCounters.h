#pragma once
// What the kernel says about one of this process's UDP sockets, found by its bound port: the
// receive buffer it granted (getsockopt SO_RCVBUF, on the socket's descriptor) and the datagrams
// it dropped for want of room (the drops column of /proc/net/udp or udp6). For benchmarks that
// need to say which buffer limit a burst ran into.
#include <cstdint>
#include <optional>

struct UdpSocketCounters {
    uint64_t inode = 0;
    int receiveBufferBytes = 0;  // as getsockopt reports it (the kernel doubles the request)
    uint64_t drops = 0;
    int descriptor = -1;  // this process's descriptor of the socket

    static std::optional<UdpSocketCounters> forPort(uint16_t port);
    // net.core.rmem_max: the largest receive buffer an unprivileged request is granted (halved).
    static int receiveBufferLimit();
};
