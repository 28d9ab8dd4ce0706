#include "files/transfer/ZVMacClipboardFileState.h"

#include <algorithm>
#include <limits>

namespace corvessa {

bool ZVMacClipboardFileState::beginSession(const std::string& session) {
    std::lock_guard<std::mutex> guard(lock_);
    if (session_ && *session_ == session) return false;
    session_ = session;
    sessionGeneration_ += 1;
    contentBarrier_ += 1;
    origins_.clear();
    announcements_.clear();
    retireOutgoingLocked();
    revision_ += 1;
    return true;
}

void ZVMacClipboardFileState::supersedeByText() {
    std::lock_guard<std::mutex> guard(lock_);
    retireOutgoingLocked();
    contentBarrier_ += 1;
    revision_ += 1;
}

void ZVMacClipboardFileState::retireOutgoingLocked() {
    if (!outgoing_) return;
    cancellations_.push_back(std::move(*outgoing_));
    outgoing_.reset();
}

std::optional<ZVMacClipboardFileState::Admission> ZVMacClipboardFileState::admitAnnouncement(const ZVBytes& origin,
                                                                                             uint64_t generation,
                                                                                             const ZVBytes& identity) {
    std::lock_guard<std::mutex> guard(lock_);
    if (origin.size() != 16 || generation == 0) return std::nullopt;
    auto seen = announcements_.find(origin);
    if (seen != announcements_.end()) {
        if (generation < seen->second.generation) return std::nullopt;
        if (generation == seen->second.generation) {
            // A repeat of the same message keeps its admission; other bytes under it are forged.
            if (seen->second.identity == identity) return seen->second.admission;
            return std::nullopt;
        }
    } else if (announcements_.size() >= kMaximumOrigins) {
        return std::nullopt;
    }
    Admission admission{sessionGeneration_, contentBarrier_, identity};
    announcements_[origin] = SeenAnnouncement{generation, identity, admission, false};
    return admission;
}

std::optional<ZVMacClipboardFileState::Publication> ZVMacClipboardFileState::claimAnnouncement(
    const ZVBytes& origin, uint64_t generation, const Admission& admission) {
    std::lock_guard<std::mutex> guard(lock_);
    if (admission.session != sessionGeneration_) return std::nullopt;
    if (admission.identity) {
        auto seen = announcements_.find(origin);
        if (seen == announcements_.end() || seen->second.generation != generation ||
            seen->second.identity != *admission.identity || seen->second.consumed)
            return std::nullopt;
        seen->second.consumed = true;
    }
    if (origin.size() != 16 || generation == 0) return std::nullopt;
    auto claimed = origins_.find(origin);
    if (claimed != origins_.end() && claimed->second >= generation) return std::nullopt;
    if (claimed == origins_.end() && origins_.size() >= kMaximumOrigins) return std::nullopt;
    origins_[origin] = generation;
    // Local content replaced since admission: the generation stays used up.
    if (admission.barrier != contentBarrier_) return std::nullopt;
    revision_ += 1;
    return Publication{this, revision_};
}

bool ZVMacClipboardFileState::beginOutgoing(const ZVBytes& id, const std::string& peer) {
    std::lock_guard<std::mutex> guard(lock_);
    if (id.size() != 16 || offersLocked() > kMaximumOffers - 1) return false;
    retireOutgoingLocked();
    outgoing_ = Outgoing{id, peer, 0, std::nullopt};
    contentBarrier_ += 1;
    revision_ += 1;
    return true;
}

std::optional<int64_t> ZVMacClipboardFileState::deliverPublication(
    const Publication& publication, const std::function<std::optional<int64_t>()>& write) {
    if (publication.owner != this) return std::nullopt;
    std::lock_guard<std::mutex> guard(lock_);
    if (publication.revision != revision_) return std::nullopt;
    auto result = write();
    if (result) {
        retireOutgoingLocked();
        revision_ += 1;
    }
    return result;
}

bool ZVMacClipboardFileState::whileCurrent(const Publication& publication, const std::function<void()>& action) {
    if (publication.owner != this) return false;
    std::lock_guard<std::mutex> guard(lock_);
    if (publication.revision != revision_) return false;
    action();
    return true;
}

void ZVMacClipboardFileState::finishOutgoing(const std::optional<ZVBytes>& id) {
    std::lock_guard<std::mutex> guard(lock_);
    std::optional<ZVBytes> current = outgoing_ ? std::optional<ZVBytes>(outgoing_->id) : std::nullopt;
    if (current == id) outgoing_.reset();
    if (id) dropCancellationLocked(*id);
}

bool ZVMacClipboardFileState::hasRoomForOffer() const {
    std::lock_guard<std::mutex> guard(lock_);
    return offersLocked() < kMaximumOffers;
}

ZVMacClipboardFileState::Outgoing* ZVMacClipboardFileState::cancellationLocked(const ZVBytes& id) {
    for (auto& entry : cancellations_) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

void ZVMacClipboardFileState::dropCancellationLocked(const ZVBytes& id) {
    cancellations_.erase(std::remove_if(cancellations_.begin(), cancellations_.end(),
                                        [&](const Outgoing& entry) { return entry.id == id; }),
                         cancellations_.end());
    cancellationRetries_.erase(id);
}

std::optional<std::string> ZVMacClipboardFileState::cancellationPeer(const ZVBytes& id) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& entry : cancellations_) {
        if (entry.id == id) return entry.peer;
    }
    return std::nullopt;
}

