#pragma once
// The one object of each program that owns the peer link's UDP socket, the session key, the send
// numbers, the replay state and all path state. Channels send through it (ZVDatagramSender);
// each program's receive loop calls receiveDatagram.
//
//   auto transport = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "auto");
//   transport->configure("192.0.2.1", 5000, key, epoch);
//   transport->sendApplicationDatagram(ZVPacketType::hello, makeHelloPayload(session));
//   ZVReceivedDatagram datagram = transport->receiveDatagram();  // throws ZVWireError
//
// Lock order: receiveLock_, sendLock_, lock_, then the candidate budget's lock; the address
// book's lock is a leaf, never held across a lookup. No transport lock is held while the
// rejection observer runs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/types.h>

#include "common/Bytes.h"
#include "peerlink/ZVCandidateBudget.h"
#include "peerlink/ZVClientPeerCommands.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVDatagramReadAhead.h"
#include "peerlink/ZVDatagramSender.h"
#include "peerlink/ZVDatagramSocket.h"
#include "peerlink/ZVMediaPathQuality.h"
#include "peerlink/ZVNativePathProof.h"
#include "peerlink/ZVNativeSiblingPath.h"
#include "peerlink/ZVPeerEndpoint.h"
#include "peerlink/ZVReceivedDatagram.h"
#include "peerlink/ZVReplayWindow.h"
#include "peerlink/ZVSendSequence.h"
#include "peerlink/ZVUDPAddressBook.h"
#include "peerlink/ZVWireError.h"
#include "platform/Crypto.h"
#include "platform/DispatchQueue.h"
#include "platform/NetworkPathMonitor.h"

