#include "peerlink/ZVDatagramBatch.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace corvessa {

namespace {

struct Message {
    size_t first = 0;  // index of the first datagram
    size_t count = 0;  // datagrams in this message
    bool segmented = false;
};

// Errors by which a kernel or device says it cannot segment; anything else is the send's own.
bool refusesSegmentation(int error) {
    return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP || error == ENOTSUP;
}

}  // namespace

ZVDatagramBatchResult sendDatagramBatch(std::span<const ZVByteView> datagrams, int descriptor,
                                        const ZVUDPAddress& destination, std::atomic<bool>& segmentOffload) {
    ZVDatagramBatchResult result;
    if (datagrams.size() > kMaxDatagramBatch) datagrams = datagrams.first(kMaxDatagramBatch);
    if (datagrams.empty()) return result;

    std::array<iovec, kMaxDatagramBatch> io;
    std::array<Message, kMaxDatagramBatch> plan;
    std::array<mmsghdr, kMaxDatagramBatch> headers;
    alignas(cmsghdr) uint8_t control[kMaxDatagramBatch][CMSG_SPACE(sizeof(uint16_t))];
    sockaddr_in6 to = destination.raw;

    size_t next = 0;  // first datagram not yet written
    while (next < datagrams.size()) {
        // Plan the messages for what is left: with offload, a run of equal sizes (the last
        // datagram of a run may be shorter) is one message.
        const bool offload = segmentOffload.load(std::memory_order_relaxed);
        size_t messages = 0;
        for (size_t i = next; i < datagrams.size();) {
            size_t end = i + 1;
            if (offload) {
                while (end < datagrams.size() && datagrams[end].size() == datagrams[i].size()) ++end;
                if (end < datagrams.size() && datagrams[end].size() < datagrams[i].size()) ++end;
            }
            plan[messages++] = Message{i, end - i, end - i > 1};
            i = end;
        }
        size_t vectors = 0;  // io entries used by this plan
        for (size_t m = 0; m < messages; ++m) {
            msghdr& message = headers[m].msg_hdr;
            message = msghdr{};
            headers[m].msg_len = 0;
            message.msg_name = &to;
            message.msg_namelen = sizeof to;
            // Datagrams that lie back to back in memory go as one piece: the kernel's copy from
            // user memory costs per piece, and a run in pieces of one datagram each takes about
            // twice as long to send as the same run in one.
            const size_t firstVector = vectors;
            for (size_t i = plan[m].first; i < plan[m].first + plan[m].count; ++i) {
                uint8_t* start = const_cast<uint8_t*>(datagrams[i].data());
                iovec* last = vectors > firstVector ? &io[vectors - 1] : nullptr;
                if (last && static_cast<uint8_t*>(last->iov_base) + last->iov_len == start) {
                    last->iov_len += datagrams[i].size();
                } else {
                    io[vectors++] = iovec{start, datagrams[i].size()};
                }
            }
            message.msg_iov = io.data() + firstVector;
            message.msg_iovlen = vectors - firstVector;
            if (plan[m].segmented) {
                std::memset(control[m], 0, sizeof control[m]);
                message.msg_control = control[m];
                message.msg_controllen = sizeof control[m];
                cmsghdr* header = CMSG_FIRSTHDR(&message);
                header->cmsg_level = SOL_UDP;
                header->cmsg_type = UDP_SEGMENT;
                header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                uint16_t segment = uint16_t(datagrams[plan[m].first].size());
                std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
            }
        }

        size_t done = 0;  // messages of this plan written
        while (done < messages) {
            int count = ::sendmmsg(descriptor, headers.data() + done, unsigned(messages - done), MSG_NOSIGNAL);
            if (count < 0) {
                int error = errno;
                if (error == EINTR) continue;
                if (plan[done].segmented && refusesSegmentation(error)) {
                    // Remembered for the transport's lifetime; the rest is planned again unsegmented.
                    segmentOffload.store(false, std::memory_order_relaxed);
                    break;
                }
                result.error = error;
                return result;
            }
            if (count == 0) {
                result.error = EAGAIN;
                return result;
            }
            for (int m = 0; m < count; ++m) {
                const Message& sent = plan[done + size_t(m)];
                size_t expected = 0;
                for (size_t i = 0; i < sent.count; ++i) expected += datagrams[sent.first + i].size();
                if (headers[done + size_t(m)].msg_len != expected) {
                    result.error = EMSGSIZE;
                    return result;
                }
                next = sent.first + sent.count;
                result.sent = next;
            }
            done += size_t(count);
        }
    }
    return result;
}

}  // namespace corvessa
