#include "files/clipboard/ZVMacClipboardSync.h"

#include "common/Hex.h"
#include "platform/Crypto.h"

namespace corvessa {

ZVMacClipboardSync::ZVMacClipboardSync(std::function<double()> clock) : clock_(std::move(clock)) {}

bool ZVMacClipboardSync::isSessionIdentifier(const std::string& text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool ZVMacClipboardSync::canConfigure(const std::optional<std::string>& session,
                                      const std::optional<std::string>& key) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (session) return isSessionIdentifier(*session) && !closedSessions_.contains(*session);
    auto remembered = rememberedSessions_.find(key.value_or(""));
    return remembered == rememberedSessions_.end() || !closedSessions_.contains(remembered->second);
}

std::optional<uint64_t> ZVMacClipboardSync::configure(const std::optional<std::string>& key,
                                                      const std::optional<std::string>& session) {
    std::lock_guard<std::mutex> guard(lock_);
    std::string chosen;
    std::string keyText = key.value_or("");
    if (session) {
        if (!isSessionIdentifier(*session) || closedSessions_.contains(*session)) return std::nullopt;
        chosen = *session;
    } else if (auto remembered = rememberedSessions_.find(keyText); remembered != rememberedSessions_.end()) {
        if (closedSessions_.contains(remembered->second)) return std::nullopt;
        chosen = remembered->second;
    } else {
        chosen = newSessionIdentifier();
    }
    rememberedSessions_[keyText] = chosen;
    active_ = false;
    ticket_ = Ticket{chosen, nextConfiguration_++};
    return ticket_->configuration;
}

void ZVMacClipboardSync::closeSession(const std::string& session) {
    if (!isSessionIdentifier(session)) return;
    std::lock_guard<std::mutex> guard(lock_);
    closedSessions_.insert(session);
    if (ticket_ && ticket_->session == session) {
        ticket_.reset();
        active_ = false;
    }
}

void ZVMacClipboardSync::deactivate(uint64_t configuration) {
    std::lock_guard<std::mutex> guard(lock_);
    if (ticket_ && ticket_->configuration == configuration) active_ = false;
}

std::string ZVMacClipboardSync::newSessionIdentifier() const {
    return hexStringFromData(platform::secureRandomBytes(16));
}

}  // namespace corvessa
