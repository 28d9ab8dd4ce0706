#pragma once
// A native IPv6 sibling path beside the transport's primary path: its own source address and
// socket, send numbers, replay window, proof and measurements.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "peerlink/ZVMediaPathQuality.h"
#include "peerlink/ZVNativePathConfig.h"
#include "peerlink/ZVNativePathProof.h"
#include "peerlink/ZVPeerEndpoint.h"
#include "peerlink/ZVReplayWindow.h"
#include "peerlink/ZVSendSequence.h"

namespace corvessa {

// A socket shared by the siblings that send from it; closed with the last of them when owned.
struct ZVNativeSourceSocket {
    int descriptor = -1;
    bool owns = false;
    ZVNativeSourceSocket(int d, bool o) : descriptor(d), owns(o) {}
    ~ZVNativeSourceSocket();
    ZVNativeSourceSocket(const ZVNativeSourceSocket&) = delete;
    ZVNativeSourceSocket& operator=(const ZVNativeSourceSocket&) = delete;
};

// Mutable fields change only under the owning transport's lock.
struct ZVNativeSiblingPath {
    ZVIPv6Endpoint source;
    ZVUDPPeer peer;
    std::shared_ptr<ZVNativeSourceSocket> socket;
    uint32_t epoch = 0;
    ZVNativePathProof proof;
    ZVSendSequence sendNumbers;
    ZVReplayState replay;  // receiveHighest, receiveWindow, hasReceived, receiveEpoch
    int attempts = 0;
    std::optional<uint64_t> challengeSentAt;
    uint64_t proofRttMs = 0;
    std::optional<uint64_t> readyAt;
    ZVMediaPathQuality quality;

    bool ready() const { return proof.complete(); }
    void recordReceived(uint64_t sendNumber) { replay.record(sendNumber); }
};

struct ZVConnectionPathInfo {
    uint32_t sendEpoch = 0;
    int family = 4;
    std::string peerHost;
    uint16_t peerPort = 0;
    std::string localAddress;
    uint16_t localPort = 0;
    bool reflexive = false;
    bool nativeProved = false;
    bool operator==(const ZVConnectionPathInfo&) const = default;
};

}  // namespace corvessa
