#pragma once
// The clipboard exchange as both programs run it around their clipboard sync: the poll that
// sends a local text or file list to the peer, the writes of the peer's text and committed
// files into the local pasteboard, and the "clipboard-sync" and "clipboard-files" events. The programs differ only in the roles below and in when they
// activate the sync and poll.
//
// Threads: polls and activations run on the program's clipboard queue and read the pasteboard
// synchronously on the main queue; writes of peer text run on the main queue. No hop to the
// main queue is made while holding the clipboard sync's, the file bridge's, the clipboard file
// state's or the feature gate's lock: the main queue may itself be waiting for one of them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/clipboard/ZVMacClipboardSync.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "peerlink/ZVReliableDataChannel.h"
#include "platform/DispatchQueue.h"

namespace corvessa {

struct ZVClipboardExchangeRoles {
    uint32_t clipboardFilesMask = 0;  // the session feature that allows sending clipboard files
    const char* ownDirection = "";    // events for own content sent to the peer
    const char* peerDirection = "";   // events for the peer's content written here
    static ZVClipboardExchangeRoles controller() { return {0x8, "to-host", "to-client"}; }
    static ZVClipboardExchangeRoles host() { return {0x400, "to-client", "to-host"}; }
};

class ZVClipboardExchange : public std::enable_shared_from_this<ZVClipboardExchange> {
public:
    struct Wiring {
        std::shared_ptr<ZVMacClipboardSync> sync;
        // Each gives null once the program is gone.
        std::function<std::shared_ptr<ZVMacFileBridge>()> fileBridge;
        std::function<std::shared_ptr<ZVReliableDataChannel>()> channel;
        std::function<bool(uint32_t mask)> featuresAllow;
        // The program's configured clipboard generation (0 when none).
        std::function<uint64_t()> configuration;
        // The serial queue polls and activations run on.
        std::shared_ptr<platform::DispatchQueue> queue;
    };

    static std::shared_ptr<ZVClipboardExchange> create(ZVClipboardExchangeRoles roles, Wiring wiring);

    // One poll: a new local text or file list goes to the peer. Runs on the calling thread; a
    // file list is hashed whole under the file bridge's lock, so never call it from the pump.
    void pollClipboard();
    // Starts a poll on the clipboard queue unless one is under way; never waits for it.
    bool startPoll();
    bool pollRunning() const { return polling_.load(); }
    // Activates the sync for this generation with a fresh reading, on the clipboard queue after
    // everything queued before; a deactivation queued later therefore stays the last word.
    void activateLater(uint64_t generation);
    void deactivateLater(uint64_t generation);

    // The peer's text: true when it was written to the local pasteboard.
    bool applyRemoteClipboardText(const std::string& text);
    // Main queue: the write itself.
    bool writeRemoteClipboardText(const std::string& text, const ZVMacClipboardSync::Ticket& ticket);
    // One "ZVXT" message of the reliable data channel: whether the channel may take it as
    // delivered. It is held back only while a later delivery can still be written; text that
    // can never be written is consumed, so it never blocks the messages queued behind it.
    bool deliverClipboardMessage(ZVByteView message);

    // The file bridge's onClipboardFiles: the peer's committed files, put on the local
    // pasteboard later on the main queue while their publication is still current.
    void onRemoteClipboardFiles(const std::vector<std::string>& paths,
                                const ZVMacClipboardFileState::Publication& publication);
    // Main queue: the write itself; true when the files were written.
    bool writeRemoteClipboardFiles(const std::vector<std::string>& paths, const ZVMacClipboardSync::Ticket& ticket,
                                   const ZVMacClipboardFileState::Publication& publication);

    const std::shared_ptr<ZVMacClipboardSync>& sync() const { return wiring_.sync; }

private:
    ZVClipboardExchange(ZVClipboardExchangeRoles roles, Wiring wiring);
    bool announceClipboardFiles(const ZVMacClipboardSync::Candidate& candidate);
    void supersedeFileOffers();
    void emitSync(const char* direction, size_t bytes) const;

    const ZVClipboardExchangeRoles roles_;
    const Wiring wiring_;
    std::atomic<bool> polling_{false};
};

// The files the general pasteboard offers now (none on offer: empty); none when it could not
// be read or there is no desktop of this side's own to ask. What the file bridge asks at start before it removes received clipboard sets.
std::optional<std::vector<std::string>> offeredClipboardFiles();

}  // namespace corvessa
