#include "files/clipboard/ZVClipboardExchange.h"

#include "common/EventLine.h"
#include "files/clipboard/ZVClipboardTextPayload.h"
#include "platform/Display.h"
#include "platform/MainQueue.h"
#include "platform/Pasteboard.h"

namespace corvessa {

std::shared_ptr<ZVClipboardExchange> ZVClipboardExchange::create(ZVClipboardExchangeRoles roles, Wiring wiring) {
    return std::shared_ptr<ZVClipboardExchange>(new ZVClipboardExchange(roles, std::move(wiring)));
}

ZVClipboardExchange::ZVClipboardExchange(ZVClipboardExchangeRoles roles, Wiring wiring)
    : roles_(roles), wiring_(std::move(wiring)) {}

void ZVClipboardExchange::pollClipboard() {
    auto ticket = wiring_.sync->activeTicket();
    if (!ticket) return;
    auto consumed = wiring_.sync->consumedChangeCount(*ticket);
    auto snapshot = readPasteboardSnapshotIfChanged(consumed);
    if (!snapshot) return;
    auto candidate = wiring_.sync->takeLocalChange(*snapshot, *ticket);
    if (!candidate) return;
    if (candidate->kind == ZVMacClipboardKind::files) {
        // Without the feature the change stays unconsumed and is judged again at every poll.
        if (!wiring_.featuresAllow(roles_.clipboardFilesMask)) return;
        if (announceClipboardFiles(*candidate)) {
            emitEventLine(std::string(R"({"type":"clipboard-files","direction":")") + roles_.ownDirection +
                          R"(","count":)" + std::to_string(candidate->snapshot.filePaths.size()) + "}");
        }
        return;
    }
    if (!candidate->snapshot.text) return;
    auto payload = encodeClipboardTextPayload(*candidate->snapshot.text);
    if (!payload) return;
    auto channel = wiring_.channel();
    if (!channel) return;
    // The send happens under the sync's lock; nothing here waits on another queue meanwhile.
    if (!wiring_.sync->sendLocalText(*candidate, *payload, *channel)) return;
    supersedeFileOffers();
    emitSync(roles_.ownDirection, candidate->snapshot.text->size());
}

bool ZVClipboardExchange::startPoll() {
    if (polling_.exchange(true)) return false;
    std::weak_ptr<ZVClipboardExchange> weak = weak_from_this();
    wiring_.queue->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->pollClipboard();
        self->polling_.store(false);
    });
    return true;
}

void ZVClipboardExchange::activateLater(uint64_t generation) {
    std::weak_ptr<ZVClipboardExchange> weak = weak_from_this();
    wiring_.queue->async([weak, generation] {
        auto self = weak.lock();
        if (!self) return;
        auto snapshot = readGeneralPasteboardSnapshot();
        self->wiring_.sync->activate(generation, snapshot);
    });
}

void ZVClipboardExchange::deactivateLater(uint64_t generation) {
    std::weak_ptr<ZVClipboardExchange> weak = weak_from_this();
    wiring_.queue->async([weak, generation] {
        if (auto self = weak.lock()) self->wiring_.sync->deactivate(generation);
    });
}

bool ZVClipboardExchange::applyRemoteClipboardText(const std::string& text) {
    auto ticket = wiring_.sync->activeTicket();
    if (!ticket) return false;
    auto queue = platform::mainQueue();
    if (queue->isCurrent()) return writeRemoteClipboardText(text, *ticket);
    // No clipboard, bridge, file-state or feature lock is held here: the main queue may be
    // waiting for one of them.
    bool written = false;
    std::weak_ptr<ZVClipboardExchange> weak = weak_from_this();
    queue->sync([&] {
        if (auto self = weak.lock()) written = self->writeRemoteClipboardText(text, *ticket);
    });
    return written;
}

bool ZVClipboardExchange::writeRemoteClipboardText(const std::string& text, const ZVMacClipboardSync::Ticket& ticket) {
    auto pasteboard = platform::generalPasteboard();
    auto before = ZVMacPasteboardSnapshot::read(*pasteboard);
    auto fingerprint = fingerprintClipboardText(text);
    bool ok = wiring_.sync->writeRemote(ZVMacClipboardKind::text, fingerprint, ticket, before,
                                        [&]() -> std::optional<int64_t> {
                                            pasteboard->clearContents();
                                            if (!pasteboard->setString(text)) return std::nullopt;
                                            return pasteboard->changeCount();
                                        });
    if (!ok) return false;
    supersedeFileOffers();
    emitSync(roles_.peerDirection, text.size());
    return true;
}

