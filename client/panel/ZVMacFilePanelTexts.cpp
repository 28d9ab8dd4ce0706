#include "client/panel/ZVMacFilePanelTexts.h"

#include <cerrno>

#include "client/panel/ZVMacFileCellFormat.h"
#include "files/storage/ZVFileReason.h"

namespace corvessa {

namespace {

constexpr int32_t kTimedOut = 60;
constexpr int32_t kBusy = 16;
const std::string kRightArrow = "\xE2\x86\x92";
const std::string kLeftArrow = "\xE2\x86\x90";

}  // namespace

std::string ZVMacFilePanelTexts::text(std::string_view key, const std::map<std::string, std::string>& values) const {
    return lookup_ ? lookup_(key, values) : std::string(key);
}

std::string ZVMacFilePanelTexts::reasonKey(uint32_t reason) {
    return std::string("files.reason.") + fileReasonName(reason);
}

std::string ZVMacFilePanelTexts::reasonText(uint32_t reason, int32_t code) const {
    std::string key = reasonKey(reason);
    if (key == "files.reason.unspecified" && code != 0) {
        return text("files.reason.unspecifiedCode", {{"error", std::to_string(code)}});
    }
    return text(key);
}

std::string ZVMacFilePanelTexts::localStatusText(int32_t error, const std::string& path) const {
    if (error == kTimedOut) return text("files.localFilesystemTimedOut");
    if (error == kBusy) return text("files.localFilesystemBusy");
    std::string reason;
    switch (error) {
        case EACCES:
        case EPERM:
            reason = text("files.reason.accessDenied");
            break;
        case ENOENT:
        case ENOTDIR:
            reason = text("files.reason.notFound");
            break;
        default:
            reason = text("files.reason.systemError", {{"error", std::to_string(error)}});
            break;
    }
    return text("files.remoteListFailed", {{"path", path}, {"reason", reason}});
}

std::string ZVMacFilePanelTexts::folderNotListedText(const std::string& path) const {
    return text("files.remoteListFailed", {{"path", path}, {"reason", text("files.reason.protocol")}});
}

std::string ZVMacFilePanelTexts::oneLineName(std::string name) {
    for (char& c : name)
        if (uint8_t(c) < 0x20 || c == 0x7F) c = '?';
    return name;
}

std::string ZVMacFilePanelTexts::namesNotShownText(const std::vector<std::string>& names) const {
    if (names.empty()) return {};
    std::string name = oneLineName(names.front());
    if (names.size() > 1) name += " (+" + std::to_string(names.size() - 1) + ")";
    return text("files.notShown", {{"name", name}, {"reason", text("files.reason.nameNotSendable")}});
}

std::string ZVMacFilePanelTexts::notAFullPathText(const std::string& typed) const {
    return text("files.remoteListFailed", {{"path", typed}, {"reason", text("files.reason.notFullPath")}});
}

std::string ZVMacFilePanelTexts::remoteRootsStatusText(int32_t error, bool retrying, uint32_t rootsReason) const {
    std::string inner;
    if (rootsReason != 0) {
        inner = text("files.remoteRootsFailed", {{"reason", text(reasonKey(rootsReason))}});
    } else if (error == kTimedOut) {
        inner = text("files.remoteRootsTimedOut");
    } else if (error == kBusy) {
        inner = text("files.remoteRootsBusy");
    } else {
        inner = text("files.remoteRootsError", {{"error", std::to_string(error)}});
    }
    return text(retrying ? "files.remoteRootsRetrying" : "files.remoteRootsRetry", {{"reason", inner}});
}

std::string ZVMacFilePanelTexts::remoteListStatusText(int32_t error, const std::string& path, bool retrying,
                                                      uint32_t listReason, int32_t hostError) const {
    std::string inner;
    if (listReason != 0) {
        inner = text("files.remoteListFailed", {{"path", path}, {"reason", reasonText(listReason, hostError)}});
    } else if (error == kTimedOut) {
        inner = text("files.remoteListTimedOut", {{"path", path}});
    } else if (error == kBusy) {
        inner = text("files.remoteListBusy", {{"path", path}});
    } else {
        inner = text("files.remoteListError", {{"error", std::to_string(error)}, {"path", path}});
    }
    return text(retrying ? "files.remoteListRetrying" : "files.remoteListRetry", {{"reason", inner}});
}

std::string ZVMacFilePanelTexts::progressLine(const ZVMacTransferProgress& progress) const {
    const std::string& arrow = progress.outgoing ? kRightArrow : kLeftArrow;
    bool ended = progress.state == ZVMacTransferState::cancelled || progress.state == ZVMacTransferState::failed;
    if (ended && progress.reason != 0) {
        if (progress.state == ZVMacTransferState::cancelled &&
            progress.reason == uint32_t(ZVFileReason::cancelled)) {
            return arrow + "  " + text("files.reason.cancelled");
        }
        return arrow + "  " + text("files.transferFailedReason", {{"reason", text(reasonKey(progress.reason))}});
    }
    // A failure without a reason still says it failed, and with which error.
    if (progress.state == ZVMacTransferState::failed && progress.error != 0) {
        return arrow + "  " + text("files.transferFailedReason", {{"reason", reasonText(1, progress.error)}});
    }
    if (progress.state == ZVMacTransferState::paused || progress.state == ZVMacTransferState::waitingReconnect) {
        // Neither wait has a reason of its own: a pause comes from a parent (either side's), and a
        // full disk ends a transfer rather than holding it.
        std::string why = progress.state == ZVMacTransferState::paused ? text("files.waitingPaused")
                                                                       : text("files.waitingReconnect");
        return arrow + "  " + text("files.waiting", {{"reason", why}});
    }
    // A finished copy has no speed left to show, only that it is whole.
    if (progress.state == ZVMacTransferState::completed) return arrow + "  100%";
    // Every byte is across and the receiver checks and commits them: on a large copy that takes
    // seconds, and a line standing at 100% would say nothing of it.
    if (progress.state == ZVMacTransferState::verifying ||
        (progress.state == ZVMacTransferState::transferring && progress.completedBytes >= progress.totalBytes)) {
        return arrow + "  " + text("files.verifying");
    }
    unsigned __int128 divisor = progress.totalBytes < 2 ? 1 : progress.totalBytes;
    unsigned __int128 percent = (unsigned __int128)progress.completedBytes * 100 / divisor;
    if (percent > 100) percent = 100;
    std::string line = arrow + "  " + std::to_string(uint64_t(percent)) + "%";
    // No rate is known before the second record of a transfer: none is shown rather than zero.
    if (progress.bytesPerSecond != 0) line += "  " + fileSizeText(progress.bytesPerSecond) + "/s";
    return line;
}

std::string ZVMacFilePanelTexts::conflictWaitingLine(bool outgoing, const std::string& name) const {
    return (outgoing ? kRightArrow : kLeftArrow) + "  " + text("files.waitingConflict", {{"name", name}});
}

}  // namespace corvessa
