#include "peerlink/ZVDatagramSocket.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "peerlink/ZVEndpointText.h"
#include "peerlink/ZVWireError.h"

namespace corvessa {

void closeDescriptor(int descriptor) {
    if (descriptor >= 0) ::close(descriptor);
}

ZVOpenedSocket openDatagramSocket(uint16_t port, int receiveTimeoutMs, const std::string& bindAddress) {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) throw ZVWireError::socketFailure("socket");
    auto fail = [fd](ZVWireError error) -> ZVWireError {
        ::close(fd);
        return error;
    };
    int off = 0, on = 1;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) throw fail(ZVWireError::socketFailure("dual stack"));
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0)
        throw fail(ZVWireError::socketFailure("receive packet info"));
    int bufferBytes = 262144;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    timeval timeout{};
    timeout.tv_sec = receiveTimeoutMs / 1000;
    timeout.tv_usec = (receiveTimeoutMs % 1000) * 1000;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_any;
    if (!bindAddress.empty() && bindAddress != "auto") {
        if (auto v4 = parseIPv4Endpoint(bindAddress, 1)) {
            uint8_t* bytes = address.sin6_addr.s6_addr;
            bytes[10] = 0xFF;
            bytes[11] = 0xFF;
            std::memcpy(bytes + 12, &v4->address, 4);
        } else if (bindAddress == "0.0.0.0") {
            // The IPv4 "any" address keeps the dual-stack "any" address.
        } else if (auto v6 = parseIPv6Endpoint(bindAddress, port > 1 ? port : 1)) {
            std::memcpy(address.sin6_addr.s6_addr, v6->address.data(), 16);
        } else {
            throw fail(ZVWireError::resolveFailure(bindAddress));
        }
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw fail(ZVWireError::socketFailure("bind"));
    sockaddr_in6 bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) throw fail(ZVWireError::socketFailure("getsockname"));
    return ZVOpenedSocket{fd, ntohs(bound.sin6_port)};
}

std::optional<int> sendDatagramBytes(ZVByteView bytes, int descriptor, int flags,
                                     const std::array<uint8_t, 16>* source, const ZVUDPAddress& destination) {
    ssize_t sent;
    if (!source) {
        sent = ::sendto(descriptor, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&destination.raw), sizeof(sockaddr_in6));
    } else {
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
        iovec io{const_cast<uint8_t*>(bytes.data()), bytes.size()};
        msghdr message{};
        sockaddr_in6 to = destination.raw;
        message.msg_name = &to;
        message.msg_namelen = sizeof to;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IPV6;
        header->cmsg_type = IPV6_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo info{};
        std::memcpy(info.ipi6_addr.s6_addr, source->data(), 16);
        info.ipi6_ifindex = 0;
        std::memcpy(CMSG_DATA(header), &info, sizeof info);
        sent = ::sendmsg(descriptor, &message, flags | MSG_NOSIGNAL);
    }
    if (sent == ssize_t(bytes.size())) return std::nullopt;
    return sent < 0 ? errno : EMSGSIZE;
}

}  // namespace corvessa
