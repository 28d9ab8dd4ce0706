// Receiving: waiting on the sockets, source identification, checks, opening, replay window,
// learning and pinning the peer, and the link's own packet types.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "common/LittleEndian.h"
#include "peerlink/ZVDatagramSocket.h"
#include "peerlink/ZVEndpointText.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "peerlink/ZVSocketAddress.h"

namespace corvessa {

struct ZVSecureDatagramTransport::Rejection {
    uint8_t type;
    ZVIPv4Endpoint source;
    ZVReceiveRejection reason;
};

struct ZVSecureDatagramTransport::ReadResult {
    ssize_t count = -1;
    int error = 0;
    int descriptor = -1;
    // The datagram's bytes: the caller's buffer, or a read-ahead slot that stays untouched while
    // receiveLock_ is held.
    const uint8_t* bytes = nullptr;
    std::optional<ZVUDPAddress> source;
    std::optional<ZVIPv6Endpoint> localDestination;
    // What the sockets looked like when the wait began.
    std::vector<std::shared_ptr<ZVNativeSiblingPath>> siblings;
    bool fromPrimaryOrCandidate = false;
    // The IPv6 peers the primary path expects and the local destination they must arrive on.
    // Taken with the sockets: everything here changes only under receiveLock_, held meanwhile.
    std::array<ZVIPv6Endpoint, 2> expectedIdentities;
    size_t expectedCount = 0;
    std::optional<ZVIPv6Endpoint> expectedLocal;
    std::optional<uint16_t> expectedLocalPort;  // a socket bound to every address: any of them on this port
};

namespace {

std::optional<ZVIPv6Endpoint> ipv6Identity(const ZVPeerEndpoint& identity) {
    if (auto* v6 = std::get_if<ZVIPv6Endpoint>(&identity)) return *v6;
    return std::nullopt;
}

std::optional<ZVIPv4Endpoint> ipv4Identity(const ZVPeerEndpoint& identity) {
    if (auto* v4 = std::get_if<ZVIPv4Endpoint>(&identity)) return *v4;
    return std::nullopt;
}

// Fills the result from one received message: count or errno, truncation as EMSGSIZE, the
// local destination from the packet information, and the source.
template <typename Result>
void takeMessage(const msghdr& message, ssize_t count, int error, uint16_t port, Result& result) {
    result.count = count;
    result.error = error;
    if (count >= 0 && (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
        result.count = -1;
        result.error = EMSGSIZE;
    } else if (count >= 0) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&message), c)) {
            if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
                c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
                in6_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                result.localDestination = nativeIPv6Endpoint(AF_INET6, htons(port), info.ipi6_addr.s6_addr, 0);
                break;
            }
        }
    }
    if (result.count > ssize_t(kMaxDatagramBytes)) {
        result.count = -1;
        result.error = EMSGSIZE;
    }
    // The source is only looked at once something was actually read.
    if (result.count >= 0) {
        result.source = sockaddrToUDPAddress(*static_cast<const sockaddr_storage*>(message.msg_name), message.msg_namelen);
    }
}

}  // namespace

void ZVSecureDatagramTransport::readPrimaryBatch(uint16_t port, ReadResult& result) {
    ZVDatagramReadAhead& ahead = *readAhead_;
    if (!ahead.pending()) {
        ahead.clear();
        ahead.arm();
        // Waits (up to the socket's receive timeout) for the first datagram only, then takes
        // whatever else is already queued.
        int count;
        if (ahead.wanted == 1) {
            // One message: the plain call, without recvmmsg's own bookkeeping.
            ssize_t n = ::recvmsg(result.descriptor, &ahead.headers[0].msg_hdr, 0);
            ahead.headers[0].msg_len = n >= 0 ? unsigned(n) : 0;
            count = n >= 0 ? 1 : -1;
        } else {
            count = ::recvmmsg(result.descriptor, ahead.headers.data(), unsigned(ahead.wanted), MSG_WAITFORONE, nullptr);
        }
        ahead.filled(count);
        if (count <= 0) {
            msghdr empty{};
            takeMessage(empty, -1, count < 0 ? errno : EAGAIN, port, result);
            return;
        }
        ahead.count = size_t(count);
        ahead.descriptor = result.descriptor;
    }
    // One datagram of the slot (a slot holds several when the kernel kept a run together).
    ZVDatagramReadAhead::Datagram datagram = ahead.take();
    result.bytes = datagram.bytes;
    takeMessage(ahead.headers[datagram.slot].msg_hdr, ssize_t(datagram.length), 0, port, result);
}

