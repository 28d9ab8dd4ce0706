#pragma once
// Which clipboard session the file bridge's clipboard offers belong to, which peer
// announcements were admitted and claimed, and what supersedes an offer: a new session forgets
// the peer's announcements and retires the own offer; a text sent or written, or a newer own
// offer, retires it too, and a retired offer waits here until its cancellation is done.
//
// Every operation takes the lock for its whole run. Callers may hold the bridge's lock and the
// clipboard sync's lock (in that order) when they call in; nothing here calls out except the
// write given to deliverPublication.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/Bytes.h"

namespace corvessa {

class ZVMacClipboardFileState {
public:
    // The most offers (current plus superseded) and peer origins kept at once.
    static constexpr size_t kMaximumOffers = 32;
    static constexpr size_t kMaximumOrigins = 128;
    static constexpr uint64_t kJournalAttemptInterval = 1'000'000'000;
    static constexpr uint64_t kForgetMissingAfter = 30'000'000'000;

    struct Outgoing {
        ZVBytes id;
        std::string peer;
        uint64_t nextJournalAttemptAt = 0;
        std::optional<uint64_t> missingSince;
    };
    struct Admission {
        uint64_t session = 0;  // the session generation when admitted
        uint64_t barrier = 0;  // the content barrier when admitted
        std::optional<ZVBytes> identity;
        bool operator==(const Admission&) const = default;
    };
    struct SeenAnnouncement {
        uint64_t generation = 0;
        ZVBytes identity;
        Admission admission;
        bool consumed = false;
    };
    struct CancellationRetry {
        std::string peer;
        ZVBytes wire;
    };
    struct Publication {
        const ZVMacClipboardFileState* owner = nullptr;
        uint64_t revision = 0;
        bool operator==(const Publication&) const = default;
    };

    // Switches to the session when its identifier differs; answers whether it switched.
    bool beginSession(const std::string& session);
    // A text was sent to or written from the peer.
    void supersedeByText();

    std::optional<Admission> admitAnnouncement(const ZVBytes& origin, uint64_t generation, const ZVBytes& identity);
    std::optional<Publication> claimAnnouncement(const ZVBytes& origin, uint64_t generation, const Admission& admission);
    // Makes a new own offer current, retiring the one before; false at the limit of offers.
    bool beginOutgoing(const ZVBytes& id, const std::string& peer);
    // Runs the write only while the publication is current; a successful write retires the own
    // offer. The write gives the pasteboard's new change count, or none when it failed.
    std::optional<int64_t> deliverPublication(const Publication& publication,
                                              const std::function<std::optional<int64_t>()>& write);
    // An own transfer ended: it is neither current nor waiting for a cancellation any more.
    void finishOutgoing(const std::optional<ZVBytes>& id);
    // Runs with the lock held while the publication is current (false otherwise).
    bool whileCurrent(const Publication& publication, const std::function<void()>& action);
    // Whether offers can be counted below the limit.
    bool hasRoomForOffer() const;

    // The cancellation retry's bookkeeping.
    std::optional<std::string> cancellationPeer(const ZVBytes& id) const;
    bool deferJournalAttempt(const ZVBytes& id, uint64_t now);
    bool noteJournalMissing(const ZVBytes& id, bool missing, uint64_t now);
    std::optional<CancellationRetry> cancellationRetry(const ZVBytes& id) const;
    void setCancellationRetry(const ZVBytes& id, const std::string& peer, const ZVBytes& wire);
    void dropCancellation(const ZVBytes& id);

    std::optional<std::string> session() const;
    uint64_t revision() const;
    uint64_t sessionGeneration() const;
    uint64_t contentBarrier() const;
    std::optional<Outgoing> outgoing() const;
    std::deque<Outgoing> cancellations() const;
    std::optional<SeenAnnouncement> announcement(const ZVBytes& origin) const;

private:
    // Caller holds lock_.
    void retireOutgoingLocked();
    size_t offersLocked() const { return cancellations_.size() + (outgoing_ ? 1 : 0); }
    Outgoing* cancellationLocked(const ZVBytes& id);
    void dropCancellationLocked(const ZVBytes& id);

    mutable std::mutex lock_;
    std::optional<std::string> session_;
    uint64_t revision_ = 0;
    uint64_t sessionGeneration_ = 0;
    uint64_t contentBarrier_ = 0;
    std::map<ZVBytes, uint64_t, ZVBytesLess> origins_;
    std::map<ZVBytes, SeenAnnouncement, ZVBytesLess> announcements_;
    std::optional<Outgoing> outgoing_;
    std::deque<Outgoing> cancellations_;
    std::map<ZVBytes, CancellationRetry, ZVBytesLess> cancellationRetries_;
};

}  // namespace corvessa