bool ZVClipboardExchange::deliverClipboardMessage(ZVByteView message) {
    auto text = decodeClipboardTextPayload(message);
    if (!text) return true;
    if (applyRemoteClipboardText(*text)) return true;
    // Not written: worth another delivery only while the sync waits for its activation.
    if (wiring_.sync->activeTicket()) return true;
    return !wiring_.sync->writable(wiring_.configuration());
}

bool ZVClipboardExchange::announceClipboardFiles(const ZVMacClipboardSync::Candidate& candidate) {
    auto bridge = wiring_.fileBridge();
    if (!bridge) return false;
    // Lock order: the bridge's lock (taken inside), then the sync's lock (the commit).
    return bridge->announceClipboardFiles(candidate.snapshot.filePaths, [&](const std::function<bool()>& send) {
        return wiring_.sync->commit(candidate, send);
    });
}

void ZVClipboardExchange::onRemoteClipboardFiles(const std::vector<std::string>& paths,
                                                 const ZVMacClipboardFileState::Publication& publication) {
    auto ticket = wiring_.sync->activeTicket();
    if (!ticket) return;  // the files stay where the transfer put them
    std::weak_ptr<ZVClipboardExchange> weak = weak_from_this();
    platform::mainQueue()->async([weak, paths, ticket = *ticket, publication] {
        if (auto self = weak.lock()) self->writeRemoteClipboardFiles(paths, ticket, publication);
    });
}

bool ZVClipboardExchange::writeRemoteClipboardFiles(const std::vector<std::string>& paths,
                                                    const ZVMacClipboardSync::Ticket& ticket,
                                                    const ZVMacClipboardFileState::Publication& publication) {
    auto bridge = wiring_.fileBridge();
    if (!bridge) return false;
    auto pasteboard = platform::generalPasteboard();
    auto before = ZVMacPasteboardSnapshot::read(*pasteboard);
    auto fingerprint = fingerprintClipboardFiles(paths);
    bool ok = wiring_.sync->writeRemote(ZVMacClipboardKind::files, fingerprint, ticket, before,
                                        [&]() -> std::optional<int64_t> {
                                            // A stale publication leaves the pasteboard untouched.
                                            return bridge->clipboardFilesState().deliverPublication(
                                                publication, [&]() -> std::optional<int64_t> {
                                                    pasteboard->clearContents();
                                                    if (!pasteboard->writeFilePaths(paths)) return std::nullopt;
                                                    return pasteboard->changeCount();
                                                });
                                        });
    if (!ok) return false;
    // The sets before this one are offered by no clipboard any more.
    bridge->retireSupersededClipboardSets(paths);
    emitEventLine(std::string(R"({"type":"clipboard-files","direction":")") + roles_.peerDirection +
                  R"(","count":)" + std::to_string(paths.size()) + "}");
    return true;
}

void ZVClipboardExchange::supersedeFileOffers() {
    auto bridge = wiring_.fileBridge();
    if (!bridge) return;
    bridge->clipboardFilesState().supersedeByText();
    bridge->scheduleClipboardCancellationRetries();
}

void ZVClipboardExchange::emitSync(const char* direction, size_t bytes) const {
    emitEventLine(std::string(R"({"type":"clipboard-sync","direction":")") + direction + R"(","bytes":)" +
                  std::to_string(bytes) + "}");
}

std::optional<std::vector<std::string>> offeredClipboardFiles() {
    // Without a desktop of its own this side has no clipboard to ask: nothing can be told.
    if (platform::inMemoryDesktop()) return std::nullopt;
    auto read = platform::generalPasteboard()->filePaths();
    if (read.status == platform::PasteboardReadStatus::value) return read.value;
    if (read.status == platform::PasteboardReadStatus::none) return std::vector<std::string>{};
    return std::nullopt;
}

}  // namespace corvessa