bool ZVSecureDatagramTransport::readAheadPending() const {
    std::lock_guard<std::mutex> receiveGuard(receiveLock_);
    if (!readAhead_->pending()) return false;
    // What was read ahead from a socket that is no longer the primary one is dropped unread.
    std::lock_guard<std::mutex> lock(lock_);
    return readAhead_->descriptor == fileDescriptor_;
}

ZVReceivedDatagram ZVSecureDatagramTransport::receiveDatagram() {
    ZVReceivedDatagram datagram;
    receiveDatagram(datagram);
    return datagram;
}

bool ZVSecureDatagramTransport::candidateWindowClosedLocked() const {
    if (!candidatePreparedAt_) return false;
    bool someUnselected = false;
    for (const auto& candidate : candidateSockets_) {
        if (!peer_ || !selectedPeerDescriptor_ || candidate.descriptor != *selectedPeerDescriptor_) someUnselected = true;
    }
    return someUnselected && !candidateBudget_->allowsCandidatePolling(now(), candidatePreparedAt_);
}

void ZVSecureDatagramTransport::closeCandidateWindow() {
    std::lock_guard<std::mutex> sendGuard(sendLock_);
    std::lock_guard<std::mutex> lock(lock_);
    if (!candidateWindowClosedLocked()) return;
    stopCandidateBudget();
    std::vector<CandidateSocket> kept;
    for (const auto& candidate : candidateSockets_) {
        if (selectedPeerDescriptor_ && candidate.descriptor == *selectedPeerDescriptor_) {
            kept.push_back(candidate);
        } else {
            closeDescriptor(candidate.descriptor);
        }
    }
    candidateSockets_ = std::move(kept);
    candidateReplies_.clear();
    if (!peer_) selectedPeerDescriptor_.reset();
}

