#pragma once
// What the file bridge uses of the transfer journal: durable, sealed checkpoints of its
// transfers, one per peer scope and transfer, and retirements for its own folders.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Bytes.h"
#include "files/storage/ZVRootedDirectory.h"
#include "files/storage/ZVRootedRetirement.h"

namespace corvessa {

struct ZVMacTransferJournalRecord {
    ZVBytes transferID;  // 16 bytes
    ZVBytes plaintext;
    // The changes appended to the record since it was written, oldest first: each one readable
    // and in its place, up to the first that is not (a write a crash cut short).
    std::vector<ZVBytes> deltas;
    friend bool operator==(const ZVMacTransferJournalRecord&, const ZVMacTransferJournalRecord&) = default;
};

class ZVMacTransferJournalAccess {
public:
    virtual ~ZVMacTransferJournalAccess() = default;

    // True once the record is durably in place under its name. Never throws.
    virtual bool writeRecord(std::string_view scope, ZVByteView transferID, ZVByteView plaintext) = 0;
    // writeRecord for a checkpoint whose writer knows the session epoch its file is named by
    // (what journalRecordSessionEpoch reads from plaintext, none when it reads none), so that a
    // large record need not be read again only to name its file. A wrong epoch gives a record
    // that reads back as corrupt. placed, when given, is called once the record stands under its
    // name and before that name is flushed: a writer waiting for this one may then place its own
    // record, and the two flushes of the folder go to the disk together.
    virtual bool writeCheckpoint(std::string_view scope, ZVByteView transferID, ZVByteView plaintext,
                                 const std::optional<std::string>& sessionEpoch,
                                 const std::function<void()>& placed = {}) = 0;
    // writeCheckpoint for a transfer that has ended (completed, failed or cancelled): it appends
    // no more changes, so no progress log is kept open for it, and the log of the record it
    // replaces goes once it is durable. A change that comes all the same finds no log and writes
    // the checkpoint whole.
    virtual bool writeFinalCheckpoint(std::string_view scope, ZVByteView transferID, ZVByteView plaintext,
                                      const std::optional<std::string>& sessionEpoch,
                                      const std::function<void()>& placed = {}) {
        return writeCheckpoint(scope, transferID, plaintext, sessionEpoch, placed);
    }
    enum class DeltaResult { appended, needsCheckpoint, failed };
    // Appends a small change to the checkpoint this journal last wrote for the transfer with
    // writeCheckpoint, and returns once it is durable (placed as for writeCheckpoint, once it is
    // written and before it is flushed). needsCheckpoint, with nothing written, when there is no
    // such checkpoint in this process or its changes have grown past its own size: the caller
    // writes the whole checkpoint instead. A record is read back with its changes (deltas).
    virtual DeltaResult appendCheckpointDelta(std::string_view scope, ZVByteView transferID, ZVByteView delta,
                                              const std::optional<std::string>& sessionEpoch,
                                              const std::function<void()>& placed = {}) {
        (void)scope, (void)transferID, (void)delta, (void)sessionEpoch, (void)placed;
        return DeltaResult::needsCheckpoint;
    }
    // Several changes appended in order and made durable by one flush; a crash may keep a first
    // part of them. needsCheckpoint, with nothing written, as for one (and from a journal that
    // appends only one at a time).
    virtual DeltaResult appendCheckpointDeltas(std::string_view scope, ZVByteView transferID,
                                               const std::vector<ZVBytes>& deltas,
                                               const std::optional<std::string>& sessionEpoch,
                                               const std::function<void()>& placed = {}) {
        if (deltas.size() == 1) return appendCheckpointDelta(scope, transferID, deltas.front(), sessionEpoch, placed);
        return DeltaResult::needsCheckpoint;
    }
    // appendCheckpointDeltas for changes nothing relies on before a later flush: written to the
    // log, not flushed. The next change appended with a flush, or the checkpoint written whole,
    // makes them durable with it; a crash before that may lose them, and with them every change
    // after them (a log reads up to its first missing frame). A journal that cannot defer the
    // flush makes them durable at once.
    virtual DeltaResult appendCheckpointDeltasUnflushed(std::string_view scope, ZVByteView transferID,
                                                        const std::vector<ZVBytes>& deltas,
                                                        const std::optional<std::string>& sessionEpoch,
                                                        const std::function<void()>& placed = {}) {
        return appendCheckpointDeltas(scope, transferID, deltas, sessionEpoch, placed);
    }
    // The scope's records that are kept, in ascending order of file name; stale ones are
    // removed on the way. Empty on any failure.
    virtual std::vector<ZVMacTransferJournalRecord> listRecords(std::string_view scope) = 0;
    // The transfer IDs (as hex text, the way record and staging names spell them) of the records
    // of any scope that a listing of their scope would keep. Their scopes are not known here, so
    // a record is judged by its name and the time in its header alone: one saved longer ago than
    // records are kept counts only when its scope is one of planScopes (the peers whose records
    // may hold a commit's plan, which keeps a record past that age); one whose header cannot be
    // read counts. None when that is not known (the caller then keeps everything it would judge
    // by it).
    virtual std::optional<std::vector<std::string>> liveTransferIDs(const std::vector<std::string>& planScopes) {
        (void)planScopes;
        return std::nullopt;
    }
    // True when the record was removed or none exists.
    virtual bool removeRecord(std::string_view scope, ZVByteView transferID) = 0;
    virtual bool removeSessionRecord(std::string_view scope, std::string_view sessionEpoch, ZVByteView transferID) = 0;
    // 0: the checkpoint records a cancellation now; 1: no record; 2: bad argument or failure.
    virtual int markClipboardCancelled(std::string_view scope, ZVByteView transferID) = 0;
    // A retirement of the folder whose state is sealed in the journal. Throws.
    virtual std::shared_ptr<ZVRootedRetirement> makeRetirement(const ZVRootedDirectory::Pointer& folder) = 0;
};

}  // namespace corvessa
