#pragma once
// A seeded, repeatable lossy link for tests: drops, duplicates and reorders datagrams.
//  - LossyLink joins two channel endpoints in process (each end is a ZVDatagramSender).
//  - LossyUdpRelay sits between two real transports on loopback and forwards their UDP
//    datagrams both ways through the same kind of loss.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "common/Bytes.h"
#include "peerlink/ZVDatagramSender.h"

namespace corvessa::testing {

struct LossOptions {
    double loss = 0.0;       // chance a datagram is dropped
    double duplicate = 0.0;  // chance a delivered datagram is delivered twice
    double reorder = 0.0;    // chance a datagram is held back behind later ones
    uint64_t seed = 1;
};

class LossyLink {
public:
    using Receiver = std::function<void(uint8_t type, ZVBytes payload)>;

    explicit LossyLink(LossOptions options);

    // What end A sends arrives at B's receiver, and the other way round.
    ZVDatagramSender& endA() { return a_; }
    ZVDatagramSender& endB() { return b_; }
    void setReceiverA(Receiver receiver);
    void setReceiverB(Receiver receiver);

    // Delivers everything queued so far (in the link's shuffled order); datagrams sent by the
    // receivers meanwhile wait for the next call. Returns the number delivered.
    size_t deliverQueued();
    // Delivers until nothing is queued or maxRounds passes were made.
    size_t deliverUntilQuiet(int maxRounds = 1000);
    size_t queued() const;

    // While set, every send throws ZVWireError::socketFailure (a link that refuses datagrams).
    void setBroken(bool broken) { broken_ = broken; }

    struct Counters { uint64_t sent = 0, dropped = 0, duplicated = 0, delivered = 0; };
    Counters counters() const;

private:
    struct Item { bool toB; uint8_t type; ZVBytes payload; };
    class End : public ZVDatagramSender {
    public:
        End(LossyLink& link, bool toB) : link_(link), toB_(toB) {}
        void sendApplicationDatagram(uint8_t type, ZVByteView payload) override { link_.enqueue(toB_, type, payload); }
    private:
        LossyLink& link_;
        bool toB_;
    };

    void enqueue(bool toB, uint8_t type, ZVByteView payload);

    LossOptions options_;
    mutable std::mutex mutex_;
    std::mt19937_64 random_;
    std::deque<Item> queue_;
    Receiver receiverA_, receiverB_;
    Counters counters_;
    std::atomic<bool> broken_{false};
    End a_{*this, true};
    End b_{*this, false};
};

// A UDP relay on 127.0.0.1: datagrams from the first client that writes to it go to `target`,
// and datagrams from `target` go back to that client. Loss and reordering as in LossOptions;
// reordering holds a datagram back until the next one has passed.
class LossyUdpRelay {
public:
    LossyUdpRelay(uint16_t targetPort, LossOptions options);
    ~LossyUdpRelay();
    uint16_t port() const { return port_; }
    // The chance a datagram is dropped from now on, in both directions.
    void setLoss(double loss) { loss_ = loss; }
    uint64_t forwarded() const { return forwarded_; }
    uint64_t dropped() const { return dropped_; }

private:
    void run();
    int fd_ = -1;
    uint16_t port_ = 0;
    uint16_t targetPort_;
    LossOptions options_;
    std::atomic<double> loss_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> forwarded_{0}, dropped_{0};
    std::thread thread_;
};

}  // namespace corvessa::testing