ZVSecureDatagramTransport::ReadResult ZVSecureDatagramTransport::readOneDatagram(uint8_t* buffer) {
    ReadResult result;
    std::vector<std::shared_ptr<ZVNativeSiblingPath>>& siblings = result.siblings;
    std::vector<int> descriptors;  // primary, candidates, sibling sockets; no duplicates
    std::vector<int> candidates;
    int primary;
    uint16_t port;
    {
        std::unique_lock<std::mutex> lock(lock_);
        if (candidateWindowClosedLocked()) {
            lock.unlock();
            closeCandidateWindow();
            lock.lock();
        }
        for (const auto* candidate : {&peer_, &dialed_}) {
            if (!*candidate) continue;
            if (auto v6 = ipv6Identity((*candidate)->identity)) result.expectedIdentities[result.expectedCount++] = *v6;
        }
        // The proof object stays for the session, so a proven IPv6 peer keeps passing here.
        if (nativeProof_) {
            result.expectedLocal = parseIPv6Endpoint(bindAddress_, boundPort_);
            if (bindAddress_.empty() || bindAddress_ == "auto") result.expectedLocalPort = boundPort_;
        }
        siblings = nativeSiblings_;
        for (const auto& candidate : candidateSockets_) candidates.push_back(candidate.descriptor);
        primary = fileDescriptor_;
        port = boundPort_;
        if (!candidateSockets_.empty() || !siblings.empty()) {
            descriptors.push_back(primary);
            auto add = [&](int d) {
                if (std::find(descriptors.begin(), descriptors.end(), d) == descriptors.end()) descriptors.push_back(d);
            };
            for (const auto& candidate : candidateSockets_) add(candidate.descriptor);
            for (const auto& sibling : siblings) add(sibling->socket->descriptor);
        }
    }

    // A datagram read ahead from the primary socket is handed up as if it were read now; one
    // from a socket that is no longer the primary one went with that socket.
    if (readAhead_->pending() && readAhead_->descriptor != primary) readAhead_->clear();
    if (readAhead_->pending() || (descriptors.empty() && !readPacketInfo_ && !readDatagram_)) {
        result.descriptor = primary;
        result.fromPrimaryOrCandidate = true;
        readPrimaryBatch(port, result);
        return result;
    }

    result.descriptor = primary;
    result.bytes = buffer;
    if (!descriptors.empty()) {
        std::vector<pollfd> polled;
        for (int d : descriptors) polled.push_back(pollfd{d, POLLIN, 0});
        int ready = ::poll(polled.data(), polled.size(), receiveTimeoutMs_);
        auto first = std::find_if(polled.begin(), polled.end(), [](const pollfd& p) { return p.revents & POLLIN; });
        if (ready <= 0 || first == polled.end()) throw ZVWireError::timeout();
        result.descriptor = first->fd;
    }
    result.fromPrimaryOrCandidate = result.descriptor == primary ||
                                    std::find(candidates.begin(), candidates.end(), result.descriptor) != candidates.end();
    // The primary socket may hold runs the kernel kept together: it is always read through the
    // read-ahead, which cuts them apart.
    if (result.descriptor == primary && !readPacketInfo_ && !readDatagram_) {
        readPrimaryBatch(port, result);
        return result;
    }

    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    if (readPacketInfo_) {
        result.count = readPacketInfo_(result.descriptor, buffer, kMaxDatagramBytes, &from, &fromLength,
                                       &result.localDestination);
        result.error = result.count < 0 ? errno : 0;
    } else if (readDatagram_) {
        result.count = readDatagram_(result.descriptor, buffer, kMaxDatagramBytes, &from, &fromLength);
        result.error = result.count < 0 ? errno : 0;
    } else {
        alignas(cmsghdr) uint8_t control[256];
        iovec io{buffer, kMaxDatagramBytes};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t count = ::recvmsg(result.descriptor, &message, 0);
        takeMessage(message, count, count < 0 ? errno : 0, port, result);
        return result;
    }
    if (result.count > ssize_t(kMaxDatagramBytes)) {
        result.count = -1;
        result.error = EMSGSIZE;
    }
    // The source is only looked at once something was actually read.
    if (result.count >= 0) result.source = sockaddrToUDPAddress(from, fromLength);

    return result;
}

void ZVSecureDatagramTransport::receiveDatagram(ZVReceivedDatagram& into) {
    std::unique_lock<std::mutex> receiveGuard(receiveLock_);
    uint8_t buffer[kMaxDatagramBytes];
    ReadResult read = readOneDatagram(buffer);
    const bool usable = read.count >= ssize_t(kMinDatagramBytes) && read.source.has_value();
    ZVByteView bytes(read.bytes, read.count > 0 ? size_t(read.count) : 0);

    std::optional<ZVIPv6Endpoint> nativeSource;
    if (usable) {
        nativeSource = nativeIPv6Endpoint(*read.source);
        // A datagram of a native sibling path: that exact socket, local address and peer.
        std::shared_ptr<ZVNativeSiblingPath> match;
        int matches = 0;
        for (const auto& sibling : read.siblings) {
            if (sibling->socket->descriptor != read.descriptor || !read.localDestination ||
                sibling->source != *read.localDestination || ipv6Identity(sibling->peer.identity) != nativeSource)
                continue;
            match = sibling;
            ++matches;
        }
        if (matches == 1) {
            // The read-ahead slot may be refilled once receiveLock_ is released.
            if (bytes.data() != buffer) {
                std::memcpy(buffer, bytes.data(), bytes.size());
                bytes = ZVByteView(buffer, bytes.size());
            }
            receiveGuard.unlock();
            openSiblingDatagram(bytes, *read.source, read.localDestination, match, into);
            return;
        }
        if (!read.fromPrimaryOrCandidate) throw ZVWireError::authenticationFailure();
        for (const auto& sibling : read.siblings) {
            if (nativeSource && ipv6Identity(sibling->peer.identity) == nativeSource)
                throw ZVWireError::authenticationFailure();
        }
    }

    std::optional<ZVUDPPeer> source;
    if (read.count >= 0 && read.source) {
        source = addresses_.identifySource(
            *read.source, std::span<const ZVIPv6Endpoint>(read.expectedIdentities.data(), read.expectedCount));
    }

    if (read.count < 0) {
        if (read.error == EMSGSIZE) throw ZVWireError::authenticationFailure();
        if (read.error == EAGAIN || read.error == EWOULDBLOCK) throw ZVWireError::timeout();
        throw ZVWireError::socketFailure("recvfrom");
    }
    if (!usable || !source) throw ZVWireError::authenticationFailure();
    if (read.expectedCount > 0) {
        bool expectedDestination =
            read.localDestination && ((read.expectedLocal && *read.expectedLocal == *read.localDestination) ||
                                      (read.expectedLocalPort && read.localDestination->port == *read.expectedLocalPort));
        if (!expectedDestination) throw ZVWireError::authenticationFailure();
    }
    std::optional<ZVDatagramHeader> header = parseDatagramHeader(bytes, peerRole_);
    if (!header) throw ZVWireError::authenticationFailure();
    openPrimaryDatagram(read, *header, bytes, *source, into, receiveGuard);
}

