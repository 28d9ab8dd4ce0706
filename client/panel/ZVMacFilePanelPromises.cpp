// Remote rows as file promises: the item is fetched from the host only when a local receiver (the
// local pane, or another application's folder) names where it goes, and never overwrites.
#include <algorithm>
#include <functional>
#include <memory>

#include "client/panel/ZVMacFilePanel.h"
#include "client/panel/ZVMacFilePanelWindow.h"
#include "client/panel/ZVMacFilePaths.h"

namespace corvessa {

std::shared_ptr<ZVMacRemoteFilePromiseDelegate> ZVMacFilePanel::makeRemotePromise(const ZVMacFileEntry& entry) {
    auto fetcher = peer_->remoteFetcher();
    if (!fetcher) return nullptr;
    auto promise = ZVMacRemoteFilePromiseDelegate::make(entry.path, entry.name, std::move(fetcher));
    if (!promise) return nullptr;
    std::weak_ptr<ZVMacFilePanel> weak = weak_from_this();
    auto queue = queue_;
    // May run on the promise's own queue: the removal hops to the panel's.
    promise->onFinish = [weak, queue](ZVMacRemoteFilePromiseDelegate& finished) {
        ZVMacRemoteFilePromiseDelegate* identity = &finished;
        queue->async([weak, identity] {
            auto panel = weak.lock();
            if (!panel) return;
            auto& list = panel->remotePromiseDelegates_;
            list.erase(std::remove_if(list.begin(), list.end(), [identity](const auto& held) { return held.get() == identity; }),
                       list.end());
        });
    };
    remotePromiseDelegates_.push_back(promise);
    return promise;
}

void ZVMacFilePanel::finishUnusedPromises() {
    auto held = remotePromiseDelegates_;
    for (const auto& promise : held) promise->finishIfUnused();
}

bool ZVMacFilePanel::dropRemoteEntriesOnLocal(const std::vector<ZVMacFileEntry>& dropped, int64_t row) {
    if (model_.local.path.empty()) return false;
    std::string destination = model_.local.path;
    const auto& list = entries(ZVMacFilePaneSide::local);
    if (row >= 0 && size_t(row) < list.size() && list[size_t(row)].directory) destination = list[size_t(row)].path;
    if (!peer_->remoteFetcher()) {
        // No promises here: the rows are fetched straight into the folder. A row whose name is
        // not one safe component could land outside it and is not taken.
        std::vector<std::string> paths;
        for (const auto& entry : dropped) {
            if (isSafePromisedName(entry.name)) paths.push_back(entry.path);
        }
        if (paths.empty()) return false;
        if (!peer_->requestRemoteItem(paths, destination, false)) showFailure(fetchNotAskedText(destination));
        return true;
    }
    std::vector<std::shared_ptr<ZVMacRemoteFilePromiseDelegate>> promises;
    for (const auto& entry : dropped) {
        if (auto promise = makeRemotePromise(entry)) promises.push_back(std::move(promise));
    }
    if (promises.empty()) return false;
    std::weak_ptr<ZVMacFilePanel> weak = weak_from_this();
    auto queue = queue_;
    for (const auto& promise : promises) {
        receivePromisedFile(promise, destination, [weak, queue](const std::optional<ZVFilePromiseError>& error) {
            queue->async([weak, error] {
                auto panel = weak.lock();
                if (!panel) return;
                if (error) {
                    panel->setStatus(error->text);
                } else {
                    panel->loadLocalList(panel->model_.local.path, false, false);
                }
            });
        });
    }
    return true;
}

}  // namespace corvessa

namespace corvessa {

namespace {

using PromiseList = std::vector<std::shared_ptr<ZVMacRemoteFilePromiseDelegate>>;

// One item after another, so a host busy with the first is not asked for all of them at once; a
// failed item does not stop the others, and what was written stays. True once every item was.
void writePromisesInTurn(std::shared_ptr<const PromiseList> promises,
                         std::shared_ptr<const std::vector<std::string>> destinations, size_t next, bool allWritten,
                         std::function<void(const ZVFilePromiseError&)> failed,
                         platform::FilePromiseDragSource::Answer answer) {
    if (next >= promises->size()) {
        answer(allWritten);
        return;
    }
    auto promise = (*promises)[next];
    promise->writePromise((*destinations)[next], [=](const std::optional<ZVFilePromiseError>& error) {
        if (error) failed(*error);
        writePromisesInTurn(promises, destinations, next + 1, allWritten && !error, failed, answer);
    });
}

}  // namespace

void ZVMacFilePanel::setDragSources(std::shared_ptr<platform::FileDragSource> files,
                                    std::shared_ptr<platform::FilePromiseDragSource> promises) {
    fileDragSource_ = std::move(files);
    promiseDragSource_ = std::move(promises);
}

bool ZVMacFilePanel::dragRowsOut(ZVMacFilePaneSide side, const std::vector<size_t>& rows, platform::Point screenPoint) {
    const auto& list = entries(side);
    std::vector<ZVMacFileEntry> dragged;
    for (size_t row : rows) {
        if (row < list.size()) dragged.push_back(list[row]);
    }
    if (dragged.empty()) return false;
    if (side == ZVMacFilePaneSide::local) {
        if (!fileDragSource_) return false;
        std::vector<std::string> paths;
        for (const auto& entry : dragged) paths.push_back(entry.path);
        return fileDragSource_->begin(paths, screenPoint.x, screenPoint.y, [](bool) {});
    }
    // The drag proposes the first item's name; where the target puts it, the others go beside it.
    if (!promiseDragSource_) return false;
    auto promises = std::make_shared<PromiseList>();
    for (const auto& entry : dragged) {
        if (auto promise = makeRemotePromise(entry)) promises->push_back(std::move(promise));
    }
    if (promises->empty()) return false;
    std::weak_ptr<ZVMacFilePanel> weak = weak_from_this();
    auto queue = queue_;
    auto failed = [weak, queue](const ZVFilePromiseError& error) {
        queue->async([weak, text = error.text] {
            if (auto panel = weak.lock()) panel->setStatus(text);
        });
    };
    auto write = [promises, failed](const std::string& path, platform::FilePromiseDragSource::Answer answer) {
        std::vector<std::string> names;
        for (const auto& promise : *promises) names.push_back(promise->fileName());
        auto destinations = std::make_shared<std::vector<std::string>>(promiseDestinations(path, names));
        writePromisesInTurn(promises, destinations, 0, true, failed, std::move(answer));
    };
    auto ended = [weak, queue](bool written) {
        if (written) return;
        queue->async([weak] {
            if (auto panel = weak.lock()) panel->finishUnusedPromises();
        });
    };
    if (promiseDragSource_->begin(promises->front()->fileName(), write, ended)) return true;
    for (const auto& promise : *promises) promise->finishIfUnused();
    return false;
}

}  // namespace corvessa
