#pragma once
// The receive path's read-ahead: one recvmmsg fills up to 16 slots, and the receive calls that
// follow take the datagrams one by one, each passing every check on its own. On a socket with
// UDP_GRO a slot may hold several datagrams the kernel kept together (a sender's segmentation-
// offload run, or a run the network card coalesced): all of the slot's datagrams but the last
// are of the size the kernel reports for its segments, and they are cut apart and handed up one
// by one as if each had been read alone.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include "peerlink/ZVDatagramFormat.h"

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace corvessa {

struct ZVDatagramReadAhead {
    static constexpr size_t kSlots = 16;
    static constexpr size_t kControlBytes = 256;
    // The largest message a read can return: a whole coalesced run (at most 64 KiB of UDP data).
    static constexpr size_t kSlotBytes = 65536;

    // Slots are reserved without being written, so memory is only used as far as reads reach.
    std::unique_ptr<uint8_t[]> buffers{new uint8_t[kSlots * kSlotBytes]};
    std::array<sockaddr_storage, kSlots> names{};
    alignas(cmsghdr) std::array<std::array<uint8_t, kControlBytes>, kSlots> controls{};
    std::array<iovec, kSlots> io{};
    std::array<mmsghdr, kSlots> headers{};
    size_t count = 0;         // slots filled by the last read
    size_t next = 0;          // the slot the next datagram comes from
    size_t offset = 0;        // where in that slot the next datagram starts
    int descriptor = -1;      // the socket they came from
    size_t touched = kSlots;  // slots a read may have changed since they were last prepared
    size_t wanted = 1;        // slots the next read asks for
    size_t loneReads = 0;     // single datagrams read alone in a row

    bool pending() const { return next < count; }
    void clear() { count = next = offset = 0; }
    uint8_t* slot(size_t index) { return buffers.get() + index * kSlotBytes; }

    // Prepares the slots for a read. The kernel writes back the lengths and flags of the slots
    // it fills, so only those (and the one it tried last) need preparing again.
    void arm() {
        for (size_t i = 0; i < touched; ++i) {
            io[i] = iovec{slot(i), kSlotBytes};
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

    // Records what a read returned (the count, or 0 or less when it failed). A read that took
    // all it asked for asks for twice as many next time; one that emptied the socket asks for as
    // many as it got, so datagrams that come one at a time cost no second look at an empty queue.
    // A single read cannot tell whether more wait: a coalesced run says so, and otherwise every
    // fourth lone datagram in a row the next read asks for two again.
    void filled(int result) {
        const size_t got = size_t(result > 0 ? result : 0);
        touched = std::min(kSlots, std::max(touched, got + 1));
        offset = 0;
        if (wanted == 1 && got == 1) {
            const bool coalesced = segmentSize(0) < headers[0].msg_len;
            if (coalesced || ++loneReads >= 4) {
                wanted = 2;
                loneReads = 0;
            }
            return;
        }
        loneReads = 0;
        wanted = got >= wanted ? std::min(kSlots, 2 * wanted) : std::max<size_t>(1, got);
    }

    // The size of the datagrams in a slot: the kernel's segment size when it kept several
    // together, else the whole message.
    size_t segmentSize(size_t index) const {
        const msghdr& message = headers[index].msg_hdr;
        const size_t length = headers[index].msg_len;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&message), c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                int segment = 0;
                std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
                return segment > 0 ? std::min(size_t(segment), length) : length;
            }
        }
        return length;
    }

    // The next datagram: its slot, start and length; moves past it.
    struct Datagram {
        size_t slot;
        const uint8_t* bytes;
        size_t length;
    };
    Datagram take() {
        const size_t index = next;
        const size_t length = headers[index].msg_len;
        const size_t segment = segmentSize(index);
        const size_t start = offset;
        const size_t size = segment == 0 ? 0 : std::min(segment, length - start);
        offset += size;
        if (size == 0 || offset >= length) {
            ++next;
            offset = 0;
        }
        return Datagram{index, slot(index) + start, size};
    }
};

}  // namespace corvessa
