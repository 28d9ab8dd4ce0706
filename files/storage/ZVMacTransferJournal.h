#pragma once
// The transfer journal: the file bridge's checkpoints, one sealed record file per peer scope
// and transfer in a private folder under the user's cache folder, and the states of the
// retirements it backs, all under one AES-256-GCM key kept in a private key file. Record files
// are only ever removed through a retirement.
//
// Record file: "ZVMJ", u16 version 1, u64 savedAt (seconds since 1970), the 16-byte transfer
// ID, then the sealed box (12-byte nonce, ciphertext, 16-byte tag); the scope's bytes and the
// 30 header bytes are the associated data. Its name is bound to its content:
// scopeTag[-epoch]-transferIDHex.zvr.
//
// A record written by writeCheckpoint gets a progress log beside it, named after the record and
// the nonce of its box: scopeTag[-epoch]-transferIDHex.nonceHex.zvl. Each change appended to it
// is one frame: u32 length, then a sealed box whose associated data is the scope's bytes, the
// record's 30 header bytes and 12 nonce bytes, and the frame's u64 index from 0. A frame binds
// to its record and its place, so a log left by an earlier record or cut short by a crash reads
// up to its last whole frame of the record standing. A new record of the transfer starts a new
// log and removes the one before once the new record is durable.
//
// Lock order: rootedLock, then a retirement's lease on the journal folder, then lock_.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/Bytes.h"
#include "files/storage/ZVMacTransferJournalAccess.h"
#include "files/storage/ZVRootedDirectory.h"
#include "files/storage/ZVRootedIdentity.h"
#include "files/storage/ZVRootedRetirement.h"

