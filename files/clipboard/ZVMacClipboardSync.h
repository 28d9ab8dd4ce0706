#pragma once
// Binds the clipboard exchange to a clipboard session and a configuration generation, remembers
// per session what was last taken from or written to the local pasteboard, judges whether a
// local change is new content for the peer, and keeps content that came from the peer from
// being sent back. It never polls and never talks to the peer itself.
//
// Every operation holds `lock()` for its whole run; fingerprints are computed before it is
// taken. `commit` runs its send and `writeRemote` its write under the lock: neither may call
// back into the sync, and no code may take the file bridge's lock while holding this one.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "files/clipboard/ZVClipboardFingerprints.h"
#include "files/clipboard/ZVMacPasteboardSnapshot.h"
#include "peerlink/ZVReliableDataChannel.h"

namespace corvessa {

class ZVMacClipboardSync {
public:
    struct Ticket {
        std::string session;
        uint64_t generation = 0;
        bool operator==(const Ticket&) const = default;
    };

    struct History {
        int64_t start = 0;
        bool pending = true;
        std::optional<int64_t> consumed;
        ZVClipboardFingerprints current;
        uint64_t revision = 0;
        double touched = 0;
    };

    struct Candidate {
        Ticket ticket;
        ZVMacPasteboardSnapshot snapshot;
        ZVMacClipboardKind kind = ZVMacClipboardKind::text;
        ZVBytes fingerprint;
        uint64_t revision = 0;
    };

    using FileFingerprint = std::function<std::optional<ZVBytes>(const std::vector<std::string>&)>;

    // clock: seconds since 1970; fileFingerprint: none for fingerprintClipboardFiles.
    explicit ZVMacClipboardSync(std::function<double()> clock, FileFingerprint fileFingerprint = {});

    // 32 characters of 0-9 and a-f.
    static bool isSessionIdentifier(const std::string& text);

    // Whether configure with the same arguments would succeed; changes nothing.
    bool canConfigure(const std::optional<std::string>& key, const std::optional<std::string>& session) const;
    // The new generation, or none when refused.
    std::optional<uint64_t> configure(const std::optional<std::string>& key, const std::optional<std::string>& session);
    void activate(uint64_t generation, const ZVMacPasteboardSnapshot& snapshot);
    void deactivate(uint64_t generation);
    void closeSession(const std::string& session);
    std::optional<int64_t> consumedChangeCount(const Ticket& ticket) const;
    std::optional<Candidate> takeLocalChange(const ZVMacPasteboardSnapshot& snapshot, const Ticket& ticket);
    bool commit(const Candidate& candidate, const std::function<bool()>& send);
    // One control message "ZVXT" holding the payload; sent when the channel takes it.
    bool sendLocalText(const Candidate& candidate, const ZVBytes& payload, ZVReliableDataChannel& channel);
    // write: the pasteboard's new change count, or none when the write failed or was refused.
    bool writeRemote(ZVMacClipboardKind kind, const std::optional<ZVBytes>& fingerprint, const Ticket& ticket,
                     const ZVMacPasteboardSnapshot& before, const std::function<std::optional<int64_t>()>& write);
    ZVClipboardFingerprints fingerprints(const ZVMacPasteboardSnapshot& snapshot) const;

    // Whether text could still be written under this generation, now or once activated: it is
    // the configured one and its session is not closed.
    bool writable(uint64_t generation) const;
    // The current ticket while the exchange runs for it.
    std::optional<Ticket> activeTicket() const;

    std::mutex& lock() const { return lock_; }
    // Read under lock().
    const std::optional<Ticket>& ticketLocked() const { return configured_; }
    bool activeLocked() const { return active_; }
    // For tests: a copy of a session's history, when there is one.
    std::optional<History> history(const std::string& session) const;

private:
    static constexpr size_t kRemembered = 64;
    static constexpr double kResumeWindowSeconds = 120;

    bool closedLocked(const std::string& session) const;
    History* currentHistoryLocked(const Ticket& ticket);

    const std::function<double()> now_;
    const FileFingerprint fileFingerprint_;
    mutable std::mutex lock_;
    std::map<std::string, History> histories_;
    std::deque<std::string> closed_;
    std::map<std::string, std::string> legacy_;
    std::deque<std::string> legacyOrder_;
    std::optional<Ticket> configured_;
    uint64_t generation_ = 0;
    bool active_ = false;
};

}  // namespace corvessa
