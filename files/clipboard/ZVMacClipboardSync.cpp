#include "files/clipboard/ZVMacClipboardSync.h"

#include <algorithm>

#include "common/Hex.h"
#include "peerlink/ZVReliableDataWire.h"
#include "platform/Uuid.h"

namespace corvessa {

ZVMacClipboardSync::ZVMacClipboardSync(std::function<double()> clock, FileFingerprint fileFingerprint)
    : now_(std::move(clock)),
      fileFingerprint_(fileFingerprint ? std::move(fileFingerprint) : FileFingerprint(fingerprintClipboardFiles)) {}

bool ZVMacClipboardSync::isSessionIdentifier(const std::string& text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool ZVMacClipboardSync::closedLocked(const std::string& session) const {
    return std::find(closed_.begin(), closed_.end(), session) != closed_.end();
}

bool ZVMacClipboardSync::canConfigure(const std::optional<std::string>& key,
                                      const std::optional<std::string>& session) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (session) return isSessionIdentifier(*session) && !closedLocked(*session);
    if (!key) return true;
    auto remembered = legacy_.find(*key);
    return remembered == legacy_.end() || !closedLocked(remembered->second);
}

std::optional<uint64_t> ZVMacClipboardSync::configure(const std::optional<std::string>& key,
                                                      const std::optional<std::string>& session) {
    std::lock_guard<std::mutex> guard(lock_);
    std::string chosen;
    if (session) {
        if (!isSessionIdentifier(*session) || closedLocked(*session)) return std::nullopt;
        chosen = *session;
    } else if (auto remembered = key ? legacy_.find(*key) : legacy_.end(); remembered != legacy_.end()) {
        if (closedLocked(remembered->second)) return std::nullopt;
        chosen = remembered->second;
    } else {
        auto uuid = platform::newUuid();
        chosen = hexStringFromData(ZVByteView(uuid.data(), uuid.size()));
        // Only sessions made here are remembered for the key; a named one is the parent's to name.
        if (key) {
            legacy_[*key] = chosen;
            legacyOrder_.push_back(*key);
            if (legacyOrder_.size() > kRemembered) {
                legacy_.erase(legacyOrder_.front());
                legacyOrder_.pop_front();
            }
        }
    }
    if (active_ && configured_) {
        auto old = histories_.find(configured_->session);
        if (old != histories_.end()) old->second.touched = now_();
    }
    generation_ += 1;
    configured_ = Ticket{chosen, generation_};
    active_ = false;
    return generation_;
}

void ZVMacClipboardSync::activate(uint64_t generation, const ZVMacPasteboardSnapshot& snapshot) {
    ZVClipboardFingerprints found = fingerprints(snapshot);
    std::lock_guard<std::mutex> guard(lock_);
    if (!configured_ || configured_->generation != generation || closedLocked(configured_->session)) return;
    const std::string& session = configured_->session;
    double now = now_();
    auto existing = histories_.find(session);
    bool reset = existing == histories_.end() || (!active_ && now - existing->second.touched > kResumeWindowSeconds);
    if (reset) {
        History history;
        history.start = snapshot.changeCount;
        history.touched = now;
        // What is on the pasteboard when a session (re)starts is never sent.
        if (snapshot.status == ZVMacPasteboardReadStatus::ready) {
            history.current = found;
            history.pending = false;
        }
        if (snapshot.status != ZVMacPasteboardReadStatus::changed) history.consumed = snapshot.changeCount;
        histories_[session] = std::move(history);
    }
    active_ = true;
    histories_[session].touched = now;
    if (histories_.size() > kRemembered) {
        auto oldest = histories_.end();
        for (auto it = histories_.begin(); it != histories_.end(); ++it) {
            if (it->first == session) continue;
            if (oldest == histories_.end() || it->second.touched < oldest->second.touched) oldest = it;
        }
        if (oldest != histories_.end()) histories_.erase(oldest);
    }
}

void ZVMacClipboardSync::deactivate(uint64_t generation) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!configured_ || configured_->generation != generation) return;
    if (active_) {
        auto history = histories_.find(configured_->session);
        if (history != histories_.end()) history->second.touched = now_();
    }
    active_ = false;
}

void ZVMacClipboardSync::closeSession(const std::string& session) {
    if (!isSessionIdentifier(session)) return;
    std::lock_guard<std::mutex> guard(lock_);
    histories_.erase(session);
    if (!closedLocked(session)) {
        closed_.push_back(session);
        if (closed_.size() > kRemembered) closed_.pop_front();
    }
    if (configured_ && configured_->session == session) active_ = false;
}

ZVMacClipboardSync::History* ZVMacClipboardSync::currentHistoryLocked(const Ticket& ticket) {
    if (!active_ || configured_ != ticket) return nullptr;
    auto history = histories_.find(ticket.session);
    return history == histories_.end() ? nullptr : &history->second;
}

