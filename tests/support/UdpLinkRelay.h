#pragma once
// A UDP relay that behaves like an ordinary network path between two real programs: each
// datagram is dropped at random, and the rest are held for a one-way delay (plus jitter) before
// they go on, in the order they came. Datagrams from the first client that writes to the relay
// go to the target; datagrams from the target go back to that client. One thread does the work;
// its sockets live in the network namespace of the thread that made the relay.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace corvessa::testing {

struct LinkImpairment {
    double loss = 0.0;        // chance a datagram is dropped, each direction
    uint32_t delayMs = 0;     // one-way delay, each direction
    uint32_t jitterMs = 0;    // uniform extra delay in [0, jitter]; never reorders
    uint64_t seed = 1;
};

class UdpLinkRelay {
public:
    // Listens on listenAddress (IPv4 text, any port) and forwards to targetAddress:targetPort.
    // Throws std::runtime_error when the socket cannot be made.
    UdpLinkRelay(const std::string& listenAddress, const std::string& targetAddress, uint16_t targetPort,
                 LinkImpairment impairment);
    ~UdpLinkRelay();
    UdpLinkRelay(const UdpLinkRelay&) = delete;
    UdpLinkRelay& operator=(const UdpLinkRelay&) = delete;

    uint16_t port() const { return port_; }
    // The chance a datagram is dropped from now on, both ways.
    void setLoss(double loss) { loss_ = loss; }
    uint64_t forwarded() const { return forwarded_; }
    uint64_t dropped() const { return dropped_; }

private:
    void run();

    int fd_ = -1;
    uint16_t port_ = 0;
    uint32_t targetAddress_ = 0;  // network order
    uint16_t targetPort_ = 0;
    LinkImpairment impairment_;
    std::atomic<double> loss_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> forwarded_{0}, dropped_{0};
    std::thread thread_;
};

}  // namespace corvessa::testing
