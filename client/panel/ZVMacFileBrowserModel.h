#pragma once
// The plain state behind the two panes of the file panel: the shown folder, roots and entries,
// back and forward history, and the request whose pages are merged. Main thread only.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "files/storage/ZVMacFileRecords.h"

namespace corvessa {

enum class ZVMacFilePaneSide { local, remote };

class ZVMacFileBrowserModel {
public:
    static constexpr size_t kMaximumBackHistory = 64;

    struct Pane {
        std::string path;  // shown or loading; empty = none yet
        std::vector<ZVMacFileRoot> roots;  // remote pane: roots of the current roots request
        std::vector<ZVMacFileEntry> entries;
        std::vector<std::string> back;  // most recent last
        std::vector<std::string> forward;  // most recent last
        ZVBytes rootsRequest;
        ZVBytes listRequest;  // empty: no listing open
        int64_t nextPage = 0;
        // The entries on screen belong to the previous listing and go at the first good page.
        bool replaceVisibleEntriesOnFirstSuccess = false;

        void reset();
    };

    Pane local;
    Pane remote;

    Pane& pane(ZVMacFilePaneSide side) { return side == ZVMacFilePaneSide::local ? local : remote; }

    void replaceListing(ZVMacFilePaneSide side, const std::string& path, std::vector<ZVMacFileEntry> entries);
    bool navigate(ZVMacFilePaneSide side, const std::string& to);
    std::optional<std::string> goUp(ZVMacFilePaneSide side);
    std::optional<std::string> goBack(ZVMacFilePaneSide side);
    std::optional<std::string> goForward(ZVMacFilePaneSide side);

    // Starts a listing under a 16-byte ID (any other ID changes nothing). The remote pane keeps
    // the previous entries until the first good page; the local one unless told to keep them
    // empties them at once.
    void beginList(ZVMacFilePaneSide side, const ZVBytes& requestID, const std::string& path, bool keepEntries);
    // Merges a page of the open listing, in order. Page 0 without error adopts its path (the
    // folder's canonical form, which may differ from the typed one); later pages must carry it.
    bool acceptPage(ZVMacFilePaneSide side, const ZVBytes& requestID, const ZVMacFilePage& page);
    bool finishList(ZVMacFilePaneSide side, const ZVBytes& requestID);

    void beginRoots(const ZVBytes& requestID);
    // Collects roots pages; at the end, an empty remote path takes the start root ("/" when ready,
    // else the first ready root).
    bool acceptRoots(const ZVBytes& requestID, const std::vector<ZVMacFileRoot>& roots, bool more, int32_t error);
};

}  // namespace corvessa
