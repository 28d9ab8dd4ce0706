#pragma once
// The real transfer journal behind a stand-in that hands every call on, for tests and benchmarks
// that watch or refuse the record writes (they override admitWrite, asked before every write).
//
// Header-only, so that the benchmarks can use it without the test support library.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/storage/ZVMacTransferJournal.h"
#include "files/storage/ZVMacTransferJournalAccess.h"

namespace corvessa::testing {

class ForwardingJournal : public ZVMacTransferJournalAccess {
public:
    explicit ForwardingJournal(std::shared_ptr<ZVMacTransferJournal> inner) : inner_(std::move(inner)) {}

    bool writeRecord(std::string_view scope, ZVByteView id, ZVByteView plaintext) override {
        return admitWrite(scope, id, plaintext) && inner_->writeRecord(scope, id, plaintext);
    }
    bool writeCheckpoint(std::string_view scope, ZVByteView id, ZVByteView plaintext,
                         const std::optional<std::string>& sessionEpoch,
                         const std::function<void()>& placed = {}) override {
        return admitWrite(scope, id, plaintext) && inner_->writeCheckpoint(scope, id, plaintext, sessionEpoch, placed);
    }
    bool writeFinalCheckpoint(std::string_view scope, ZVByteView id, ZVByteView plaintext,
                              const std::optional<std::string>& sessionEpoch,
                              const std::function<void()>& placed = {}) override {
        return admitWrite(scope, id, plaintext) &&
               inner_->writeFinalCheckpoint(scope, id, plaintext, sessionEpoch, placed);
    }
    DeltaResult appendCheckpointDelta(std::string_view scope, ZVByteView id, ZVByteView delta,
                                      const std::optional<std::string>& sessionEpoch,
                                      const std::function<void()>& placed = {}) override {
        if (!admitWrite(scope, id, delta)) return DeltaResult::failed;
        return inner_->appendCheckpointDelta(scope, id, delta, sessionEpoch, placed);
    }
    DeltaResult appendCheckpointDeltas(std::string_view scope, ZVByteView id, const std::vector<ZVBytes>& deltas,
                                       const std::optional<std::string>& sessionEpoch,
                                       const std::function<void()>& placed = {}) override {
        for (const auto& delta : deltas)
            if (!admitWrite(scope, id, delta)) return DeltaResult::failed;
        return inner_->appendCheckpointDeltas(scope, id, deltas, sessionEpoch, placed);
    }
    DeltaResult appendCheckpointDeltasUnflushed(std::string_view scope, ZVByteView id,
                                                const std::vector<ZVBytes>& deltas,
                                                const std::optional<std::string>& sessionEpoch,
                                                const std::function<void()>& placed = {}) override {
        for (const auto& delta : deltas)
            if (!admitWrite(scope, id, delta)) return DeltaResult::failed;
        return inner_->appendCheckpointDeltasUnflushed(scope, id, deltas, sessionEpoch, placed);
    }
    std::vector<ZVMacTransferJournalRecord> listRecords(std::string_view scope) override {
        return inner_->listRecords(scope);
    }
    std::optional<std::vector<std::string>> liveTransferIDs(const std::vector<std::string>& planScopes) override {
        return inner_->liveTransferIDs(planScopes);
    }
    bool removeRecord(std::string_view scope, ZVByteView id) override { return inner_->removeRecord(scope, id); }
    bool removeSessionRecord(std::string_view scope, std::string_view epoch, ZVByteView id) override {
        return inner_->removeSessionRecord(scope, epoch, id);
    }
    int markClipboardCancelled(std::string_view scope, ZVByteView id) override {
        return inner_->markClipboardCancelled(scope, id);
    }
    std::shared_ptr<ZVRootedRetirement> makeRetirement(const ZVRootedDirectory::Pointer& folder) override {
        return inner_->makeRetirement(folder);
    }

protected:
    // Asked before every record write; false refuses the write.
    virtual bool admitWrite(std::string_view scope, ZVByteView id, ZVByteView plaintext) {
        (void)scope, (void)id, (void)plaintext;
        return true;
    }

private:
    std::shared_ptr<ZVMacTransferJournal> inner_;
};

}  // namespace corvessa::testing
