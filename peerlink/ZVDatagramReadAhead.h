#pragma once
// The receive path's read-ahead: one recvmmsg fills up to 16 slots, and the receive calls that
// follow take them one by one, each datagram passing every check on its own.
#include <algorithm>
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
    size_t touched = kSlots;  // slots a read may have changed since they were last prepared

    bool pending() const { return next < count; }
    void clear() { count = next = 0; }

    // Prepares the slots for a read. The kernel writes back the lengths and flags of the slots
    // it fills, so only those (and the one it tried last) need preparing again.
    void arm() {
        for (size_t i = 0; i < touched; ++i) {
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
        touched = 0;
    }

    // Records what a read returned (the count, or 0 or less when it failed).
    void filled(int result) { touched = std::min(kSlots, size_t(result > 0 ? result : 0) + 1); }
};

}  // namespace corvessa