namespace corvessa {

// The `mode` argument of sendDatagram.
struct ZVSendPathMode {
    static constexpr uint8_t primary = 0;    // primary path only (unless a sibling is named)
    static constexpr uint8_t native = 1;     // a native sibling path only
    static constexpr uint8_t preferred = 2;  // the preferred sibling when there is one, else primary
};

class ZVSecureDatagramTransport final : public ZVDatagramSender,
                                        public std::enable_shared_from_this<ZVSecureDatagramTransport> {
public:
    // Replacements for the socket layer's receive calls (tests and fuzzing); they return the byte
    // count or -1 with errno set, and fill the source address and its length.
    using ReadDatagram =
        std::function<ssize_t(int descriptor, uint8_t* buffer, size_t capacity, sockaddr_storage* address,
                              socklen_t* addressLength)>;
    using ReadPacketInfo =
        std::function<ssize_t(int descriptor, uint8_t* buffer, size_t capacity, sockaddr_storage* address,
                              socklen_t* addressLength, std::optional<ZVIPv6Endpoint>* localDestination)>;
    using Clock = std::function<uint64_t()>;
    using RejectionObserver = std::function<void(uint8_t type, ZVIPv4Endpoint source, ZVReceiveRejection)>;

    struct CandidateSocket {
        int descriptor = -1;
        uint16_t port = 0;
    };
    struct CandidateReply {
        ZVUDPPeer peer;
        int descriptor = -1;
    };

    // role 1 (host) or 2 (controller), else invalidArgument; socket errors are thrown.
    static std::shared_ptr<ZVSecureDatagramTransport> create(uint8_t role, uint16_t port, int receiveTimeoutMs,
                                                             const std::string& bindAddress,
                                                             ReadDatagram readDatagram = {},
                                                             ReadPacketInfo readPacketInfo = {},
                                                             ZVUDPLookup lookup = defaultAddressLookup,
                                                             Clock candidateNow = {});
    ~ZVSecureDatagramTransport() override;
    ZVSecureDatagramTransport(const ZVSecureDatagramTransport&) = delete;
    ZVSecureDatagramTransport& operator=(const ZVSecureDatagramTransport&) = delete;

    // --- configuration -------------------------------------------------------------------
    // Installs a session: peer ("-" or empty: learnt from the first authenticated datagram),
    // the 32-byte key, the send epoch (1..65535) and, on the controller only, the peer address
    // the parent observed. Nothing changes when it throws.
    void configure(const std::string& peerHost, uint16_t peerPort, ZVByteView key, uint32_t sendEpoch,
                   const std::optional<std::string>& observedPeer = std::nullopt);
    // Moves to a new primary socket (or keeps the same one); a configure is expected next.
    void rebind(const std::string& bindAddress, uint16_t port);
    void closeSession();
    void cancelCandidateWork();
    // Sends 1..512 bytes unsealed from the primary socket to the first address that takes them.
    void sendRawProbe(const std::string& host, uint16_t port, ZVByteView payload);
    void setRejectionObserver(RejectionObserver observer);

    // --- sending -------------------------------------------------------------------------
    void sendDatagram(uint8_t type, ZVByteView payload, uint8_t mode, uint64_t configurationToken,
                      bool ignoreConfiguration, const std::shared_ptr<ZVNativeSiblingPath>& sibling = nullptr);
    // The applications' usual send: preferred path, no configuration binding.
    void sendApplicationDatagram(uint8_t type, ZVByteView payload) override;
    // The same send for a run of datagrams of one type: the send locks are taken once, the run
    // takes consecutive send numbers and leaves in as few system calls as the kernel allows
    // (segmentation offload, else sendmmsg). Each datagram is an ordinary sealed datagram.
    ZVBatchSendOutcome sendApplicationDatagrams(uint8_t type, std::span<const ZVByteView> payloads) override;
    // Segmentation offload is tried until the kernel refuses it once; false forces the
    // one-message-per-datagram form from now on.
    void setSegmentOffload(bool enabled) { segmentOffload_.store(enabled); }
    bool segmentOffload() const { return segmentOffload_.load(); }
    // Builds one sealed datagram with this transport's role.
    ZVBytes sealDatagram(uint8_t type, ZVByteView payload, const ZVSessionKey& key, uint64_t sendNumber) const;
    bool isExpectedPeerAddress(uint32_t address) const;

    // --- receiving -----------------------------------------------------------------------
    // Waits at most receiveTimeoutMs for one datagram the application handles. Throws timeout
    // (nothing usable, or a datagram the link consumed), authenticationFailure, replay or
    // socketFailure("recvfrom").
    ZVReceivedDatagram receiveDatagram();
    // The same, reusing the caller's datagram (and its payload's storage) between calls.
    void receiveDatagram(ZVReceivedDatagram& into);
    // Datagrams already read from the socket wait to be handed up, so the next receive does not
    // wait. A loop that answers or refills its sending as datagrams come in does so once the
    // last of them is handled: its peer then wakes once for the answers of a whole run.
    bool readAheadPending() const;

    // --- candidate punching (none of these throws; a refusal is false or no event line) ------
    // Opens localSockets - 1 candidate sockets beside the primary one and, unless punching is
    // disabled, starts the session's send budget startOffsetMs from now.
    bool prepareCandidateSockets(int64_t localSockets, int64_t startOffsetMs, bool punchingDisabled);
    // Records the peer address the parent observed (port ignored); the host may pass the list of
    // addresses it accepts a first datagram from (at most 17), the controller passes none.
    bool applyPeerScope(const std::string& address, std::optional<uint32_t> sendEpoch,
                        const std::optional<std::vector<std::string>>& allowedAddresses);
    // Queues one sealed punch datagram (type 1 on the controller, 4 on the host) to 1..8 ports of
    // the expected peer address, within the send budget; the burst runs on the resolution queue.
    bool scheduleCandidatePunch(uint8_t type, ZVByteView payload, const std::vector<ZVIPv4Endpoint>& targets);
    // The controller's punch plan and observation; the event line to write, or none.
    std::optional<std::string> applyClientPunchPlan(const std::optional<std::string>& binding, uint64_t nowMs,
                                                    const ZVClientNatPunchPlanCommand& plan);
    std::optional<std::string> applyPeerObservation(const std::optional<std::string>& binding,
                                                    const ZVClientPeerObservationCommand& observation);
    // Abandons scheduled candidate work (a burst checks the generation before it sends).
    void advanceCandidateGeneration();
    uint64_t candidateGeneration() const;
    // A scheduled punch burst has not finished yet.
    bool candidateBurstPending() const;
    ZVCandidateSendBudget candidateBudget() const;
    std::vector<CandidateSocket> candidateSockets() const;
    std::optional<ZVIPv4Endpoint> observedPeer() const;
    std::vector<ZVIPv4Endpoint> observedAllowedPeers() const;
    // The send budget can still carry native proof datagrams: not stopped, and its window not over.
    bool nativeProofBudgetAvailable() const;
    // Something authenticated arrived and the own native proof, if any, is complete.
    bool linkEstablished() const;

    // --- host-only operations ----------------------------------------------------------------
    // Fires one sealed type-4 datagram at 1..4 endpoints from the primary socket, off this thread.
    void sendPunchBurst(ZVByteView payload, const std::vector<ZVIPv4Endpoint>& targets);
    // Watches the network path; every update after the first re-resolves the peer's addresses.
    // Without a monitor the system's (rtnetlink) monitor is used.
    void startPathMonitor(std::shared_ptr<platform::NetworkPathMonitor> monitor = nullptr);
    void networkPathChanged();
    void clearNativePaths();
    void setNativePathPending(bool pending);

    // --- native sibling paths and path quality ---------------------------------------------
    // Opens one sibling path per configuration (1..8); invalidArgument when any is refused, and
    // then nothing changes.
    void configureNativePaths(const std::vector<ZVNativePathConfig>& configs);
    // Sends the proof datagrams that are due, within the send budget; true when one went out.
    bool sendDueProofPackets();
    // One probe round: quality reports for ready siblings, the ping on the preferred path and
    // marked copies on the other ready paths. True when the main ping was sent.
    bool sendPathProbes(ZVByteView ping);
    std::shared_ptr<ZVNativeSiblingPath> preferredNativeSibling();
    std::shared_ptr<ZVNativeSiblingPath> anyNativeSibling() const;
    std::vector<std::shared_ptr<ZVNativeSiblingPath>> nativeSiblings() const;
    // Copies taken under the transport's lock (sibling fields change only under it).
    ZVNativeSiblingPath siblingSnapshot(const std::shared_ptr<ZVNativeSiblingPath>& sibling) const;
    ZVMediaPathQuality primaryQuality() const;
    void applyPathQualityReport(ZVByteView payload);
    // Answers a ping with a pong on the path it came in on; errors are dropped.
    void answerPing(const ZVReceivedDatagram& datagram);

    // --- state for the applications and tests ----------------------------------------------
    uint8_t role() const { return role_; }
    uint8_t peerRole() const { return peerRole_; }
    uint16_t boundPort() const;
    std::string bindAddress() const;
    uint64_t configuration() const;
    uint64_t connectionPathRevision() const;
    // The path the controller reports in "media-path": none before a path is settled.
    std::optional<ZVConnectionPathInfo> connectionPathInfo();
    // 6 while a native IPv6 path is proving or preferred, else 4.
    int currentPathFamily();
    uint32_t configuredSendEpoch() const;
    std::optional<ZVUDPPeer> peer() const;
    std::optional<ZVUDPPeer> dialed() const;
    std::vector<ZVUDPPeer> alternates() const;
    bool pinned() const;
    bool hasReceived() const;
    bool isConfigured() const;
    ZVSendSequence sendNumbers() const;
    std::optional<ZVSendSequence> retainedSendNumbers(uint32_t epoch) const;
    int receiveTimeoutMs() const { return receiveTimeoutMs_; }
    ZVUDPAddressBook& addresses() { return addresses_; }

    static constexpr size_t kMaxAlternates = 3;
    static constexpr size_t kMaxCandidateReplies = 3;

private:
    ZVSecureDatagramTransport(uint8_t role, ZVOpenedSocket socket, int receiveTimeoutMs, std::string bindAddress,
                              ReadDatagram readDatagram, ReadPacketInfo readPacketInfo, ZVUDPLookup lookup,
                              Clock candidateNow);

    struct Rejection;
    struct ReadResult;

    // A primary socket's receive buffer holds a keyframe, and it receives runs the kernel kept
    // together (UDP_GRO) unless reads are replaced.
    void preparePrimarySocket(int descriptor) const;
    ReadResult readOneDatagram(uint8_t* buffer);
    // Reads up to a batch from the primary socket alone and hands up the next datagram read
    // ahead (the result points into readAhead_). Expects receiveLock_ held.
    void readPrimaryBatch(uint16_t port, ReadResult& result);
    ZVBatchSendOutcome sendPrimaryBatchLocked(uint8_t type, std::span<const ZVByteView> payloads,
                                              std::unique_lock<std::mutex>& lock);
    // Expects receiveLock_ held (through receiveGuard); lock_ is taken around the checks only.
    void openPrimaryDatagram(const ReadResult& read, const ZVDatagramHeader& header, ZVByteView bytes,
                             const ZVUDPPeer& source, ZVReceivedDatagram& into,
                             std::unique_lock<std::mutex>& receiveGuard);
    void applyPathQualityReportLocked(ZVByteView payload);
    void openSiblingDatagram(ZVByteView bytes, const ZVUDPAddress& source,
                             const std::optional<ZVIPv6Endpoint>& localDestination,
                             const std::shared_ptr<ZVNativeSiblingPath>& sibling, ZVReceivedDatagram& into);
    // The candidate sockets' polling window has ended with some of them still open. Expects lock_ held.
    bool candidateWindowClosedLocked() const;
    // Closes the candidate sockets the peer did not answer on, once their window has ended.
    void closeCandidateWindow();
    void sendCandidateBurst(uint8_t type, const ZVBytes& payload, const std::vector<ZVIPv4Endpoint>& targets,
                            uint64_t configuration, uint64_t generation, const ZVSessionKey& key,
                            const platform::Sha256Digest& budgetKey);
    // Expects receiveLock_, sendLock_ and lock_ held.
    void finishCandidateResolution(const std::optional<platform::Sha256Digest>& budgetKey);
    void finishCandidateBatch();
    bool isExpectedPeerAddressLocked(uint32_t address) const;
    bool budgetWindowOpen() const;
    void runPunchBurst(const ZVBytes& payload, const std::vector<ZVIPv4Endpoint>& targets, uint64_t configuration);
    void reresolvePeers(const std::vector<ZVPeerEndpoint>& identities, uint64_t configuration);
    std::optional<std::string> readyEventLine(const char* type, const std::string& requestID, uint32_t sendEpoch,
                                              const std::string& address, const std::string& scopeToken) const;

    // Helpers that expect lock_ held.
    void sendOnSibling(uint8_t type, ZVByteView payload, const std::shared_ptr<ZVNativeSiblingPath>& sibling,
                       std::unique_lock<std::mutex>& lock);
    void sendOnPrimary(uint8_t type, ZVByteView payload, std::unique_lock<std::mutex>& lock);
    void adoptPath(int descriptor);
    bool acceptsPeerSource(const ZVPeerEndpoint& identity) const;
    bool isEpochUnbound(uint64_t sendNumber) const;
    void recordReceived(uint64_t sendNumber) { replay_.record(sendNumber); }
    void closeCandidateSocketsLocked();
    void stopCandidateBudget();
    void resetReplayState() { replay_.reset(); }
    std::shared_ptr<ZVNativeSiblingPath> preferredNativeSiblingLocked();
    bool isPrimaryOrCandidateDescriptor(int descriptor) const;
    // Keeps the sequences in use (primary and siblings) for their key for the rest of the process.
    void retainSendNumbersLocked();
    uint64_t now() const { return candidateNow_(); }

    // Fixed at construction.
    const ReadDatagram readDatagram_;
    const ReadPacketInfo readPacketInfo_;
    const uint8_t role_;
    const uint8_t peerRole_;
    const int receiveTimeoutMs_;
    const ZVUDPLookup lookup_;
    const Clock candidateNow_;
    ZVUDPAddressBook addresses_;
    std::shared_ptr<platform::DispatchQueue> resolutionQueue_;  // punch resolution and bursts

    mutable std::mutex receiveLock_;
    mutable std::mutex sendLock_;
    mutable std::mutex lock_;

    std::atomic<bool> segmentOffload_{true};
    std::vector<uint8_t> batchBuffer_;     // sealed datagrams of one batch; guarded by sendLock_
    // Datagrams read but not yet handed up; guarded by receiveLock_.
    std::unique_ptr<ZVDatagramReadAhead> readAhead_ = std::make_unique<ZVDatagramReadAhead>();

    // Everything below is guarded by lock_.
    int fileDescriptor_ = -1;
    uint16_t boundPort_ = 0;
    std::string bindAddress_;
    std::vector<CandidateSocket> candidateSockets_;
    size_t candidateSocketCursor_ = 0;
    std::optional<uint64_t> candidatePreparedAt_;
    std::optional<int> selectedPeerDescriptor_;
    bool keepsConfiguredPort_ = false;
    std::vector<CandidateReply> candidateReplies_;
    std::optional<ZVSessionKey> key_;
    std::optional<ZVUDPPeer> peer_;
    bool punchResolutionPending_ = false;
    bool candidateResolutionPending_ = false;
    uint64_t candidateGeneration_ = 0;
    std::shared_ptr<ZVCandidateBudgetContext> candidateBudget_;
    bool candidateBudgetStopped_ = false;  // this transport stopped candidateBudget_ (for good)
    std::optional<platform::Sha256Digest> candidateBudgetKey_;
    std::optional<ZVIPv4Endpoint> observedPeer_;
    std::vector<ZVIPv4Endpoint> observedAllowedPeers_;
    uint32_t configuredSendEpoch_ = 0;
    std::optional<ZVUDPPeer> dialed_;
    std::optional<ZVNativePathProof> nativeProof_;
    std::vector<std::shared_ptr<ZVNativeSiblingPath>> nativeSiblings_;
    bool nativePathPending_ = false;
    ZVMediaPathQuality primaryQuality_;
    std::vector<ZVUDPPeer> alternates_;
    bool pinned_ = false;
    uint64_t connectionPathRevision_ = 1;
    std::weak_ptr<ZVNativeSiblingPath> reportedNativePreference_;
    RejectionObserver rejectionObserver_;
    uint64_t configuration_ = 0;
    ZVSendSequence sendNumbers_;
    ZVReplayState replay_;  // receiveHighest, receiveWindow, hasReceived, receiveEpoch
    bool preserveReplayOnConfigure_ = false;
    std::optional<ZVSessionKey> rebindReplayKey_;
    std::shared_ptr<platform::NetworkPathMonitor> pathMonitor_;
};

}  // namespace corvessa
