#include "client/app/ZVRequestRepeatTable.h"

namespace corvessa {

void ZVRequestRepeatTable::queue(uint32_t kind, const std::string& text, uint64_t version, bool bump) {
    auto found = entries_.find(kind);
    uint64_t newVersion = version;
    bool unchanged = false;
    if (found == entries_.end()) {
        newVersion = bump ? 1 : version;
    } else if (bump) {
        if (found->second.text && *found->second.text == text) {
            unchanged = true;
            newVersion = found->second.version;
        } else {
            newVersion = found->second.version + 1;
        }
    }
    if (!unchanged) {
        ZVRequestRepeat& entry = entries_[kind];
        if (!(entry.text && entry.version == newVersion)) {
            entry.copies = 0;
            entry.lastSentAt = 0;
            entry.messageIDs.clear();
        }
        entry.version = newVersion;
        entry.text = text;
    }
    if (kind == kResolutionKind || kind == kStreamSettingsKind) sessionRequests_[kind] = {text, newVersion};
}

std::vector<std::string> ZVRequestRepeatTable::pump(uint64_t nowMs, const Send& send) {
    std::vector<std::string> events;
    for (auto& [kind, entry] : entries_) {
        if (!entry.isDue(nowMs)) continue;
        entry.recordAttempt(nowMs, send(kind, *entry.text));
        if (entry.copies > 1) {
            events.push_back("{\"type\":\"request-repeat\",\"id\":" + std::to_string(kind) +
                             ",\"copies\":" + std::to_string(entry.copies) + "}");
        }
    }
    return events;
}

ZVRequestRepeat* ZVRequestRepeatTable::find(uint32_t kind) {
    auto found = entries_.find(kind);
    return found == entries_.end() ? nullptr : &found->second;
}

}  // namespace corvessa
