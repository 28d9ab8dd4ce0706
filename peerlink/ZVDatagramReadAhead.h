#pragma once
// The receive path's read-ahead: one recvmmsg fills up to 16 slots, and the receive calls that
// follow take them one by one, each datagram passing every check on its own.
#include <array>
#include <cstddef>
#include <cstdint>

#include <sys/socket.h>

#include "peerlink/ZVDatagramFormat.h"

namespace corvessa {

struct ZVDatagramReadAhead {
    static constexpr size_t kSlots = 16;
    static constexpr size_t kControlBytes = 256;

    std::array<std::array<uint8_t, kMaxDatagramBytes>, kSlots> buffers{};
    std::array<sockaddr_storage, kSlots> names{};
    alignas(cmsghdr) std::array<std::array<uint8_t, kControlBytes>, kSlots> controls{};
    std::array<iovec, kSlots> io{};
    std::array<mmsghdr, kSlots> headers{};
    size_t count = 0;      // slots filled by the last read
    size_t next = 0;       // the next slot to hand up
    int descriptor = -1;   // the socket they came from

    bool pending() const { return next < count; }
    void clear() { count = next = 0; }

    // Prepares every slot for a read.
    void arm() {
        for (size_t i = 0; i < kSlots; ++i) {
            io[i] = iovec{buffers[i].data(), buffers[i].size()};
            msghdr& message = headers[i].msg_hdr;
            message = msghdr{};
            message.msg_name = &names[i];
            message.msg_namelen = sizeof names[i];
            message.msg_iov = &io[i];
            message.msg_iovlen = 1;
            message.msg_control = controls[i].data();
            message.msg_controllen = kControlBytes;
            headers[i].msg_len = 0;
        }
    }
};

}  // namespace corvessa
