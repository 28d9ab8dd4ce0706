#pragma once
// The panel's status texts: local failures, file reasons, remote roots and folder loads, and the
// one-line progress of a transfer. Every text comes from the application's catalogue through the
// injected lookup, with each "{name}" replaced by its value.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "files/transfer/ZVMacTransferProgress.h"

namespace corvessa {

using ZVMacPanelTextLookup =
    std::function<std::string(std::string_view key, const std::map<std::string, std::string>& values)>;

class ZVMacFilePanelTexts {
public:
    explicit ZVMacFilePanelTexts(ZVMacPanelTextLookup lookup) : lookup_(std::move(lookup)) {}

    std::string text(std::string_view key, const std::map<std::string, std::string>& values = {}) const;

    // "files.reason." and the reason's name; "files.reason.unspecified" for none, unspecified and
    // raw values that name no reason.
    static std::string reasonKey(uint32_t reason);
    // The reason's text; an unspecified reason with a non-zero code says the code.
    std::string reasonText(uint32_t reason, int32_t code) const;
    // A local folder that could not be listed, worded as the remote ones: the system error's
    // reason where one fits, else its number.
    std::string localStatusText(int32_t error, const std::string& path) const;
    // A folder whose listing gave no page that could be read: the host's answers are not of
    // this program's version.
    std::string folderNotListedText(const std::string& path) const;
    // Names of a listing left out because they cannot be shown here: the first (as it can be
    // drawn, control bytes as "?") and how many more, and why.
    std::string namesNotShownText(const std::vector<std::string>& names) const;
    // A name as the one-line status can draw it: control bytes (a line break) as "?".
    static std::string oneLineName(std::string name);
    // A typed path that names no folder: neither a full path nor one from the home folder ("~").
    std::string notAFullPathText(const std::string& typed) const;
    // rootsReason / listReason: the last refusal's raw reason (0 when none counted).
    std::string remoteRootsStatusText(int32_t error, bool retrying, uint32_t rootsReason) const;
    std::string remoteListStatusText(int32_t error, const std::string& path, bool retrying, uint32_t listReason,
                                     int32_t hostError) const;
    // Arrow, two spaces, then percent and the record's speed (none while unknown), what a paused
    // or reconnecting transfer waits for, that a transfer whose bytes are all across is being
    // verified, 100% alone once it completed, or the failure of an ended transfer (with the error
    // when there is no reason).
    std::string progressLine(const ZVMacTransferProgress& progress) const;
    // Arrow, two spaces and the wait for a decision on a name the destination already holds.
    std::string conflictWaitingLine(bool outgoing, const std::string& name) const;

private:
    ZVMacPanelTextLookup lookup_;
};

}  // namespace corvessa
