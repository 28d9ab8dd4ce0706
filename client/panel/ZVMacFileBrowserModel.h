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
        std::string entriesPath;  // the folder the entries are of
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

    // Starts a listing under a 16-byte ID (any other ID changes nothing). Entries of another
    // folder go at once: rows never show under a path that is not theirs. The same folder's
    // entries stay until its first page on the remote pane, and on the local one when told to
    // keep them.
    void beginList(ZVMacFilePaneSide side, const ZVBytes& requestID, const std::string& path, bool keepEntries);
    // Merges a page of the open listing, in order, when it names the pane's path exactly as
    // asked (plain text: a page naming another form of it is dropped). A page 0 with an error
    // empties the pane: the folder could not be listed.
    bool acceptPage(ZVMacFilePaneSide side, const ZVBytes& requestID, ZVMacFilePage page);
    // The open listing, before its first page, names its folder in another form than asked (a
    // link followed, a trailing "/" or a dot component gone): the pane takes that form, so its
    // pages merge and the rows show under the folder they are of. False for another request, a
    // listing already under way or an empty path.
    bool adoptListedPath(ZVMacFilePaneSide side, const ZVBytes& requestID, const std::string& path);
    bool finishList(ZVMacFilePaneSide side, const ZVBytes& requestID);

    void beginRoots(const ZVBytes& requestID);
    // Collects roots pages; at the end, an empty remote path takes the start root ("/" when ready,
    // else the first ready root).
    bool acceptRoots(const ZVBytes& requestID, const std::vector<ZVMacFileRoot>& roots, bool more, int32_t error);
};

}  // namespace corvessa
