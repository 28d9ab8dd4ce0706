#pragma once
// The plain means of the link's work, for the raw baselines: AES-256-GCM on one OpenSSL context
// per thread (key set once, only the nonce per datagram), the link's 20-byte header as the
// additional data, UDP segmentation offload on send, recvmmsg or UDP_GRO on receive. Nothing of
// the product's own code is used here.
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace rawudp {

constexpr size_t kHeaderBytes = 20;
constexpr size_t kTagBytes = 16;
constexpr size_t kPayloadBytes = 1152;
constexpr size_t kDatagramBytes = kHeaderBytes + kPayloadBytes + kTagBytes;  // 1188
// As many full datagrams as one segmentation-offload send carries (its total stays under 64 KiB).
constexpr size_t kSegmentsPerSend = 65507 / kDatagramBytes;  // 55

inline std::array<uint8_t, 32> benchKey() {
    std::array<uint8_t, 32> key;
    key.fill(9);
    return key;
}

// The nonce of a datagram: its number (the sender is the only one using this key here).
inline void nonceOf(uint64_t number, uint8_t nonce[12]) {
    std::memset(nonce, 0, 12);
    std::memcpy(nonce + 4, &number, 8);
}

class Sealer {
public:
    Sealer() {
        auto key = benchKey();
        context_ = EVP_CIPHER_CTX_new();
        if (!context_ || EVP_EncryptInit_ex(context_, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1)
            throw std::runtime_error("AES-GCM");
    }
    ~Sealer() { EVP_CIPHER_CTX_free(context_); }
    Sealer(const Sealer&) = delete;
    Sealer& operator=(const Sealer&) = delete;

    // Header (number and length), sealed payload and tag into `out`; returns the datagram's size.
    size_t seal(uint64_t number, const uint8_t* payload, size_t length, uint8_t* out) {
        std::memset(out, 0, kHeaderBytes);
        std::memcpy(out, &number, 8);
        uint16_t n = uint16_t(length);
        std::memcpy(out + 8, &n, 2);
        uint8_t nonce[12];
        nonceOf(number, nonce);
        int written = 0;
        EVP_EncryptInit_ex(context_, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(context_, nullptr, &written, out, int(kHeaderBytes));
        EVP_EncryptUpdate(context_, out + kHeaderBytes, &written, payload, int(length));
        EVP_EncryptFinal_ex(context_, out + kHeaderBytes + length, &written);
        EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_GCM_GET_TAG, int(kTagBytes), out + kHeaderBytes + length);
        return kHeaderBytes + length + kTagBytes;
    }

private:
    EVP_CIPHER_CTX* context_ = nullptr;
};

class Opener {
public:
    Opener() {
        auto key = benchKey();
        context_ = EVP_CIPHER_CTX_new();
        if (!context_ || EVP_DecryptInit_ex(context_, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1)
            throw std::runtime_error("AES-GCM");
    }
    ~Opener() { EVP_CIPHER_CTX_free(context_); }
    Opener(const Opener&) = delete;
    Opener& operator=(const Opener&) = delete;

    // Checks one datagram: its length against its header, its number beyond the last one taken
    // (the simplest replay rule; a lost datagram leaves a gap), and its tag. Returns the payload
    // length opened into `out`, or 0 when refused.
    size_t open(const uint8_t* datagram, size_t size, uint8_t* out) {
        if (size < kHeaderBytes + kTagBytes) return 0;
        uint64_t number = 0;
        uint16_t length = 0;
        std::memcpy(&number, datagram, 8);
        std::memcpy(&length, datagram + 8, 2);
        if (size != kHeaderBytes + length + kTagBytes || (opened_ && number <= highest_)) return 0;
        uint8_t nonce[12];
        nonceOf(number, nonce);
        int written = 0;
        EVP_DecryptInit_ex(context_, nullptr, nullptr, nullptr, nonce);
        EVP_DecryptUpdate(context_, nullptr, &written, datagram, int(kHeaderBytes));
        EVP_DecryptUpdate(context_, out, &written, datagram + kHeaderBytes, int(length));
        EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_GCM_SET_TAG, int(kTagBytes),
                            const_cast<uint8_t*>(datagram + kHeaderBytes + length));
        if (EVP_DecryptFinal_ex(context_, out + written, &written) != 1) return 0;
        highest_ = number;
        opened_ = true;
        return length;
    }

private:
    EVP_CIPHER_CTX* context_ = nullptr;
    uint64_t highest_ = 0;
    bool opened_ = false;
};

// A loopback IPv4 socket with the buffers the link asks for (262144 bytes each way).
inline int openSocket(int receiveTimeoutMs) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int bufferBytes = 262144;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    timeval timeout{};
    timeout.tv_usec = receiveTimeoutMs * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

inline sockaddr_in addressOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

// One segmentation-offload send of `count` datagrams of `segment` bytes each (the last may be
// shorter), laid out back to back in `bytes`.
inline bool sendSegmented(int fd, const sockaddr_in& to, const uint8_t* bytes, size_t total, uint16_t segment) {
    iovec io{const_cast<uint8_t*>(bytes), total};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in*>(&to);
    message.msg_namelen = sizeof to;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    if (total > segment) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
    }
    return ::sendmsg(fd, &message, 0) == ssize_t(total);
}

// Reads one UDP_GRO message into `buffer` (64 KiB): its bytes and the size of its segments.
inline ssize_t receiveCoalesced(int fd, uint8_t* buffer, size_t capacity, uint16_t& segment) {
    iovec io{buffer, capacity};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &message, 0);
    segment = n > 0 ? uint16_t(n) : 0;
    if (n <= 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            segment = uint16_t(size);
        }
    }
    return n;
}

