#include "client/panel/ZVMacFileBrowserModel.h"

#include "client/panel/ZVMacFilePaths.h"

#include <iterator>
#include <utility>

namespace corvessa {

namespace {
constexpr size_t kRequestIDLength = 16;
}

void ZVMacFileBrowserModel::Pane::reset() {
    path.clear();
    roots.clear();
    entries.clear();
    entriesPath.clear();
    back.clear();
    forward.clear();
    rootsRequest.clear();
    listRequest.clear();
    nextPage = 0;
    replaceVisibleEntriesOnFirstSuccess = false;
}

void ZVMacFileBrowserModel::replaceListing(ZVMacFilePaneSide side, const std::string& path,
                                           std::vector<ZVMacFileEntry> entries) {
    if (path.empty()) return;
    Pane& p = pane(side);
    p.path = path;
    p.entries = std::move(entries);
    p.entriesPath = path;
    p.listRequest.clear();
    p.nextPage = 0;
    p.replaceVisibleEntriesOnFirstSuccess = false;
}

bool ZVMacFileBrowserModel::navigate(ZVMacFilePaneSide side, const std::string& to) {
    if (to.empty()) return false;
    Pane& p = pane(side);
    if (!p.path.empty() && p.path != to) {
        p.back.push_back(p.path);
        if (p.back.size() > kMaximumBackHistory) p.back.erase(p.back.begin());
    }
    p.path = to;
    p.forward.clear();
    return true;
}

std::optional<std::string> ZVMacFileBrowserModel::goUp(ZVMacFilePaneSide side) {
    Pane& p = pane(side);
    auto parent = parentPath(p.path);
    if (!parent || *parent == p.path) return std::nullopt;
    if (!navigate(side, *parent)) return std::nullopt;
    return parent;
}

std::optional<std::string> ZVMacFileBrowserModel::goBack(ZVMacFilePaneSide side) {
    Pane& p = pane(side);
    if (p.back.empty()) return std::nullopt;
    std::string to = std::move(p.back.back());
    p.back.pop_back();
    if (!p.path.empty()) p.forward.push_back(p.path);
    p.path = to;
    return to;
}

std::optional<std::string> ZVMacFileBrowserModel::goForward(ZVMacFilePaneSide side) {
    Pane& p = pane(side);
    if (p.forward.empty()) return std::nullopt;
    std::string to = std::move(p.forward.back());
    p.forward.pop_back();
    if (!p.path.empty()) p.back.push_back(p.path);
    p.path = to;
    return to;
}

void ZVMacFileBrowserModel::beginList(ZVMacFilePaneSide side, const ZVBytes& requestID, const std::string& path,
                                      bool keepEntries) {
    if (requestID.size() != kRequestIDLength) return;
    Pane& p = pane(side);
    p.listRequest = requestID;
    p.path = path;
    p.nextPage = 0;
    if (p.entriesPath != path || (side == ZVMacFilePaneSide::local && !keepEntries)) p.entries.clear();
    p.entriesPath = path;
    p.replaceVisibleEntriesOnFirstSuccess = !p.entries.empty();
}

bool ZVMacFileBrowserModel::acceptPage(ZVMacFilePaneSide side, const ZVBytes& requestID, ZVMacFilePage page) {
    Pane& p = pane(side);
    if (p.listRequest.empty() || requestID != p.listRequest) return false;
    if (page.path != p.path) return false;
    if (page.pageIndex != p.nextPage) return false;
    if (page.pageIndex == 0 && (p.replaceVisibleEntriesOnFirstSuccess || page.error != 0)) p.entries.clear();
    if (page.error == 0)
        p.entries.insert(p.entries.end(), std::make_move_iterator(page.entries.begin()),
                         std::make_move_iterator(page.entries.end()));
    p.nextPage = page.pageIndex + 1;
    if (page.pageIndex == 0) p.replaceVisibleEntriesOnFirstSuccess = false;
    return true;
}

bool ZVMacFileBrowserModel::adoptListedPath(ZVMacFilePaneSide side, const ZVBytes& requestID,
                                            const std::string& path) {
    Pane& p = pane(side);
    if (p.listRequest.empty() || requestID != p.listRequest || p.nextPage != 0 || path.empty()) return false;
    p.path = path;
    p.entriesPath = path;
    return true;
}

bool ZVMacFileBrowserModel::finishList(ZVMacFilePaneSide side, const ZVBytes& requestID) {
    Pane& p = pane(side);
    if (p.listRequest.empty() || requestID != p.listRequest) return false;
    p.listRequest.clear();
    p.replaceVisibleEntriesOnFirstSuccess = false;
    return true;
}

void ZVMacFileBrowserModel::beginRoots(const ZVBytes& requestID) {
    if (requestID.size() != kRequestIDLength) return;
    remote.rootsRequest = requestID;
    remote.roots.clear();
}

bool ZVMacFileBrowserModel::acceptRoots(const ZVBytes& requestID, const std::vector<ZVMacFileRoot>& roots, bool more,
                                        int32_t error) {
    if (remote.rootsRequest.empty() || requestID != remote.rootsRequest) return false;
    if (error == 0) remote.roots.insert(remote.roots.end(), roots.begin(), roots.end());
    if (more) return true;
    if (remote.path.empty()) {
        const ZVMacFileRoot* chosen = nullptr;
        for (const auto& root : remote.roots) {
            if (root.ready && root.path == "/") {
                chosen = &root;
                break;
            }
        }
        if (!chosen) {
            for (const auto& root : remote.roots) {
                if (root.ready) {
                    chosen = &root;
                    break;
                }
            }
        }
        if (chosen) remote.path = chosen->path;
    }
    return true;
}

}  // namespace corvessa
