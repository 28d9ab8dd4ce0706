#pragma once
// Binds clipboard synchronisation to a clipboard session the parent names (or one remembered
// for the peer's request key), numbers each configuration so stale work can tell it is stale,
// and refuses sessions the parent has closed.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace corvessa {

class ZVMacClipboardSync {
public:
    struct Ticket {
        std::string session;
        uint64_t configuration = 0;
    };

    // clock: seconds since 1970, for the sync's change stamps.
    explicit ZVMacClipboardSync(std::function<double()> clock);

    // 32 characters of 0-9 and a-f.
    static bool isSessionIdentifier(const std::string& text);

    // The check without side effects that comes before configure.
    bool canConfigure(const std::optional<std::string>& session, const std::optional<std::string>& key) const;
    // The configuration number of the new ticket, or none when refused.
    std::optional<uint64_t> configure(const std::optional<std::string>& key, const std::optional<std::string>& session);
    void closeSession(const std::string& session);
    void deactivate(uint64_t configuration);

    std::mutex& lock() const { return lock_; }
    // Read under lock().
    const std::optional<Ticket>& ticketLocked() const { return ticket_; }
    bool activeLocked() const { return active_; }

private:
    std::string newSessionIdentifier() const;

    const std::function<double()> clock_;
    mutable std::mutex lock_;
    std::optional<Ticket> ticket_;
    bool active_ = false;
    uint64_t nextConfiguration_ = 1;
    std::map<std::string, std::string> rememberedSessions_;
    std::set<std::string> closedSessions_;
};

}  // namespace corvessa