inline void enableGro(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
}

// The raw one-at-a-time loop: seal one datagram, sendto, recvfrom on the other socket, open it,
// all in the calling thread. The limit of a transport that sends and receives one at a time.
class SealedLoop {
public:
    SealedLoop() : sender_(openSocket(100)), receiver_(openSocket(100)), to_(addressOf(receiver_)) {}
    ~SealedLoop() {
        ::close(sender_);
        ::close(receiver_);
    }
    SealedLoop(const SealedLoop&) = delete;
    SealedLoop& operator=(const SealedLoop&) = delete;

    // One round trip of `payload`; false when the datagram did not arrive or did not open.
    bool roundTrip(const uint8_t* payload, size_t length) {
        size_t size = sealer_.seal(number_++, payload, length, datagram_);
        ::sendto(sender_, datagram_, size, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t n =
            ::recvfrom(receiver_, arrived_, sizeof arrived_, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        return n > 0 && opener_.open(arrived_, size_t(n), opened_) != 0;
    }
    const uint8_t* opened() const { return opened_; }

private:
    int sender_, receiver_;
    sockaddr_in to_;
    Sealer sealer_;
    Opener opener_;
    uint64_t number_ = 1;
    uint8_t datagram_[kDatagramBytes], arrived_[kDatagramBytes], opened_[kPayloadBytes];
};

// The far end of the video benchmarks: a socket with UDP_GRO that a thread empties as fast as
// the kernel allows, counting the bytes of every datagram that reached it. Made this fast so
// that the sender, not the drain, is what the video benchmarks measure.
class GroDrain {
public:
    GroDrain() : fd_(openSocket(20)) {
        enableGro(fd_);
        // Room for a scheduling hiccup of the draining thread (the kernel caps it at rmem_max).
        int bufferBytes = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
        thread_ = std::thread([this] {
            std::vector<uint8_t> buffer(65536);
            while (running_.load(std::memory_order_relaxed)) {
                uint16_t segment = 0;
                ssize_t n = receiveCoalesced(fd_, buffer.data(), buffer.size(), segment);
                if (n > 0) {
                    delivered_.fetch_add(uint64_t(n), std::memory_order_relaxed);
                    datagrams_.fetch_add((uint64_t(n) + segment - 1) / segment, std::memory_order_relaxed);
                }
            }
        });
    }
    ~GroDrain() {
        running_ = false;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return ntohs(addressOf(fd_).sin_port); }
    sockaddr_in address() const { return addressOf(fd_); }
    // Waits until nothing more arrived for 20 ms, then gives the bytes delivered so far.
    uint64_t settledBytes() {
        uint64_t last = ~uint64_t(0);
        while (delivered_.load() != last) {
            last = delivered_.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return last;
    }
    uint64_t datagrams() const { return datagrams_.load(); }

private:
    int fd_;
    std::atomic<bool> running_{true};
    std::atomic<uint64_t> delivered_{0};
    std::atomic<uint64_t> datagrams_{0};
    std::thread thread_;
};

}  // namespace rawudp
