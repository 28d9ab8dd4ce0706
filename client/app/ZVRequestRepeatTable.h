#pragma once
// The controller's control requests that are repeated until the host answers them, one pending
// request per kind, with the latest resolution and stream-settings requests remembered so that a
// media reconnect can send them again. The caller guards the table with its request lock.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/app/ZVControlMessageKinds.h"
#include "client/app/ZVRequestRepeat.h"

namespace corvessa {

class ZVRequestRepeatTable {
public:
    static constexpr uint32_t kResolutionKind = kResolutionRequestKind;
    static constexpr uint32_t kStreamSettingsKind = corvessa::kStreamSettingsKind;

    // Gives the message ID of the copy that went out, or none when nothing was sent.
    using Send = std::function<std::optional<uint32_t>(uint32_t kind, const std::string& text)>;

    // A new pending text. With `bump` the version moves on only when the text differs from the
    // pending one (the same pending text keeps its back-off); without it the given version is
    // taken, and a pending text of that version keeps its copies and timing.
    void queue(uint32_t kind, const std::string& text, uint64_t version, bool bump);
    // Sends every due copy in ascending kind order; gives the "request-repeat" event texts.
    std::vector<std::string> pump(uint64_t nowMs, const Send& send);
    ZVRequestRepeat* find(uint32_t kind);
    // A media reconnect drops every pending request; the remembered ones stay.
    void dropPending() { entries_.clear(); }
    const std::map<uint32_t, std::pair<std::string, uint64_t>>& sessionRequests() const { return sessionRequests_; }

private:
    std::map<uint32_t, ZVRequestRepeat> entries_;
    std::map<uint32_t, std::pair<std::string, uint64_t>> sessionRequests_;
};

}  // namespace corvessa