namespace corvessa {

class ZVMacTransferJournal final : public ZVMacTransferJournalAccess,
                                   public std::enable_shared_from_this<ZVMacTransferJournal> {
public:
    // Seconds since 1970.
    using SecondsClock = std::function<uint64_t()>;

    static constexpr uint64_t maximumPlaintextBytes = 64ull << 20;
    static constexpr uint64_t keepSeconds = 604800;  // seven days

    struct AuthenticatedRecord {
        ZVMacTransferJournalRecord record;
        ZVRootedDirectory::Pointer directory;
        std::string name;
        ZVRootedIdentity identity;
        uint64_t savedAt = 0;
        ZVBytes binding;  // the header and the nonce: what the record's progress log is bound to
    };

    // rootPath: the journal folder; keyPath: the key file. Touches no file.
    static std::shared_ptr<ZVMacTransferJournal> create(std::string rootPath, std::string keyPath,
                                                         SecondsClock now = {});

    bool writeRecord(std::string_view scope, ZVByteView transferID, ZVByteView plaintext) override;
    bool writeCheckpoint(std::string_view scope, ZVByteView transferID, ZVByteView plaintext,
                         const std::optional<std::string>& sessionEpoch,
                         const std::function<void()>& placed = {}) override;
    bool writeFinalCheckpoint(std::string_view scope, ZVByteView transferID, ZVByteView plaintext,
                              const std::optional<std::string>& sessionEpoch,
                              const std::function<void()>& placed = {}) override;
    DeltaResult appendCheckpointDelta(std::string_view scope, ZVByteView transferID, ZVByteView delta,
                                      const std::optional<std::string>& sessionEpoch,
                                      const std::function<void()>& placed = {}) override;
    DeltaResult appendCheckpointDeltas(std::string_view scope, ZVByteView transferID, const std::vector<ZVBytes>& deltas,
                                       const std::optional<std::string>& sessionEpoch,
                                       const std::function<void()>& placed = {}) override;
    DeltaResult appendCheckpointDeltasUnflushed(std::string_view scope, ZVByteView transferID,
                                                const std::vector<ZVBytes>& deltas,
                                                const std::optional<std::string>& sessionEpoch,
                                                const std::function<void()>& placed = {}) override;
    std::vector<ZVMacTransferJournalRecord> listRecords(std::string_view scope) override;
    std::optional<std::vector<std::string>> liveTransferIDs(const std::vector<std::string>& planScopes) override;
    bool removeRecord(std::string_view scope, ZVByteView transferID) override;
    bool removeSessionRecord(std::string_view scope, std::string_view sessionEpoch, ZVByteView transferID) override;
    int markClipboardCancelled(std::string_view scope, ZVByteView transferID) override;
    std::shared_ptr<ZVRootedRetirement> makeRetirement(const ZVRootedDirectory::Pointer& folder) override;

    // The retirement state stored for the folder at path, or none; a state sealed under an
    // earlier key counts as none. Throws.
    std::optional<ZVBytes> loadRetirementState(const std::string& path);
    // Stores the state; throws (EIO) unless it was stored.
    void storeRetirementState(const std::string& path, ZVByteView state);

    std::optional<AuthenticatedRecord> findRecord(std::string_view scope, ZVByteView transferID,
                                                  std::optional<std::string_view> sessionEpoch);
    AuthenticatedRecord readRecord(const std::string& name, std::string_view scope,
                                   const ZVRootedDirectory::Pointer& directory, ZVByteView key);
    void retireRecord(const AuthenticatedRecord& record);
    // The journal folder (rootPath) or the key file's folder; owner and mode are checked on the
    // first opening, which with create makes the folder and sets mode 0700.
    ZVRootedDirectory::Pointer openPrivateRoot(const std::string& path, bool create);
    std::optional<ZVBytes> loadKey(bool create);
    bool writeAtomically(ZVByteView bytes, const std::string& path);
    // writeAtomically up to the rename and the checks after it: the folder whose flush makes the
    // new name durable (none when the write failed) and a hold on the file the rename replaced.
    // Renaming over a file frees its blocks inside the rename, which on a disk mounted with
    // online discard waits for the trim; while the hold is open they stay in use, so the caller
    // chooses when to pay for that: after the next writer had its turn and the folder was
    // flushed, on a thread of its own. Under lock.
    struct Placement {
        ZVRootedDirectory::Pointer folder;
        platform::FileDescriptor replaced;
    };
    Placement placeAtomically(ZVByteView bytes, const std::string& path);

    const std::string& rootPath() const { return rootPath_; }
    const std::string& keyPath() const { return keyPath_; }

private:
    ZVMacTransferJournal(std::string rootPath, std::string keyPath, SecondsClock now);
    bool writeNamedRecord(std::string_view scope, ZVByteView transferID, ZVByteView plaintext,
                          const std::optional<std::string>& sessionEpoch, const std::function<void()>& placed,
                          bool withLog);
    DeltaResult appendFrames(std::string_view scope, ZVByteView transferID, const std::vector<ZVBytes>& deltas,
                             const std::optional<std::string>& sessionEpoch, const std::function<void()>& placed,
                             bool flush);
    // Retires the record that findRecord finds; true when it went or there was none.
    bool removeFoundRecord(std::string_view scope, ZVByteView transferID, std::optional<std::string_view> sessionEpoch);

    // The progress log of a record this journal wrote, by the record's name. Under lock_.
    struct ProgressLog {
        std::string name;
        ZVBytes binding;
        ZVBytes key;
        std::shared_ptr<platform::FileDescriptor> file;
        ZVRootedDirectory::Pointer folder;
        uint64_t nextIndex = 0;
        uint64_t bytes = 0;
        uint64_t limit = 0;  // past this many bytes the record is written whole again
        bool recordFlushed = false;
    };
    // The changes stored for a record: frames of its log read up to the first that fails.
    std::vector<ZVBytes> readDeltas(const ZVRootedDirectory& folder, const std::string& recordName,
                                    std::string_view scope, ZVByteView binding, ZVByteView key);
    // Removes the progress log files of the scope other than current and those of this process's
    // records.
    void removeStrayLogs(const ZVRootedDirectory& folder, std::string_view scope, const std::set<std::string>& current);

    const std::string rootPath_;
    const std::string keyPath_;
    const SecondsClock now_;
    std::recursive_mutex lock_;
    ZVRootedDirectory::Pointer ownedRoot_;
    ZVRootedDirectory::Pointer ownedKeyParent_;
    std::map<std::string, ProgressLog> logs_;
};

// The journal at the user's default locations: records in <caches>/Corvessa/transfers/resume,
// the key in <application support>/corvessa/transfer-journal.key.
std::shared_ptr<ZVMacTransferJournal> makeTransferJournal();

// 1 to 256 bytes, none below 0x20.
bool isValidJournalScope(std::string_view scope);
// Lower-case hexadecimal of the first 16 bytes of the scope's SHA-256.
std::string journalScopeTag(std::string_view scope);
// The "sessionEpoch" text of a version 2 checkpoint dictionary, as stored, when it is a UUID.
std::optional<std::string> journalRecordSessionEpoch(ZVByteView plaintext);
std::string journalRecordName(std::string_view scope, ZVByteView transferID, ZVByteView plaintext);
// The checkpoint rewritten for a withdrawn clipboard offer; none when it is not an outgoing,
// non-move checkpoint of this scope and transfer.
std::optional<ZVBytes> clipboardCancelledCheckpoint(ZVByteView plaintext, std::string_view scope, ZVByteView transferID);

// The associated data label of retirement states (35 characters and a zero byte).
extern const std::string_view kJournalRetirementLabel;

}  // namespace corvessa