void ZVSecureDatagramTransport::openPrimaryDatagram(const ReadResult& read, const ZVDatagramHeader& header,
                                                    ZVByteView bytes, const ZVUDPPeer& source,
                                                    ZVReceivedDatagram& into,
                                                    std::unique_lock<std::mutex>& receiveGuard) {
    const ZVPeerEndpoint& identity = source.identity;
    const std::optional<ZVIPv4Endpoint> ipv4Source = ipv4Identity(identity);
    const uint64_t number = header.sendNumber;

    // Refusals that the observer hears about are reported with every transport lock released.
    std::unique_lock<std::mutex> sendGuard(sendLock_, std::defer_lock);
    std::unique_lock<std::mutex> lock(lock_);
    auto refuse = [&](ZVReceiveRejection reason) {
        RejectionObserver observer = rejectionObserver_;
        lock.unlock();
        if (sendGuard.owns_lock()) sendGuard.unlock();
        if (receiveGuard.owns_lock()) receiveGuard.unlock();
        if (observer && ipv4Source) observer(header.type, *ipv4Source, reason);
        throw ZVWireError::authenticationFailure();
    };
    auto inAlternates = [&] {
        return std::any_of(alternates_.begin(), alternates_.end(), [&](const ZVUDPPeer& a) { return a.identity == identity; });
    };
    auto isPeer = [&] { return peer_ && peer_->identity == identity; };

    if (!key_) throw ZVWireError::authenticationFailure();
    ZVSessionKey key = *key_;
    uint64_t configuration = configuration_;
    if (!isPeer() && !inAlternates() && ((role_ == kHostRole && peer_) || (role_ == kControllerRole && pinned_)))
        refuse(ZVReceiveRejection::addressMismatch);
    // Address and replay checks come before the tag check: a stranger or a replay costs no decryption.
    if (replay_.isReplay(number) || !isEpochUnbound(number)) throw ZVWireError::replay();
    lock.unlock();

    into.payload.resize(header.payloadLength);
    if (!openDatagramPayload(bytes, header, key, into.payload.data())) {
        lock.lock();
        refuse(ZVReceiveRejection::authentication);
    }

    lock.lock();
    bool mayAdopt = (role_ == kControllerRole && !pinned_) || (role_ == kHostRole && !peer_);
    if (!candidateSockets_.empty() && mayAdopt) {
        lock.unlock();
        sendGuard.lock();
        lock.lock();
    }
    if (configuration_ != configuration) throw ZVWireError::authenticationFailure();
    if (!isPeer()) {
        bool passes = role_ == kHostRole ? (!peer_ || inAlternates()) : !(pinned_ && !inAlternates());
        if (!passes) refuse(ZVReceiveRejection::addressMismatch);
    }
    if (replay_.isReplay(number) || !isEpochUnbound(number)) throw ZVWireError::replay();

    if (role_ == kControllerRole && !pinned_) {
        if (!acceptsPeerSource(identity)) refuse(ZVReceiveRejection::addressMismatch);
    } else if (role_ == kHostRole && !peer_ && !observedAllowedPeers_.empty()) {
        bool allowed = ipv4Source && std::any_of(observedAllowedPeers_.begin(), observedAllowedPeers_.end(),
                                                 [&](const ZVIPv4Endpoint& e) { return e.address == ipv4Source->address; });
        if (!allowed) refuse(ZVReceiveRejection::addressMismatch);
    }

    if (nativeProof_) {
        if (!dialed_ || !(dialed_->identity == identity)) refuse(ZVReceiveRejection::addressMismatch);
        if (ZVPacketType::isProof(header.type)) {
            ZVNativePathProof updated = *nativeProof_;
            if (!updated.acceptProofPacket(header.type, into.payload)) throw ZVWireError::authenticationFailure();
            nativeProof_ = updated;
            recordReceived(number);
            throw ZVWireError::timeout();  // consumed by the link
        }
        if (nativeProof_->localVerified && !nativeProof_->peerVerified) nativeProof_->peerVerified = true;
    } else if (!nativeSiblings_.empty() && ZVPacketType::isProof(header.type)) {
        throw ZVWireError::authenticationFailure();
    }

    bool reflexive = false;
    if (role_ == kControllerRole) {
        reflexive = !peer_ || !(peer_->identity == identity);
        if (!pinned_) {
            if ((!peer_ || !(peer_->identity == identity)) && !inAlternates()) {
                if (alternates_.size() >= kMaxAlternates) alternates_.erase(alternates_.begin());
                alternates_.push_back(source);
            }
            if (header.type == ZVPacketType::hostPunch) {
                if (read.descriptor != fileDescriptor_) {
                    std::erase_if(candidateReplies_, [&](const CandidateReply& r) { return r.peer.identity == identity; });
                    if (candidateReplies_.size() >= kMaxCandidateReplies) candidateReplies_.erase(candidateReplies_.begin());
                    candidateReplies_.push_back(CandidateReply{source, read.descriptor});
                }
            } else {
                peer_ = source;
                alternates_.clear();
                pinned_ = true;
                adoptPath(read.descriptor);
            }
        }
    } else if (!peer_) {
        peer_ = source;
        adoptPath(read.descriptor);
    }

    recordReceived(number);
    primaryQuality_.recordSequence(number);
    if (primaryQuality_.wantsReceiveTime(header.type)) primaryQuality_.recordReceived(header.type, into.payload, now());
    if (header.type == ZVPacketType::pathQualityReport) {
        applyPathQualityReportLocked(into.payload);
        throw ZVWireError::timeout();  // consumed by the link
    }
    if ((role_ == kHostRole || pinned_) && nativeSiblings_.empty() && !nativePathPending_) stopCandidateBudget();

    into.type = header.type;
    into.sequence = number;
    into.reflexive = reflexive;
    into.source = ipv4Source;
    into.nativeSource = ipv6Identity(identity);
    into.nativePathEpoch = 0;
    into.nativeLocalDestination.reset();
}

