// Sending sealed datagrams: path choice, send numbers, sealing and the socket calls.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>

#include "peerlink/ZVDatagramBatch.h"
#include "peerlink/ZVDatagramSocket.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "peerlink/ZVSocketAddress.h"
#include "platform/Errno.h"

namespace corvessa {

void ZVSecureDatagramTransport::sendApplicationDatagram(uint8_t type, ZVByteView payload) {
    sendDatagram(type, payload, ZVSendPathMode::preferred, 0, true, nullptr);
}

ZVBatchSendOutcome ZVSecureDatagramTransport::sendApplicationDatagrams(uint8_t type,
                                                                      std::span<const ZVByteView> payloads) {
    ZVBatchSendOutcome outcome;
    if (payloads.empty()) return outcome;
    if (payloads[0].size() > kMaxDatagramPayload) {
        outcome.error = ZVWireError::invalidArgument();
        return outcome;
    }
    std::unique_lock<std::mutex> sendGuard(sendLock_);
    std::unique_lock<std::mutex> lock(lock_);
    // The batched form covers the usual case: the primary path to one pinned or learnt peer,
    // without a sibling path or an open native proof. Anything else goes datagram by datagram.
    bool single = peer_ && key_ && !nativeProof_ && !preferredNativeSiblingLocked() &&
                  (role_ == kHostRole || pinned_);
    if (single) return sendPrimaryBatchLocked(type, payloads, lock);
    lock.unlock();
    sendGuard.unlock();
    return ZVDatagramSender::sendApplicationDatagrams(type, payloads);
}

ZVBatchSendOutcome ZVSecureDatagramTransport::sendPrimaryBatchLocked(uint8_t type, std::span<const ZVByteView> payloads,
                                                                    std::unique_lock<std::mutex>& lock) {
    ZVBatchSendOutcome outcome;
    // An oversized payload ends the run before it, as a single send would refuse it.
    size_t count = 0;
    while (count < payloads.size() && payloads[count].size() <= kMaxDatagramPayload) ++count;
    std::optional<ZVWireError> stop;
    if (count < payloads.size()) stop = ZVWireError::invalidArgument();

    // Consecutive send numbers, taken together.
    const uint64_t first = sendNumbers_.next;
    size_t numbered = 0;
    while (numbered < count && sendNumbers_.take()) ++numbered;
    if (numbered < count) stop = ZVWireError::sendEpochUsedUp();
    count = numbered;
    if (primaryQuality_.wantsSendTime(type)) {
        for (size_t i = 0; i < count; ++i) primaryQuality_.recordSent(type, payloads[i], now());
    }
    const ZVSessionKey key = *key_;
    const int descriptor = selectedPeerDescriptor_.value_or(fileDescriptor_);
    const ZVUDPAddress destination = peer_->address;
    lock.unlock();

    if (batchBuffer_.size() < kMaxDatagramBatch * kMaxDatagramBytes) batchBuffer_.resize(kMaxDatagramBatch * kMaxDatagramBytes);
    std::array<ZVByteView, kMaxDatagramBatch> sealed;
    while (outcome.sent < count) {
        size_t chunk = std::min(count - outcome.sent, kMaxDatagramBatch);
        size_t ready = 0;
        try {
            // Back to back, so that a run leaves the batch's memory as one piece.
            uint8_t* slot = batchBuffer_.data();
            for (; ready < chunk; ++ready) {
                size_t length =
                    sealDatagramInto(role_, type, payloads[outcome.sent + ready], key, first + outcome.sent + ready, slot);
                sealed[ready] = ZVByteView(slot, length);
                slot += length;
            }
        } catch (const ZVWireError& error) {
            stop = error;  // the numbers stay used
            count = outcome.sent + ready;
            chunk = ready;
        }
        if (chunk == 0) break;
        ZVDatagramBatchResult result =
            sendDatagramBatch(std::span<const ZVByteView>(sealed.data(), chunk), descriptor, destination, segmentOffload_);
        outcome.sent += result.sent;
        if (result.error) {
            int error = *result.error;
            outcome.error = ZVWireError::socketFailure("sendto:" + std::to_string(platform::portableErrno(error)) + ":" +
                                                       std::strerror(error));
            return outcome;
        }
    }
    if (outcome.sent < payloads.size()) outcome.error = stop;
    return outcome;
}

void ZVSecureDatagramTransport::sendDatagram(uint8_t type, ZVByteView payload, uint8_t mode,
                                             uint64_t configurationToken, bool ignoreConfiguration,
                                             const std::shared_ptr<ZVNativeSiblingPath>& sibling) {
    if (payload.size() > kMaxDatagramPayload) throw ZVWireError::invalidArgument();
    std::lock_guard<std::mutex> sendGuard(sendLock_);
    std::unique_lock<std::mutex> lock(lock_);
    if (!ignoreConfiguration && configurationToken != configuration_) throw ZVWireError::timeout();

    if (mode == ZVSendPathMode::native && nativeSiblings_.empty()) throw ZVWireError::invalidArgument();
    std::shared_ptr<ZVNativeSiblingPath> chosen;
    if (sibling) {
        if (std::find(nativeSiblings_.begin(), nativeSiblings_.end(), sibling) == nativeSiblings_.end())
            throw ZVWireError::invalidArgument();
        chosen = sibling;
    } else if (mode == ZVSendPathMode::preferred) {
        chosen = preferredNativeSiblingLocked();
    } else if (mode == ZVSendPathMode::native) {
        auto ready = std::find_if(nativeSiblings_.begin(), nativeSiblings_.end(), [](const auto& s) { return s->ready(); });
        chosen = ready != nativeSiblings_.end() ? *ready : nativeSiblings_.front();
    }
    if (chosen) {
        sendOnSibling(type, payload, chosen, lock);
    } else {
        sendOnPrimary(type, payload, lock);
    }
}

void ZVSecureDatagramTransport::sendOnSibling(uint8_t type, ZVByteView payload,
                                              const std::shared_ptr<ZVNativeSiblingPath>& sibling,
                                              std::unique_lock<std::mutex>& lock) {
    if (!sibling->ready()) throw ZVWireError::timeout();
    if (ZVPacketType::isProof(type) || !key_ || sibling->sendNumbers.spent) throw ZVWireError::invalidArgument();
    uint64_t number = *sibling->sendNumbers.take();
    ZVSessionKey key = *key_;
    int descriptor = sibling->socket->descriptor;
    std::array<uint8_t, 16> source = sibling->source.address;
    ZVUDPAddress destination = sibling->peer.address;
    lock.unlock();

    uint8_t sealed[kMaxDatagramBytes];
    size_t length = sealDatagramInto(role_, type, payload, key, number, sealed);
    std::optional<int> error = sendDatagramBytes(ZVByteView(sealed, length), descriptor, 0, &source, destination);

    lock.lock();
    ZVMediaPathQuality& quality = sibling->quality;
    if (!error) {
        quality.failedSends = 0;
        quality.sendUnavailable = false;
        quality.recordSent(type, payload, now());
        return;
    }
    int failures = quality.failedSends + 1;
    quality.failedSends = std::min(failures, 3);
    if (*error == EADDRNOTAVAIL || *error == ENETUNREACH || *error == EHOSTUNREACH || failures > 2)
        quality.sendUnavailable = true;
    throw ZVWireError::socketFailure("native sendmsg:" + std::to_string(platform::portableErrno(*error)));
}

void ZVSecureDatagramTransport::sendOnPrimary(uint8_t type, ZVByteView payload, std::unique_lock<std::mutex>& lock) {
    // While a native proof towards an IPv6 peer is open, nothing else goes to that peer.
    if (nativeProof_ && !(nativeProof_->complete() && !ZVPacketType::isProof(type))) throw ZVWireError::timeout();

    struct Entry {
        ZVUDPAddress destination;
        int descriptor;
        bool candidate;
    };
    // At most the peer and three alternates, each possibly with a candidate entry: no heap use.
    std::array<Entry, 2 * (1 + kMaxAlternates)> entries;
    size_t entryCount = 0;
    size_t candidateCount = 0;
    bool unpinnedController = role_ == kControllerRole && !pinned_;
    int descriptor = selectedPeerDescriptor_.value_or(fileDescriptor_);
    auto addTarget = [&](const ZVUDPPeer& target) {
        entries[entryCount++] = Entry{target.address, descriptor, false};
        if (!unpinnedController) return;
        for (const auto& reply : candidateReplies_) {
            if (reply.peer.identity == target.identity) {
                if (reply.descriptor != fileDescriptor_) {
                    entries[entryCount++] = Entry{target.address, reply.descriptor, true};
                    ++candidateCount;
                }
                break;
            }
        }
    };
    if (peer_) addTarget(*peer_);
    if (unpinnedController) {
        for (const auto& alternate : alternates_) {
            if (entryCount + 2 > entries.size()) break;
            addTarget(alternate);
        }
    }

    if (!key_ || entryCount == 0) throw ZVWireError::invalidArgument();
    std::optional<uint64_t> number = sendNumbers_.take();
    if (!number) throw ZVWireError::sendEpochUsedUp();
    if (primaryQuality_.wantsSendTime(type)) primaryQuality_.recordSent(type, payload, now());
    ZVSessionKey key = *key_;
    // Only a send that may use candidate sockets needs the budget (and its reference count).
    std::shared_ptr<ZVCandidateBudgetContext> budget = candidateCount > 0 ? candidateBudget_ : nullptr;
    lock.unlock();

    uint8_t sealed[kMaxDatagramBytes];
    size_t length = sealDatagramInto(role_, type, payload, key, *number, sealed);
    ZVByteView datagram(sealed, length);

    bool admitted = false;
    if (candidateCount > 0) {
        lock.lock();
        {
            std::lock_guard<std::mutex> budgetGuard(budget->lock);
            admitted = budget->value.reserveReplies(int(candidateCount), now());
        }
        lock.unlock();
    }

    std::optional<int> firstError;
    for (size_t i = 0; i < entryCount; ++i) {
        const Entry& entry = entries[i];
        std::optional<int> error;
        if (!entry.candidate) {
            error = sendDatagramBytes(datagram, entry.descriptor, 0, nullptr, entry.destination);
        } else {
            if (!admitted) continue;
            bool open;
            {
                std::lock_guard<std::mutex> guard(lock_);
                std::lock_guard<std::mutex> budgetGuard(budget->lock);
                uint64_t t = now();
                const auto& value = budget->value;
                open = !value.stopped && value.startedAt && t >= *value.startedAt &&
                       t - *value.startedAt < 2'400'000'000ULL;
            }
            if (!open) continue;
            error = sendDatagramBytes(datagram, entry.descriptor, MSG_DONTWAIT, nullptr, entry.destination);
        }
        if (i == 0) firstError = error;
    }
    // Only the first entry (the peer itself) decides the outcome.
    if (firstError) {
        throw ZVWireError::socketFailure("sendto:" + std::to_string(platform::portableErrno(*firstError)) + ":" +
                                         std::strerror(*firstError));
    }
}

}  // namespace corvessa