bool ZVMacClipboardFileState::deferJournalAttempt(const ZVBytes& id, uint64_t now) {
    std::lock_guard<std::mutex> guard(lock_);
    Outgoing* entry = cancellationLocked(id);
    if (!entry || now < entry->nextJournalAttemptAt) return false;
    entry->nextJournalAttemptAt = now > std::numeric_limits<uint64_t>::max() - kJournalAttemptInterval
                                      ? std::numeric_limits<uint64_t>::max()
                                      : now + kJournalAttemptInterval;
    return true;
}

bool ZVMacClipboardFileState::noteJournalMissing(const ZVBytes& id, bool missing, uint64_t now) {
    std::lock_guard<std::mutex> guard(lock_);
    Outgoing* entry = cancellationLocked(id);
    if (!entry) return false;
    if (!missing) {
        entry->missingSince.reset();
        return false;
    }
    if (!entry->missingSince) {
        entry->missingSince = now;
        return false;
    }
    uint64_t since = *entry->missingSince;
    bool expired = since > std::numeric_limits<uint64_t>::max() - kForgetMissingAfter
                       ? false
                       : now >= since + kForgetMissingAfter;
    if (!expired) return false;
    dropCancellationLocked(id);
    return true;
}

std::optional<ZVMacClipboardFileState::CancellationRetry> ZVMacClipboardFileState::cancellationRetry(
    const ZVBytes& id) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = cancellationRetries_.find(id);
    if (found == cancellationRetries_.end()) return std::nullopt;
    return found->second;
}

void ZVMacClipboardFileState::setCancellationRetry(const ZVBytes& id, const std::string& peer, const ZVBytes& wire) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!cancellationLocked(id)) return;
    cancellationRetries_[id] = CancellationRetry{peer, wire};
}

void ZVMacClipboardFileState::dropCancellation(const ZVBytes& id) {
    std::lock_guard<std::mutex> guard(lock_);
    dropCancellationLocked(id);
}

std::optional<std::string> ZVMacClipboardFileState::session() const {
    std::lock_guard<std::mutex> guard(lock_);
    return session_;
}

uint64_t ZVMacClipboardFileState::revision() const {
    std::lock_guard<std::mutex> guard(lock_);
    return revision_;
}

uint64_t ZVMacClipboardFileState::sessionGeneration() const {
    std::lock_guard<std::mutex> guard(lock_);
    return sessionGeneration_;
}

uint64_t ZVMacClipboardFileState::contentBarrier() const {
    std::lock_guard<std::mutex> guard(lock_);
    return contentBarrier_;
}

std::optional<ZVMacClipboardFileState::Outgoing> ZVMacClipboardFileState::outgoing() const {
    std::lock_guard<std::mutex> guard(lock_);
    return outgoing_;
}

std::deque<ZVMacClipboardFileState::Outgoing> ZVMacClipboardFileState::cancellations() const {
    std::lock_guard<std::mutex> guard(lock_);
    return cancellations_;
}

std::optional<ZVMacClipboardFileState::SeenAnnouncement> ZVMacClipboardFileState::announcement(
    const ZVBytes& origin) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = announcements_.find(origin);
    if (found == announcements_.end()) return std::nullopt;
    return found->second;
}

}  // namespace corvessa
