#pragma once
// One program's end of file transfer: the peer it transfers with, its transfer executor, its
// clipboard file state and the callbacks that turn progress into event lines. This is the
// bridge's outer surface; the transfer protocol itself lands with the file transfer engine, and
// until then file-control lines are refused (nothing is queued) and no transfer exists.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/storage/MacFileTransferExecutor.h"
#include "files/transfer/ZVMacClipboardFileState.h"

namespace corvessa {

enum class ZVMacFileRole { host, controller };

class ZVMacFileBridge : public std::enable_shared_from_this<ZVMacFileBridge> {
public:
    using EventCallback = std::function<void(const std::string& json)>;
    using ClipboardFilesCallback = std::function<void(const std::vector<std::string>& paths)>;

    static std::shared_ptr<ZVMacFileBridge> create(ZVMacFileRole role);

    ZVMacFileRole role() const { return role_; }
    std::mutex& lock() { return lock_; }
    const std::shared_ptr<MacFileTransferExecutor>& transferExecutor() const { return executor_; }
    ZVMacClipboardFileState& clipboardFilesState() { return clipboardFiles_; }

    // Callbacks installed by the application before the first transfer.
    EventCallback onProgress;
    EventCallback onConflict;
    EventCallback onCleanupDeferred;
    ClipboardFilesCallback onClipboardFiles;

    // A parent line beginning "ZV_FILE_CONTROL"; answers whether its work was queued.
    bool submitFileControlCommand(std::string_view line);
    // The peer identity (1 to 256 characters) transfers belong to; false for another length.
    bool setDesiredPeer(const std::string& identity);
    std::optional<std::string> desiredPeer() const;
    void scheduleClipboardCancellationRetries();
    // Called under lock(): live transfers wait for a reconnect.
    void suspendForReconnect();
    void failPendingFetches(const std::string& message);

private:
    explicit ZVMacFileBridge(ZVMacFileRole role);

    const ZVMacFileRole role_;
    std::mutex lock_;
    std::shared_ptr<MacFileTransferExecutor> executor_;
    ZVMacClipboardFileState clipboardFiles_;
    mutable std::mutex peerLock_;
    std::optional<std::string> desiredPeer_;
};

}  // namespace corvessa