void ZVSecureDatagramTransport::openSiblingDatagram(ZVByteView bytes, const ZVUDPAddress& sourceAddress,
                                                    const std::optional<ZVIPv6Endpoint>& localDestination,
                                                    const std::shared_ptr<ZVNativeSiblingPath>& sibling,
                                                    ZVReceivedDatagram& into) {
    std::optional<ZVIPv6Endpoint> source = nativeIPv6Endpoint(sourceAddress);
    if (!source || ipv6Identity(sibling->peer.identity) != source || localDestination != sibling->source)
        throw ZVWireError::authenticationFailure();
    std::optional<ZVDatagramHeader> header = parseDatagramHeader(bytes, peerRole_);
    if (!header) throw ZVWireError::authenticationFailure();
    const uint64_t number = header->sendNumber;
    const uint16_t epoch = sendNumberEpoch(number);

    std::unique_lock<std::mutex> lock(lock_);
    auto checkWindow = [&] {
        if (std::find(nativeSiblings_.begin(), nativeSiblings_.end(), sibling) == nativeSiblings_.end() || !key_)
            throw ZVWireError::replay();
        if (sibling->replay.isReplay(number)) throw ZVWireError::replay();
        if (sibling->replay.receiveEpoch.bound && sibling->replay.receiveEpoch.epoch != epoch) throw ZVWireError::replay();
        if (replay_.receiveEpoch.bound && replay_.receiveEpoch.epoch == epoch) throw ZVWireError::replay();
        for (const auto& other : nativeSiblings_) {
            if (other != sibling && other->replay.receiveEpoch.bound && other->replay.receiveEpoch.epoch == epoch)
                throw ZVWireError::replay();
        }
    };
    checkWindow();
    ZVSessionKey key = *key_;
    uint64_t configuration = configuration_;
    lock.unlock();

    into.payload.resize(header->payloadLength);
    if (!openDatagramPayload(bytes, *header, key, into.payload.data())) throw ZVWireError::authenticationFailure();

    lock.lock();
    if (configuration_ != configuration) throw ZVWireError::replay();
    checkWindow();
    uint64_t t = now();
    if (!ZVPacketType::isProof(header->type)) {
        if (!sibling->proof.localVerified) throw ZVWireError::authenticationFailure();
        sibling->proof.peerVerified = true;
        if (!sibling->readyAt) sibling->readyAt = t;
        sibling->recordReceived(number);
        sibling->quality.recordSequence(number);
        sibling->quality.recordReceived(header->type, into.payload, t);
        if (header->type == ZVPacketType::pathQualityReport) {
            applyPathQualityReportLocked(into.payload);
            throw ZVWireError::timeout();
        }
        into.type = header->type;
        into.sequence = number;
        into.reflexive = false;
        into.source.reset();
        into.nativeSource = source;
        into.nativePathEpoch = sibling->epoch;
        into.nativeLocalDestination = localDestination;
        return;
    }
    if (!sibling->proof.acceptProofPacket(header->type, into.payload)) throw ZVWireError::authenticationFailure();
    sibling->recordReceived(number);
    sibling->quality.recordSequence(number);
    sibling->quality.recordReceived(header->type, into.payload, t);
    if (sibling->proof.complete() && !sibling->readyAt) sibling->readyAt = t;
    if (header->type != ZVPacketType::proofChallenge && sibling->challengeSentAt && sibling->proofRttMs == 0) {
        uint64_t elapsed = t >= *sibling->challengeSentAt ? t - *sibling->challengeSentAt : 0;
        sibling->proofRttMs = elapsed <= 100'000'000 ? 1 : (elapsed - 100'000'000) / 1'000'000;
    }
    throw ZVWireError::timeout();  // proof datagrams are consumed by the link
}

