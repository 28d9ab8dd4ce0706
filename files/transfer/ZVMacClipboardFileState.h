#pragma once
// Which clipboard session the file bridge's clipboard offers belong to, and what supersedes
// them: a new session forgets the peer's announcements and retires the own offer; a text sent
// or written retires the own offer and voids any admission made before it.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/Bytes.h"

namespace corvessa {

class ZVMacClipboardFileState {
public:
    struct Outgoing {
        ZVBytes id;
        std::string peer;
        uint64_t nextJournalAttemptAt = 0;
        std::optional<uint64_t> missingSince;
    };

    // Switches to the session when its identifier differs; answers whether it switched.
    bool beginSession(const std::string& session);
    // A text was sent to or written from the peer.
    void supersedeByText();

    std::optional<std::string> session() const;
    uint64_t revision() const;
    uint64_t sessionGeneration() const;
    uint64_t contentBarrier() const;
    std::optional<Outgoing> outgoing() const;
    std::deque<Outgoing> cancellations() const;
    // Makes an offer current (the clipboard files transfers set this when they announce).
    void setOutgoingForTesting(Outgoing offer);

private:
    // Caller holds lock_.
    void retireOutgoingLocked();

    mutable std::mutex lock_;
    std::optional<std::string> session_;
    uint64_t revision_ = 0;
    uint64_t sessionGeneration_ = 0;
    uint64_t contentBarrier_ = 0;
    std::map<ZVBytes, uint64_t> origins_;
    std::map<ZVBytes, uint64_t> announcements_;
    std::optional<Outgoing> outgoing_;
    std::deque<Outgoing> cancellations_;
};

}  // namespace corvessa