std::optional<int64_t> ZVMacClipboardSync::consumedChangeCount(const Ticket& ticket) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (!active_ || configured_ != ticket) return std::nullopt;
    auto history = histories_.find(ticket.session);
    if (history == histories_.end()) return std::nullopt;
    return history->second.consumed;
}

std::optional<ZVMacClipboardSync::Candidate> ZVMacClipboardSync::takeLocalChange(
    const ZVMacPasteboardSnapshot& snapshot, const Ticket& ticket) {
    ZVClipboardFingerprints found = fingerprints(snapshot);
    std::lock_guard<std::mutex> guard(lock_);
    History* history = currentHistoryLocked(ticket);
    if (!history) return std::nullopt;
    if (snapshot.status == ZVMacPasteboardReadStatus::changed || history->consumed == snapshot.changeCount) {
        return std::nullopt;
    }
    bool atStart = snapshot.changeCount == history->start && history->pending;
    bool ready = snapshot.status == ZVMacPasteboardReadStatus::ready;
    ZVClipboardFingerprints base = atStart && ready ? found : history->current;
    ZVMacClipboardKind kind = snapshot.filePaths.empty() ? ZVMacClipboardKind::text : ZVMacClipboardKind::files;
    auto fingerprint = found.find(kind);
    auto known = base.find(kind);
    if (fingerprint == found.end() || (known != base.end() && known->second == fingerprint->second)) {
        history->pending = ready ? false : atStart;
        history->consumed = snapshot.changeCount;
        history->current = std::move(base);
        return std::nullopt;
    }
    history->pending = false;
    history->current = std::move(base);
    return Candidate{ticket, snapshot, kind, fingerprint->second, history->revision};
}

bool ZVMacClipboardSync::commit(const Candidate& candidate, const std::function<bool()>& send) {
    std::lock_guard<std::mutex> guard(lock_);
    History* history = currentHistoryLocked(candidate.ticket);
    if (!history || history->revision != candidate.revision) return false;
    if (!send()) return false;
    history->pending = false;
    history->consumed = candidate.snapshot.changeCount;
    history->current = {{candidate.kind, candidate.fingerprint}};
    history->revision += 1;
    return true;
}

bool ZVMacClipboardSync::sendLocalText(const Candidate& candidate, const ZVBytes& payload,
                                       ZVReliableDataChannel& channel) {
    return commit(candidate, [&] {
        std::vector<ZVReliableDataChannel::Part> parts;
        parts.push_back({payload, ZVReliablePriority::control});
        return channel.send(reliabledata::clipboardTextTag, std::move(parts));
    });
}

bool ZVMacClipboardSync::writeRemote(ZVMacClipboardKind kind, const std::optional<ZVBytes>& fingerprint,
                                     const Ticket& ticket, const ZVMacPasteboardSnapshot& before,
                                     const std::function<std::optional<int64_t>()>& write) {
    ZVClipboardFingerprints found = fingerprints(before);
    std::lock_guard<std::mutex> guard(lock_);
    History* history = currentHistoryLocked(ticket);
    if (!history) return false;
    bool atStart = history->start == before.changeCount && history->pending;
    ZVClipboardFingerprints base = history->current;
    bool pending = atStart;
    if (atStart && before.status == ZVMacPasteboardReadStatus::ready) {
        base = std::move(found);
        pending = false;
    }
    auto written = write();
    history->revision += 1;
    if (!written) {
        history->pending = pending;
        history->current = std::move(base);
        return false;
    }
    history->pending = false;
    history->consumed = *written;
    history->current.clear();
    if (fingerprint) history->current[kind] = *fingerprint;
    return true;
}

ZVClipboardFingerprints ZVMacClipboardSync::fingerprints(const ZVMacPasteboardSnapshot& snapshot) const {
    ZVClipboardFingerprints set;
    if (snapshot.status != ZVMacPasteboardReadStatus::ready) return set;
    if (snapshot.text) {
        if (auto text = fingerprintClipboardText(*snapshot.text)) set[ZVMacClipboardKind::text] = std::move(*text);
    }
    if (!snapshot.filePaths.empty()) {
        if (auto files = fileFingerprint_(snapshot.filePaths)) set[ZVMacClipboardKind::files] = std::move(*files);
    }
    return set;
}

bool ZVMacClipboardSync::writable(uint64_t generation) const {
    std::lock_guard<std::mutex> guard(lock_);
    return generation != 0 && configured_ && configured_->generation == generation && !closedLocked(configured_->session);
}

std::optional<ZVMacClipboardSync::Ticket> ZVMacClipboardSync::activeTicket() const {
    std::lock_guard<std::mutex> guard(lock_);
    if (!active_ || !configured_) return std::nullopt;
    return configured_;
}

std::optional<ZVMacClipboardSync::History> ZVMacClipboardSync::history(const std::string& session) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = histories_.find(session);
    if (found == histories_.end()) return std::nullopt;
    return found->second;
}

}  // namespace corvessa