void ZVSecureDatagramTransport::applyPathQualityReport(ZVByteView payload) {
    std::lock_guard<std::mutex> guard(lock_);
    applyPathQualityReportLocked(payload);
}

void ZVSecureDatagramTransport::applyPathQualityReportLocked(ZVByteView payload) {
    if (payload.size() != 8 || payload[0] != 1 || payload[1] > 100 || payload[2] > 100 || payload[3] < 16 ||
        payload[3] > 64)
        return;
    uint32_t epoch = loadLE32(payload.data() + 4);
    for (const auto& sibling : nativeSiblings_) {
        if (sibling->epoch != epoch) continue;
        if (sibling->ready()) {
            sibling->quality.remoteLossPercent = payload[1];
            primaryQuality_.remoteLossPercent = payload[2];
        }
        return;
    }
}

void ZVSecureDatagramTransport::answerPing(const ZVReceivedDatagram& datagram) {
    if (datagram.type != ZVPacketType::ping) return;
    std::shared_ptr<ZVNativeSiblingPath> path;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& sibling : nativeSiblings_) {
            if (sibling->epoch == datagram.nativePathEpoch && ipv6Identity(sibling->peer.identity) == datagram.nativeSource) {
                path = sibling;
                break;
            }
        }
    }
    try {
        sendDatagram(ZVPacketType::pong, datagram.payload, ZVSendPathMode::primary, 0, true, path);
    } catch (const ZVWireError&) {
        // A lost pong only costs one round-trip sample.
    }
}

}  // namespace corvessa
